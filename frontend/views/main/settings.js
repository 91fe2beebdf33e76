// Settings: the song library folder (chosen, scanned, then watched) and the settings the
// program keeps for the front end, each checked for its type before it is stored.
import { invoke, listen } from '../../bridge.js';
import { h, songCount } from '../../ui.js';

// The settings the front end may edit. `check` answers an error text, or '' for a good value.
const booleanWords = ['true', 'false', '1', '0'];
const fields = [
  {
    key: 'automix_allow_same_artist', label: 'Automix may play one artist twice in a row', kind: 'boolean',
    hint: 'true or false',
    check: (v) => (booleanWords.includes(v.trim().toLowerCase()) ? '' : `“${v}” is not true or false.`),
  },
  {
    key: 'dj_profiles', label: 'DJ profiles (JSON)', kind: 'json', hint: 'a JSON value, for example []',
    check: (v) => {
      try {
        JSON.parse(v);
        return '';
      } catch (error) {
        return `This is not JSON: ${error.message}`;
      }
    },
  },
  { key: 'acoustid_client_key', label: 'AcoustID client key', kind: 'secret', hint: 'kept in the keyring', check: () => '' },
  { key: 'quillbox_api_key', label: 'Quillbox API key', kind: 'secret', hint: 'kept in the keyring', check: () => '' },
];

let ctx;
let els;
let scanning = false;

function progressText(p) {
  if (!p) return '';
  if (p.phase === 'done') return `Scan finished: ${songCount(p.done)} imported.`;
  const what = p.phase === 'importing' ? 'Adding songs' : 'Looking for songs';
  return p.total ? `${what}: ${p.done} of ${p.total}` : `${what}…`;
}

function showProgress(p) {
  if (!scanning) return;
  els.progress.hidden = false;
  els.progressBar.max = p && p.total ? p.total : 1;
  els.progressBar.value = p && p.total ? p.done : 0;
  els.progressText.textContent = progressText(p);
}

async function refreshLibrary() {
  const [folder, status, count] = await Promise.all([
    ctx.load('The library folder', () => invoke('get_library_path_cmd')),
    ctx.load('The library watcher', () => invoke('get_library_watcher_status')),
    ctx.load('The catalog', () => invoke('get_song_count_cmd')),
  ]);
  els.folder.textContent = folder || 'No folder chosen yet.';
  els.folder.dataset.path = folder || '';
  els.watching.textContent = status && status.running ? 'Watching the folder for changes.' : 'Not watching.';
  els.songs.textContent = count === undefined ? '' : `The catalog holds ${songCount(count)}.`;
}

// Scan first, then watch: a watcher started during the scan would be dropped by it.
async function useFolder(libraryPath) {
  scanning = true;
  els.choose.disabled = true;
  showProgress({ phase: 'scanning', done: 0, total: 0 });
  let outcome;
  let watched;
  try {
    outcome = await ctx.attempt('Scanning the library', () => invoke('scan_library_cmd', { libraryPath }));
    if (outcome !== undefined) {
      watched = await ctx.attempt('Watching the library', () => invoke('start_library_watcher', { libraryPath }));
    }
  } finally {
    scanning = false;
    els.choose.disabled = false;
  }
  await refreshLibrary();
  if (outcome === undefined) return;
  const done = `Scan finished: ${songCount(outcome.songs_imported)} imported.`;
  els.progressText.textContent = done;
  document.body.dataset.scan = 'done';
  if (outcome.warning) {
    ctx.notify(outcome.warning, { kind: 'error' });
  } else if (watched !== undefined) {
    ctx.clear('library');
    ctx.notify(done);
  }
}

async function chooseFolder() {
  const current = els.folder.dataset.path;
  const picked = await ctx.attempt('The folder chooser', () => invoke('plugin:dialog|open',
    { directory: true, title: 'Choose the song library folder', ...(current ? { defaultPath: current } : {}) }));
  if (typeof picked !== 'string' || picked === '') return;
  await useFolder(picked);
}

async function loadField(field, input) {
  const value = await ctx.load(field.label, () => invoke('get_app_setting', { key: field.key }));
  if (value === undefined) return;
  input.value = value ?? '';
}

async function saveField(field, input, note) {
  const problem = field.check(input.value);
  input.setAttribute('aria-invalid', problem ? 'true' : 'false');
  note.textContent = problem;
  if (problem) {
    ctx.notify(`${field.label}: ${problem}`, { kind: 'error' });
    return;
  }
  const value = field.kind === 'boolean' ? input.value.trim().toLowerCase() : input.value;
  if ((await ctx.attempt(field.label, () => invoke('set_app_setting', { key: field.key, value }))) === undefined) return;
  input.value = value;
  ctx.notify(`${field.label}: saved.`);
}

function fieldRow(field) {
  const id = `setting-${field.key}`;
  const input = field.kind === 'json'
    ? h('textarea', { id, rows: 4, spellcheck: 'false' })
    : h('input', { id, type: field.kind === 'secret' ? 'password' : 'text', autocomplete: 'off', placeholder: field.hint });
  const note = h('span', { class: 'field-error', id: `${id}-error` });
  const save = h('button', { id: `${id}-save`, onclick: () => saveField(field, input, note) }, 'Save');
  loadField(field, input);
  return h('div', { class: 'setting' }, h('label', { for: id }, field.label), input, save, note);
}

function layout() {
  els = {
    folder: h('code', { id: 'library-folder' }),
    watching: h('p', { class: 'muted', id: 'library-watching' }),
    songs: h('p', { class: 'muted', id: 'library-songs' }),
    choose: h('button', { class: 'primary', id: 'choose-library' }, 'Choose folder…'),
    progressBar: h('progress', { id: 'scan-bar', value: 0, max: 1 }),
    progressText: h('span', { id: 'scan-text' }),
  };
  els.choose.addEventListener('click', () => chooseFolder());
  els.progress = h('div', { class: 'scan-progress', id: 'scan-progress', hidden: true }, els.progressBar, els.progressText);
  return h('div', { class: 'columns' },
    h('section', { class: 'panel', id: 'library-settings' },
      h('h2', {}, 'Song library'),
      h('p', {}, 'Songs are read from one folder and its subfolders; the catalog follows the folder as files change.'),
      h('p', {}, 'Folder: ', els.folder),
      h('div', { class: 'actions' }, els.choose),
      els.progress, els.songs, els.watching),
    h('section', { class: 'panel', id: 'app-settings' },
      h('h2', {}, 'Program settings'), fields.map(fieldRow)));
}

// The library folder gone or unwatchable: the notice names the path and offers a new choice.
function libraryTrouble(text) {
  ctx.notify(text, { kind: 'error', key: 'library', action: { label: 'Choose the folder again', run: () => { ctx.show('settings'); chooseFolder(); } } });
}

export async function mount(root, frame) {
  ctx = frame;
  root.replaceChildren(layout());
  listen('scan-progress', showProgress);
  listen('library-root-missing', (folder) => libraryTrouble(`The song library folder ${folder} is missing.`));
  listen('library-watcher-error', (failure) => {
    const where = failure && failure.path ? ` (${failure.path})` : '';
    libraryTrouble(`Watching the song library failed${where}: ${failure ? failure.error : 'unknown error'}`);
  });
  await refreshLibrary();
  return { shown: refreshLibrary };
}
