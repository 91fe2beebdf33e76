// The cloud stems panel: signing in to the stem service (the key goes to the keyring),
// the account with its credits, packages and verification mail, queueing songs with
// their job options or sending one at once, the upload queue as the worker reports it,
// and the account's tracks: their state, cancel, review of the words and render,
// listening to a stem, download into the library or for review, preview, add, discard,
// rename, and save a package or a stem where the host chooses.
import { invoke, keyringProblem, listen } from '../../bridge.js';
import { h } from '../../ui.js';
import { ask } from './ask.js';
import { reviewSection, openReview } from './stems_review.js';

let ctx;
let els;

const field = (id, label, type = 'text') =>
  h('input', { id, type, autocomplete: 'off', spellcheck: 'false', 'aria-label': label, placeholder: label });
const check = (id, label) => h('label', {}, h('input', { id, type: 'checkbox' }), ' ', label);
const checked = (id) => document.getElementById(id).checked;

async function keepKey(value, shown) {
  if ((await ctx.attempt('Keeping the key', () =>
    invoke('set_app_setting', { key: 'quillbox_api_key', value }))) === undefined) return false;
  els.account.textContent = shown;
  return true;
}

async function signIn() {
  const email = els.email.value;
  const password = els.password.value;
  if (!email || !password) {
    ctx.notify('Cloud stems: give your e-mail address and password.', { kind: 'error' });
    return;
  }
  const key = await ctx.attempt('Signing in', () =>
    invoke('qb_cloud_login', { email, password, register: checked('stems-register') }));
  if (key === undefined) return;
  if (!(await keepKey(key, `Signed in as ${email}`))) return;
  els.password.value = '';
}

async function pasteKey() {
  const value = els.key.value.trim();
  if (!value) return;
  if (await keepKey(value, 'API key kept')) els.key.value = '';
}

async function newKey() {
  const yes = await ask('Make a new API key for this account?', {
    yes: 'Make a new key', detail: 'The service issues a new key and this program keeps it in the keyring.' });
  if (!yes) return;
  const answer = await ctx.attempt('A new API key', () => invoke('qb_cloud_call', { path: '/api/auth/api-key' }));
  if (typeof answer?.api_key === 'string' && answer.api_key) await keepKey(answer.api_key, 'A new API key is kept');
}

// Without a keyring nothing can keep a key: the fields say so instead of failing later,
// until a look at a later showing finds one running.
async function probeKeyring() {
  const missing = await keyringProblem('quillbox_api_key');
  for (const el of [els.email, els.password, els.key, els.signIn, els.keepKey, els.newKey]) el.disabled = Boolean(missing);
  els.keyring.textContent = missing ? missing.message : '';
  els.keyring.hidden = !missing;
}

const describe = (value) => (value && typeof value === 'object' ? Object.entries(value)
  .filter(([, v]) => v === null || typeof v !== 'object')
  .map(([k, v]) => `${k.replace(/_/g, ' ')}: ${v}`).join(' · ') : String(value ?? ''));

async function showAccount() {
  const account = await ctx.attempt('The account', () => invoke('qb_cloud_account'));
  if (account === undefined) return;
  const me = await ctx.load('The sign-in', () => invoke('qb_cloud_call', { path: '/api/auth/me' }));
  els.accountInfo.replaceChildren(h('li', { id: 'stems-account-record' }, describe(account?.account ?? account)),
    me === undefined ? null : h('li', { id: 'stems-me' }, describe(me?.user ?? me)));
}

async function resendVerification() {
  if ((await ctx.attempt('The verification mail', () =>
    invoke('qb_cloud_call', { path: '/api/auth/resend-verification' }))) !== undefined)
    ctx.notify('The verification mail is on its way: follow its link to confirm the address.');
}

async function showPackages() {
  const answer = await ctx.attempt('The credit packages', () => invoke('qb_cloud_call', { path: '/api/billing/packages' }));
  if (answer === undefined) return;
  const list = Array.isArray(answer) ? answer : Array.isArray(answer?.packages) ? answer.packages : [];
  els.packages.replaceChildren(...(list.length ? list.map((p) => h('li', { dataset: { package: String(p.id ?? '') } },
    describe(p), ' ', h('button', { 'data-act': 'buy', onclick: () => buy(p) }, 'Buy…')))
    : [h('li', { class: 'muted' }, 'The service offers no packages now.')]));
}

// The purchase itself happens on the service's own page, in the desktop's browser.
async function buy(pack) {
  const yes = await ask(`Buy ${pack.name ?? 'this package'}?`, { yes: 'Go to the payment page',
    detail: 'The payment page opens in your web browser; the credits arrive when the payment is done.' });
  if (!yes) return;
  const answer = await ctx.attempt('The purchase', () =>
    invoke('qb_cloud_call', { path: '/api/billing/checkout', body: { package_id: pack.id } }));
  const url = answer?.url ?? answer?.checkout_url;
  if (typeof url === 'string' && url.startsWith('https://')) await ctx.attempt('The payment page', () => invoke('open_external', { url }));
  else if (answer !== undefined) ctx.notify(`The purchase: ${describe(answer)}`);
}

// ---- sending songs ----

async function chooseSong() {
  const picked = await ctx.attempt('The file chooser', () =>
    invoke('plugin:dialog|open', { title: 'Choose a song to send' }));
  if (typeof picked === 'string' && picked !== '') els.path.value = picked;
}

function songOptions() {
  const path = els.path.value.trim();
  if (!path) {
    ctx.notify('Cloud stems: choose or type a song file first.', { kind: 'error' });
    return null;
  }
  return {
    path, artist: els.artist.value, title: els.title.value, harmony: checked('stems-harmony'),
    hq: checked('stems-hq'), online_lyrics: checked('stems-online-lyrics'), title_screen: els.screen.value,
  };
}

async function queueSong() {
  const item = songOptions();
  if (!item) return;
  // The queue's view follows its events alone: the worker may have moved on before this
  // answer arrives, and an answer shown then would bring back a song already sent.
  if ((await ctx.attempt('Queueing the song', () => invoke('qb_queue_add', { items: [item] }))) === undefined) return;
  els.path.value = '';
}

// Past the queue: one upload now, which the host waits for.
async function sendNow() {
  const item = songOptions();
  if (!item) return;
  els.sendNow.disabled = true;
  els.sent.textContent = 'Sending…';
  try {
    const answer = await ctx.attempt('Sending the song', () => invoke('qb_cloud_upload', {
      filePath: item.path, artist: item.artist, title: item.title, harmony: item.harmony, hq: item.hq,
      onlineLyrics: item.online_lyrics, titleScreen: item.title_screen,
    }));
    els.sent.textContent = answer === undefined ? '' : `Sent: ${describe(answer?.job ?? answer)}`;
    if (answer !== undefined) {
      els.path.value = '';
      refreshTracks();
    }
  } finally {
    els.sendNow.disabled = false;
  }
}

function showQueue(snapshot) {
  els.queue.replaceChildren(...snapshot.items.map((item) => h('li', { dataset: { id: item.id } },
    `${item.artist || '?'} – ${item.title || item.path}`,
    item.id === snapshot.uploading ? h('span', { class: 'stems-uploading' }, ' (uploading)') : null,
    ' ', h('button', { onclick: () => removeItem(item.id) }, 'Remove'))));
  els.queueState.textContent = snapshot.items.length === 0 ? 'Nothing waiting to upload' : `${snapshot.items.length} waiting`;
  els.lastError.textContent = snapshot.lastError ?? '';
}

async function removeItem(id) {
  await ctx.attempt('Removing the song', () => invoke('qb_queue_remove', { id }));
}

// ---- the account's tracks ----

async function refreshTracks() {
  const answer = await ctx.load('The cloud tracks', () => invoke('qb_cloud_tracks'));
  if (answer === undefined) return;
  const local = (await ctx.load('The downloaded packages', () => invoke('qb_local_state'))) ?? {};
  const names = (await ctx.load('The track names', () => invoke('qb_track_meta'))) ?? {};
  const tracks = Array.isArray(answer?.tracks) ? answer.tracks : [];
  els.tracks.replaceChildren(...tracks.map((t) => trackRow(String(t.id ?? ''), t, local, names)));
}

const rowOf = (id) => els.tracks.querySelector(`li[data-job="${CSS.escape(id)}"]`);

async function showJob(id) {
  const job = await ctx.attempt('The job', () => invoke('qb_cloud_job', { jobId: id }));
  if (job === undefined) return;
  const status = rowOf(id)?.querySelector('.stems-status');
  if (status) status.textContent = describe(job?.job ?? job);
}

async function cancelJob(id, title) {
  const yes = await ask(`Cancel the job of ${title}?`, { yes: 'Cancel the job', no: 'Keep it',
    detail: 'The service stops working on it; a cancelled job cannot be taken up again.' });
  if (!yes) return;
  const answer = await ctx.attempt('Cancelling the job', () => invoke('qb_cloud_cancel', { jobId: id }));
  if (answer === undefined) return;
  ctx.notify(`The job of ${title} is cancelled.`);
  refreshTracks();
}

// The stem comes into the program's own folder; the media player reads it from there
// through the shell's loopback server, as it reads a video.
async function listenTo(id, which, title) {
  els.listenText.textContent = `Fetching the ${which} stem of ${title}…`;
  const stem = await ctx.attempt('The stem', () => invoke('qb_cloud_stem', { jobId: id, which }));
  if (stem === undefined) {
    els.listenText.textContent = '';
    return;
  }
  const base = window.__tunevaneVideoBase;
  els.listenText.textContent = `The ${which} stem of ${title}`;
  if (!base) {
    els.listenText.textContent += ` is at ${stem.path}`;
    return;
  }
  els.player.src = `${base}/stem/${encodeURIComponent(stem.file)}`;
  // The player's controls cost the page some 5 MiB from the moment they exist, hidden
  // or not: they come with the first stem heard.
  els.player.controls = true;
  els.player.hidden = false;
  els.player.play().catch(() => {});
}

function trackRow(id, track, local, names) {
  const named = names[id];
  const title = named ? `QB-${String(named.seq).padStart(4, '0')} ${named.artist} – ${named.title}`
    : `${track.artist ?? ''} – ${track.title ?? id}`;
  const where = local[id] === 'pending' ? 'waiting for review' : local[id] === 'library' ? 'in the library' : '';
  const act = (label, what, work) => h('button', { 'data-act': what, onclick: async () => {
    if ((await ctx.attempt(label, work)) !== undefined) refreshTracks();
  } }, label);
  const button = (label, what, run) => h('button', { 'data-act': what, onclick: run }, label);
  const pick = (what, choices) => h('select', { 'data-act': what }, ...choices.map((w) => h('option', { value: w }, w)));
  const chosen = (what) => rowOf(id).querySelector(`select[data-act="${what}"]`).value;
  return h('li', { dataset: { job: id } },
    h('span', { class: 'stems-title' }, title), ' ',
    h('span', { class: 'stems-status' }, String(track.status ?? '')), ' ',
    h('span', { class: 'stems-place' }, where), ' ',
    button('State', 'job', () => showJob(id)),
    button('Cancel…', 'cancel', () => cancelJob(id, title)),
    button('Review…', 'review-words', () => openReview(id, track, named, title)),
    pick('stem', ['music', 'vocals', 'harmony']),
    button('Listen', 'listen', () => listenTo(id, chosen('stem'), title)),
    act('Download to library', 'download', () => invoke('qb_cloud_download', { jobId: id })),
    act('Download for review', 'review', () => invoke('qb_cloud_download', { jobId: id, dest: 'pending' })),
    local[id] === 'pending' ? act('Preview', 'preview', () => invoke('qb_preview_main', { jobId: id })) : null,
    local[id] === 'pending' ? act('Add to library', 'add', () => invoke('qb_pending_add_to_library', { jobId: id })) : null,
    local[id] === 'pending' ? act('Discard', 'discard', async () => {
      if (!(await ask('Discard the package waiting for review?', { yes: 'Discard' }))) return undefined;
      return invoke('qb_pending_discard', { jobId: id });
    }) : null,
    act('Rename', 'rename', async () => {
      const artist = window.prompt('Artist', named?.artist ?? track.artist ?? '');
      if (artist === null) return undefined;
      const newTitle = window.prompt('Title', named?.title ?? track.title ?? '');
      if (newTitle === null) return undefined;
      return invoke('qb_set_track_meta', { jobId: id, artist, title: newTitle });
    }),
    pick('what', ['zip', 'video', 'music', 'vocals', 'harmony']),
    act('Save…', 'save', async () => {
      const what = chosen('what');
      const dest = await invoke('plugin:dialog|save', { title: 'Save from the cloud', defaultPath: `${id}.${what === 'zip' ? 'zip' : what === 'video' ? 'mp4' : 'mp3'}` });
      if (typeof dest !== 'string' || dest === '') return undefined;
      return invoke('qb_cloud_save', { jobId: id, what, dest });
    }));
}

export async function mount(root, frame) {
  ctx = frame;
  els = {
    account: h('output', { id: 'stems-account' }, ''),
    keyring: h('p', { id: 'stems-keyring', class: 'notice notice-error', hidden: true }),
    email: field('stems-email', 'E-mail address', 'email'),
    password: field('stems-password', 'Password', 'password'),
    key: field('stems-key', 'Or paste your API key', 'password'),
    signIn: h('button', { id: 'stems-sign-in', onclick: signIn }, 'Sign in'),
    keepKey: h('button', { id: 'stems-keep-key', onclick: pasteKey }, 'Keep key'),
    newKey: h('button', { id: 'stems-new-key', onclick: newKey }, 'New API key…'),
    accountInfo: h('ul', { id: 'stems-account-info' }),
    packages: h('ul', { id: 'stems-packages' }),
    path: field('stems-path', 'Song file'),
    artist: field('stems-artist', 'Artist'),
    title: field('stems-title', 'Title'),
    screen: field('stems-title-screen', 'Title screen (synthwave when empty)'),
    sendNow: h('button', { id: 'stems-upload-now', onclick: sendNow }, 'Send now'),
    sent: h('output', { id: 'stems-sent' }, ''),
    queueState: h('output', { id: 'stems-queue-state' }, ''),
    lastError: h('output', { id: 'stems-last-error' }, ''),
    queue: h('ul', { id: 'stems-queue' }),
    tracks: h('ul', { id: 'stems-tracks' }),
    listenText: h('p', { id: 'stems-listen-text', class: 'muted' }),
    player: h('audio', { id: 'stems-player', hidden: true, preload: 'auto' }),
  };
  root.append(
    h('h2', {}, 'Cloud stems'),
    h('section', {}, h('h3', {}, 'Account'), els.keyring, els.email, els.password, check('stems-register', 'New account'),
      els.signIn, ' ', els.key, els.keepKey, ' ', els.account,
      h('div', { class: 'actions' },
        h('button', { id: 'stems-account-show', onclick: showAccount }, 'Account and credits'),
        h('button', { id: 'stems-packages-show', onclick: showPackages }, 'Buy credits…'),
        h('button', { id: 'stems-resend', onclick: resendVerification }, 'Send the verification mail again'),
        els.newKey),
      els.accountInfo, els.packages),
    h('section', {}, h('h3', {}, 'Send a song'), els.path, h('button', { onclick: chooseSong }, 'File…'),
      els.artist, els.title, check('stems-harmony', 'Harmony part'), check('stems-hq', 'High quality'),
      check('stems-online-lyrics', 'Lyrics from online'), els.screen,
      h('button', { id: 'stems-queue-add', onclick: queueSong }, 'Queue'), ' ', els.sendNow, ' ', els.sent),
    h('section', {}, h('h3', {}, 'Upload queue'), els.queueState, ' ', els.lastError, els.queue),
    h('section', {}, h('h3', {}, 'Your tracks'),
      h('button', { id: 'stems-refresh', onclick: refreshTracks }, 'Refresh'), els.tracks),
    reviewSection(frame, refreshTracks),
    h('section', { id: 'stems-listen' }, h('h3', {}, 'Listening'), els.listenText, els.player));
  listen('qb-queue-changed', (snapshot) => {
    showQueue(snapshot);
    // A song that left the queue became a job: the list of tracks shows it.
    refreshTracks();
  });
  // The failure of a retitle the download waited for comes before the download's own
  // answer, whose success would clear a notice without a key of its own.
  listen('qb-retitle-failed', (failure) => {
    const file = String(failure?.path ?? '').split('/').pop();
    ctx.notify(`The title screen of ${file} could not be redrawn: ${failure?.error}. The package is kept as it came.`,
      { kind: 'error', key: `retitle-${failure?.jobId}` });
  });
  const snapshot = await ctx.load('The upload queue', () => invoke('qb_queue_list'));
  if (snapshot !== undefined) showQueue(snapshot);
  return { shown: () => Promise.all([refreshTracks(), probeKeyring()]) };
}
