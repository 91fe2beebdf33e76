// The cloud stems panel: signing in to the stem service (the key goes to the keyring),
// queueing songs with their job options, the upload queue as the worker reports it, and
// the account's tracks: download into the library or for review, preview, add, discard,
// rename, and save a package or a stem where the host chooses.
import { invoke, listen } from '../../bridge.js';
import { h } from '../../ui.js';

let ctx;
let els;

const field = (id, label, type = 'text') =>
  h('input', { id, type, autocomplete: 'off', spellcheck: 'false', 'aria-label': label, placeholder: label });
const check = (id, label) => h('label', {}, h('input', { id, type: 'checkbox' }), ' ', label);
const checked = (id) => document.getElementById(id).checked;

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
  if ((await ctx.attempt('Keeping the key', () =>
    invoke('set_app_setting', { key: 'quillbox_api_key', value: key }))) === undefined) return;
  els.password.value = '';
  els.account.textContent = `Signed in as ${email}`;
}

async function pasteKey() {
  const value = els.key.value.trim();
  if (!value) return;
  if ((await ctx.attempt('Keeping the key', () =>
    invoke('set_app_setting', { key: 'quillbox_api_key', value }))) === undefined) return;
  els.key.value = '';
  els.account.textContent = 'API key kept';
}

async function chooseSong() {
  const picked = await ctx.attempt('The file chooser', () =>
    invoke('plugin:dialog|open', { title: 'Choose a song to send' }));
  if (typeof picked === 'string' && picked !== '') els.path.value = picked;
}

async function queueSong() {
  const path = els.path.value.trim();
  if (!path) {
    ctx.notify('Cloud stems: choose or type a song file first.', { kind: 'error' });
    return;
  }
  const item = {
    path, artist: els.artist.value, title: els.title.value, harmony: checked('stems-harmony'),
    hq: checked('stems-hq'), online_lyrics: checked('stems-online-lyrics'), title_screen: els.screen.value,
  };
  // The queue's view follows its events alone: the worker may have moved on before this
  // answer arrives, and an answer shown then would bring back a song already sent.
  if ((await ctx.attempt('Queueing the song', () => invoke('qb_queue_add', { items: [item] }))) === undefined) return;
  els.path.value = '';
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

async function refreshTracks() {
  const answer = await ctx.load('The cloud tracks', () => invoke('qb_cloud_tracks'));
  if (answer === undefined) return;
  const local = (await ctx.load('The downloaded packages', () => invoke('qb_local_state'))) ?? {};
  const names = (await ctx.load('The track names', () => invoke('qb_track_meta'))) ?? {};
  const tracks = Array.isArray(answer?.tracks) ? answer.tracks : [];
  els.tracks.replaceChildren(...tracks.map((t) => trackRow(String(t.id ?? ''), t, local, names)));
}

function trackRow(id, track, local, names) {
  const named = names[id];
  const title = named ? `QB-${String(named.seq).padStart(4, '0')} ${named.artist} – ${named.title}`
    : `${track.artist ?? ''} – ${track.title ?? id}`;
  const where = local[id] === 'pending' ? 'waiting for review' : local[id] === 'library' ? 'in the library' : '';
  const act = (label, what, work) => h('button', { 'data-act': what, onclick: async () => {
    if ((await ctx.attempt(label, work)) !== undefined) refreshTracks();
  } }, label);
  return h('li', { dataset: { job: id } },
    h('span', { class: 'stems-title' }, title), ' ',
    h('span', { class: 'stems-status' }, String(track.status ?? '')), ' ',
    h('span', { class: 'stems-place' }, where), ' ',
    act('Download to library', 'download', () => invoke('qb_cloud_download', { jobId: id })),
    act('Download for review', 'review', () => invoke('qb_cloud_download', { jobId: id, dest: 'pending' })),
    local[id] === 'pending' ? act('Preview', 'preview', () => invoke('qb_preview_main', { jobId: id })) : null,
    local[id] === 'pending' ? act('Add to library', 'add', () => invoke('qb_pending_add_to_library', { jobId: id })) : null,
    local[id] === 'pending' ? act('Discard', 'discard', async () => {
      if (!window.confirm('Discard the package waiting for review?')) return undefined;
      return invoke('qb_pending_discard', { jobId: id });
    }) : null,
    act('Rename', 'rename', async () => {
      const artist = window.prompt('Artist', named?.artist ?? track.artist ?? '');
      if (artist === null) return undefined;
      const newTitle = window.prompt('Title', named?.title ?? track.title ?? '');
      if (newTitle === null) return undefined;
      return invoke('qb_set_track_meta', { jobId: id, artist, title: newTitle });
    }),
    h('select', { 'data-act': 'what' }, ...['zip', 'video', 'music', 'vocals', 'harmony']
      .map((w) => h('option', { value: w }, w))),
    act('Save…', 'save', async () => {
      const what = document.querySelector(`li[data-job="${CSS.escape(id)}"] select[data-act="what"]`).value;
      const dest = await invoke('plugin:dialog|save', { title: 'Save from the cloud', defaultPath: `${id}.${what === 'zip' ? 'zip' : what === 'video' ? 'mp4' : 'mp3'}` });
      if (typeof dest !== 'string' || dest === '') return undefined;
      return invoke('qb_cloud_save', { jobId: id, what, dest });
    }));
}

export async function mount(root, frame) {
  ctx = frame;
  els = {
    account: h('output', { id: 'stems-account' }, ''),
    email: field('stems-email', 'E-mail address', 'email'),
    password: field('stems-password', 'Password', 'password'),
    key: field('stems-key', 'Or paste your API key', 'password'),
    path: field('stems-path', 'Song file'),
    artist: field('stems-artist', 'Artist'),
    title: field('stems-title', 'Title'),
    screen: field('stems-title-screen', 'Title screen (synthwave when empty)'),
    queueState: h('output', { id: 'stems-queue-state' }, ''),
    lastError: h('output', { id: 'stems-last-error' }, ''),
    queue: h('ul', { id: 'stems-queue' }),
    tracks: h('ul', { id: 'stems-tracks' }),
  };
  root.append(
    h('h2', {}, 'Cloud stems'),
    h('section', {}, h('h3', {}, 'Account'), els.email, els.password, check('stems-register', 'New account'),
      h('button', { id: 'stems-sign-in', onclick: signIn }, 'Sign in'), ' ', els.key,
      h('button', { id: 'stems-keep-key', onclick: pasteKey }, 'Keep key'), ' ', els.account),
    h('section', {}, h('h3', {}, 'Send a song'), els.path, h('button', { onclick: chooseSong }, 'File…'),
      els.artist, els.title, check('stems-harmony', 'Harmony part'), check('stems-hq', 'High quality'),
      check('stems-online-lyrics', 'Lyrics from online'), els.screen,
      h('button', { id: 'stems-queue-add', onclick: queueSong }, 'Queue')),
    h('section', {}, h('h3', {}, 'Upload queue'), els.queueState, ' ', els.lastError, els.queue),
    h('section', {}, h('h3', {}, 'Your tracks'),
      h('button', { id: 'stems-refresh', onclick: refreshTracks }, 'Refresh'), els.tracks));
  listen('qb-queue-changed', (snapshot) => {
    showQueue(snapshot);
    // A song that left the queue became a job: the list of tracks shows it.
    refreshTracks();
  });
  const snapshot = await ctx.load('The upload queue', () => invoke('qb_queue_list'));
  if (snapshot !== undefined) showQueue(snapshot);
  return { shown: refreshTracks };
}
