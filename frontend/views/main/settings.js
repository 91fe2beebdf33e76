// Settings: the song library folder (chosen, scanned, then watched), the karaoke output,
// and the settings the program keeps for the front end, each a field of its own kind
// (switches, texts, keys kept in the keyring), checked before it is stored.
import { invoke, isNoKeyring, isNotAvailable, listen, readShared } from '../../bridge.js';
import { failureText, h, songCount } from '../../ui.js';
import { djProfiles } from './dj_profiles.js';
import { outputOptions } from './output_devices.js';

// The settings the front end may edit, in groups. A group whose part of the program is
// not built yet stays hidden: `probe` is a read-only command of that part, which answers
// "not available" until it is built. `check` answers an error text, or '' for a good value.
const groups = [
  {
    id: 'dj', title: 'Break music', probe: 'dj_get_output_device',
    fields: [
      { key: 'automix_allow_same_artist', label: 'Automix may play one artist twice in a row', kind: 'switch' },
    ],
  },
  {
    id: 'cloud', title: 'Cloud stems', probe: 'qb_local_state',
    fields: [{ key: 'quillbox_api_key', label: 'Quillbox API key', kind: 'secret', hint: 'kept in the keyring' }],
  },
  {
    // Identification names break tracks, so it comes with the DJ library.
    id: 'identify', title: 'Track identification', probe: 'dj_get_output_device',
    fields: [{ key: 'acoustid_client_key', label: 'AcoustID client key', kind: 'secret', hint: 'kept in the keyring' }],
  },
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

function showWatching(status) {
  els.watching.textContent = status && status.running ? 'Watching the folder for changes.' : 'Not watching.';
}

async function refreshLibrary() {
  const [folder, status, count] = await Promise.all([
    ctx.load('The library folder', () => invoke('get_library_path_cmd')),
    ctx.load('The library watcher', () => invoke('get_library_watcher_status')),
    ctx.load('The catalog', () => invoke('get_song_count_cmd')),
  ]);
  els.folder.textContent = folder || 'No folder chosen yet.';
  els.folder.dataset.path = folder || '';
  showWatching(status);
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

// The key fields, looked at again each time the panel comes up: a keyring started since
// (as the words of a missing one advise) makes them usable again.
const secretRows = [];

// A key field without a keyring to keep its key is disabled, and says why.
function keyringState(row, error) {
  const missing = Boolean(error);
  row.input.disabled = missing;
  row.save.disabled = missing;
  row.input.title = missing ? error.message : '';
  row.note.textContent = missing ? error.message : '';
  row.note.classList.toggle('keyring-missing', missing);
}

async function loadField(field, input, note, save = null) {
  const shown = () => (field.kind === 'switch' ? input.checked : input.value);
  const before = shown();
  let value;
  try {
    value = await invoke('get_app_setting', { key: field.key });
  } catch (error) {
    if (field.kind === 'secret' && isNoKeyring(error)) return keyringState({ input, save, note }, error);
    ctx.notify(`${field.label}: ${failureText(error, field.label)}`, { kind: 'error' });
    return;
  }
  if (field.kind === 'secret') keyringState({ input, save, note }, null);
  // What the host typed or flipped while the stored value was on its way is kept: the
  // panel reads its keys again each time it comes up, and a Save pressed a moment later
  // would otherwise store the old value in place of the one typed.
  if (shown() !== before) return;
  if (field.kind === 'switch') input.checked = value === 'true' || value === '1';
  else input.value = value ?? '';
}

async function saveField(field, input, note, save = null) {
  const value = field.kind === 'switch' ? String(input.checked) : input.value;
  const problem = field.check ? field.check(value) : '';
  input.setAttribute('aria-invalid', problem ? 'true' : 'false');
  note.textContent = problem;
  if (problem) {
    ctx.notify(`${field.label}: ${problem}`, { kind: 'error' });
    return;
  }
  try {
    await invoke('set_app_setting', { key: field.key, value });
  } catch (error) {
    if (field.kind === 'secret' && isNoKeyring(error)) keyringState({ input, save, note }, error);
    ctx.notify(`${field.label}: ${failureText(error, field.label)}`, { kind: 'error' });
    return;
  }
  ctx.clear();
  ctx.notify(`${field.label}: saved.`);
}

// A switch saves as it flips; a text waits for its Save button.
function fieldRow(field) {
  const id = `setting-${field.key}`;
  const note = h('span', { class: 'field-error', id: `${id}-error` });
  if (field.kind === 'switch') {
    const input = h('input', { id, type: 'checkbox', role: 'switch' });
    input.addEventListener('change', () => saveField(field, input, note));
    loadField(field, input, note);
    return h('div', { class: 'setting' }, h('label', { class: 'switch', for: id }, input, ` ${field.label}`), note);
  }
  const input = h('input', { id, type: field.kind === 'secret' ? 'password' : 'text', autocomplete: 'off', placeholder: field.hint });
  const save = h('button', { id: `${id}-save`, onclick: () => saveField(field, input, note, save) }, 'Save');
  loadField(field, input, note, save);
  if (field.kind === 'secret') secretRows.push({ field, input, note, save });
  return h('div', { class: 'setting' }, h('label', { for: id }, field.label), input, save, note);
}

async function groupSection(group) {
  try {
    // Two parts share a probe; they ask at the same moment and need one answer.
    await readShared(group.probe);
  } catch (error) {
    if (isNotAvailable(error)) return null;
  }
  return h('section', { class: 'panel', id: `settings-${group.id}` }, h('h2', {}, group.title), group.fields.map(fieldRow));
}

// The karaoke output, picked from the devices the system offers; the choice is kept and
// used at the next start too.
async function loadOutputs() {
  // The saved choice is not among the settings a page may read: the picker starts on the
  // default, while the core goes on playing on the device chosen last.
  const options = await outputOptions(ctx, 'The system\'s default output');
  if (options === undefined) return;
  els.output.replaceChildren(...options);
  els.output.value = '';
}

async function chooseOutput() {
  const device = els.output.value === '' ? null : els.output.value;
  const done = await ctx.attempt('The karaoke output', () => invoke('audio_set_output_device', { device }));
  if (done !== undefined) ctx.notify(`Karaoke plays on ${els.output.selectedOptions[0]?.textContent ?? device}.`);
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
  els.output = h('select', { id: 'karaoke-output', onchange: () => chooseOutput() });
  els.groups = h('div', { class: 'settings-groups' });
  return h('div', { class: 'columns' },
    h('section', { class: 'panel', id: 'library-settings' },
      h('h2', {}, 'Song library'),
      h('p', {}, 'Songs are read from one folder and its subfolders; the catalog follows the folder as files change.'),
      h('p', {}, 'Folder: ', els.folder),
      h('div', { class: 'actions' }, els.choose),
      els.progress, els.songs, els.watching),
    h('div', { class: 'show-main' },
      h('section', { class: 'panel', id: 'output-settings' },
        h('h2', {}, 'Karaoke output'),
        h('div', { class: 'field' }, h('label', { for: 'karaoke-output' }, 'Songs play on'), els.output)),
      els.groups));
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
    // A failure of the watcher itself may have ended the watching.
    if (!failure || !failure.path) refreshLibrary();
  });
  // The folder went (an unplugged drive) or came back: the watcher says so itself.
  listen('library-watcher-status', (status) => {
    showWatching(status);
    if (status && status.running) ctx.clear('library');
  });
  const sections = await Promise.all(groups.map(groupSection));
  els.groups.replaceChildren(...sections.filter(Boolean), djProfiles(ctx));
  await Promise.all([refreshLibrary(), loadOutputs()]);
  const keys = () => secretRows.map((r) => loadField(r.field, r.input, r.note, r.save));
  return { shown: () => Promise.all([refreshLibrary(), loadOutputs(), ...keys()]) };
}
