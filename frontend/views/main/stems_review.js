// The review of one cloud job in the Cloud stems panel: every upload asks for one. The
// words the service heard and the look it proposes are read, the host corrects the words
// (and the artist and title the title screen shows), may change the look, the video and
// its pictures, and has the job rendered with them.
import { invoke } from '../../bridge.js';
import { h } from '../../ui.js';
import { ask } from './ask.js';

let ctx;
let els;
let refreshTracks;
// The job under review, and the form its words came in: they go back in that form.
let current = null;

// Words as the host edits them: a text as it is, a list of lines one per line, anything
// else as JSON.
function wordsText(words) {
  if (typeof words === 'string') return { text: words, form: 'text' };
  if (Array.isArray(words) && words.every((w) => typeof w === 'string')) return { text: words.join('\n'), form: 'lines' };
  if (words === undefined || words === null) return { text: '', form: 'text' };
  return { text: JSON.stringify(words, null, 2), form: 'json' };
}

function wordsValue(text, form) {
  if (form === 'lines') return text.split('\n');
  if (form === 'json') return JSON.parse(text);
  return text;
}

export async function openReview(jobId, track, named, title) {
  els.status.textContent = `Reading the review of ${title}…`;
  const review = await ctx.attempt('The review', () => invoke('qb_review_get', { jobId }));
  if (review === undefined) {
    els.status.textContent = '';
    return;
  }
  const words = wordsText(review?.words);
  current = { jobId, title, form: words.form };
  els.heading.textContent = `Review: ${title}`;
  els.artist.value = review?.artist ?? named?.artist ?? track?.artist ?? '';
  els.title.value = review?.title ?? named?.title ?? track?.title ?? '';
  els.words.value = words.text;
  els.look.value = review?.look === undefined || review?.look === null ? '' : JSON.stringify(review.look, null, 2);
  els.video.checked = false;
  els.background.value = '';
  els.logo.value = '';
  els.status.textContent = review?.status ? `The service says: ${review.status}` : '';
  els.form.hidden = false;
  els.form.scrollIntoView?.({ block: 'nearest' });
}

// A picture goes as base64 without its data-URL head; none chosen is none sent.
function pictureBase64(input) {
  const file = input.files?.[0];
  if (!file) return Promise.resolve(undefined);
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

async function render() {
  if (!current) return;
  const job = current;
  let words;
  let look;
  try {
    words = wordsValue(els.words.value, job.form);
    look = els.look.value.trim() ? JSON.parse(els.look.value) : undefined;
  } catch (error) {
    ctx.notify(`The review: this is not JSON: ${error.message}`, { kind: 'error' });
    return;
  }
  const yes = await ask(`Render ${job.title} with these words?`, { yes: 'Render',
    detail: 'The service makes the karaoke package (and the video when asked) anew; a render may use credits.' });
  if (!yes) return;
  const args = { jobId: job.jobId, artist: els.artist.value, title: els.title.value, words };
  if (look !== undefined) {
    args.look = look;
    args.renderVideo = els.video.checked;
    const [bg, logo] = await Promise.all([pictureBase64(els.background), pictureBase64(els.logo)]);
    if (bg !== undefined) args.bgImageBase64 = bg;
    if (logo !== undefined) args.logoImageBase64 = logo;
  }
  els.render.disabled = true;
  els.status.textContent = `Rendering ${job.title}…`;
  try {
    const answer = await ctx.attempt('The render', () => invoke('qb_review_render', args));
    if (answer === undefined) {
      els.status.textContent = '';
      return;
    }
    els.status.textContent = `${job.title} is being rendered${answer?.status ? ` (${answer.status})` : ''}.`;
    els.form.hidden = true;
    current = null;
    refreshTracks();
  } finally {
    els.render.disabled = false;
  }
}

export function reviewSection(context, refresh) {
  ctx = context;
  refreshTracks = refresh;
  const area = (id, label, rows) => h('textarea', { id, rows, spellcheck: 'false', 'aria-label': label, placeholder: label });
  els = {
    heading: h('h3', {}, 'Review'),
    status: h('p', { id: 'stems-review-status', class: 'muted', role: 'status' }),
    artist: h('input', { id: 'stems-review-artist', type: 'text', 'aria-label': 'Artist on the title screen' }),
    title: h('input', { id: 'stems-review-title', type: 'text', 'aria-label': 'Title on the title screen' }),
    words: area('stems-review-words', 'The words, as they are sung', 12),
    look: area('stems-review-look', 'The look (JSON; empty: as the service chose)', 4),
    video: h('input', { id: 'stems-review-video', type: 'checkbox' }),
    background: h('input', { id: 'stems-review-background', type: 'file', accept: 'image/*' }),
    logo: h('input', { id: 'stems-review-logo', type: 'file', accept: 'image/*' }),
    render: h('button', { id: 'stems-review-render', class: 'primary', onclick: render }, 'Render…'),
  };
  els.form = h('div', { id: 'stems-review-form', hidden: true },
    h('div', { class: 'setting' }, h('label', { for: 'stems-review-artist' }, 'Artist'), els.artist),
    h('div', { class: 'setting' }, h('label', { for: 'stems-review-title' }, 'Title'), els.title),
    els.words, els.look,
    h('p', {}, h('label', {}, els.video, ' Render a video too (with a look)')),
    h('div', { class: 'setting' }, h('label', { for: 'stems-review-background' }, 'Background picture'), els.background),
    h('div', { class: 'setting' }, h('label', { for: 'stems-review-logo' }, 'Logo'), els.logo),
    h('div', { class: 'actions' }, els.render,
      h('button', { id: 'stems-review-close', onclick: () => { els.form.hidden = true; current = null; } }, 'Close')));
  return h('section', { id: 'stems-review' }, els.heading, els.status, els.form);
}
