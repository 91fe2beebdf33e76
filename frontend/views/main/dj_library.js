// DJ library: the break library, then each deck's playlist with tempo and key (add,
// remove, move, shuffle, analyse), the waveform of a track with its pending state, saved
// playlists, tapping a beat grid on a playing deck, the four cue points of each deck's
// track, and the headphone cue device. Lists follow "deck-playlist-updated" and "dj-analysis-ready".
import { invoke, listen } from '../../bridge.js';
import { h, keyedRows, setProp, setText } from '../../ui.js';
import { breakLibrarySection } from './break_library.js';
import { draggableTrack, fillTrackRow, loadButtons } from './dj_load.js';
import { identifySection, identifyShown, refreshIdentifyResults } from './identify.js';

let ctx;
const els = { decks: [], tools: [] };
const deckName = (d) => (d === 0 ? 'Deck A' : 'Deck B');

// --- deck playlists ---------------------------------------------------------------------

async function refreshDeck(deck) {
  const list = await ctx.load(`${deckName(deck)}'s playlist`, () => invoke('dj_get_deck_playlist', { deck }));
  if (list === undefined) return;
  const d = els.decks[deck];
  setText(d.count, list.length ? `${list.length} track${list.length === 1 ? '' : 's'}` : 'No tracks yet.');
  keyedRows(d.body, list, (t) => t.filepath, () => deckRow(deck), (row, t, i) => fillDeckRow(row, t, i, list.length));
  d.paths = list.map((t) => t.filepath);
}

// A playlist row acts on the track and place it shows when pressed, not when it was made.
function deckRow(deck) {
  const edit = (what, command, args) => () => ctx.attempt(what, () => invoke(command, { deck, ...args() }));
  const row = h('tr', {}, h('td', { class: 'title' }, h('span', { class: 'name' })), h('td', { class: 'artist' }),
    h('td', { class: 'bpm' }), h('td', { class: 'key' }),
    h('td', {},
      h('button', { class: 'up', onclick: edit('Moving the track', 'dj_move_deck_track', () => ({ from: row.listIndex, to: row.listIndex - 1 })) }, '↑'),
      h('button', { class: 'down', onclick: edit('Moving the track', 'dj_move_deck_track', () => ({ from: row.listIndex, to: row.listIndex + 1 })) }, '↓'),
      h('button', { class: 'waveform', onclick: () => showWaveform(deck, row.listTrack.filepath) }, 'Waveform'),
      ...loadButtons(ctx, () => row.listTrack),
      h('button', { class: 'remove', onclick: edit('Removing the track', 'dj_remove_deck_track', () => ({ index: row.listIndex })) }, 'Remove')));
  return draggableTrack(row, () => row.listTrack);
}

function fillDeckRow(row, t, index, length) {
  fillTrackRow(row, t);
  row.listIndex = index;
  const title = row.cells[0];
  setText(title.querySelector('.name'), t.title || t.filepath);
  const reason = t.missing ? ` — cannot be played, left out of automix: ${t.missing}` : '';
  let why = title.querySelector('.missing-reason');
  if (reason && !why) title.append(why = h('span', { class: 'missing-reason' }));
  if (why && !reason) why.remove();
  else if (why) setText(why, reason);
  setProp(row.querySelector('.up'), 'disabled', index === 0);
  setProp(row.querySelector('.down'), 'disabled', index === length - 1);
}

async function addTrack(deck) {
  const d = els.decks[deck];
  const filepath = d.path.value.trim();
  if (!filepath) return ctx.notify('Adding a track: choose or type a file first.', { kind: 'error' });
  const title = filepath.split('/').pop().replace(/\.[^.]*$/, '');
  const format = (filepath.match(/\.([^./]+)$/) || [, ''])[1].toLowerCase();
  const done = await ctx.attempt('Adding the track', () => invoke('dj_add_deck_track',
    { deck, track: { filepath, artist: '', title, format }, position: null }));
  if (done !== undefined) d.path.value = '';
}

async function chooseFile(deck) {
  const picked = await ctx.attempt('The file chooser', () => invoke('plugin:dialog|open', { title: 'Choose a track' }));
  if (typeof picked === 'string' && picked !== '') els.decks[deck].path.value = picked;
}

async function shuffle(deck) {
  if (!confirm(`Shuffle ${deckName(deck)}'s playlist?`)) return;
  await ctx.attempt('Shuffling the playlist', () => invoke('dj_shuffle_deck_playlist', { deck }));
}

async function analyseDeck(deck) {
  const d = els.decks[deck];
  d.progress.hidden = false;
  try {
    const n = await ctx.attempt('Analysing the playlist', () => invoke('dj_analyze_batch', { filepaths: d.paths || [] }));
    if (n !== undefined) d.count.textContent = `${n} track${n === 1 ? '' : 's'} analysed.`;
  } finally {
    d.progress.hidden = true;
  }
  await refreshDeck(deck);
}

async function showWaveform(deck, filepath) {
  const d = els.decks[deck];
  d.waveState.textContent = 'Reading the waveform…';
  const w = await ctx.attempt('The waveform', () => invoke('dj_get_waveform', { filepath }));
  if (w === undefined) return;
  d.waveFile = filepath;
  if (w.pending) {
    d.waveState.textContent = 'Waiting for the analysis…';
    return;
  }
  d.waveState.textContent = `${filepath.split('/').pop()} — ${w.duration_secs.toFixed(1)} s`;
  const c = d.canvas;
  const g = c.getContext('2d');
  g.clearRect(0, 0, c.width, c.height);
  const n = w.peaks.length;
  for (let x = 0; x < c.width && n; x++) {
    const i = Math.floor((x * n) / c.width);
    const peak = (w.peaks[i] / 255) * c.height, rms = (w.rms[i] / 255) * c.height;
    g.fillStyle = '#7a8'; g.fillRect(x, (c.height - peak) / 2, 1, peak);
    g.fillStyle = '#354'; g.fillRect(x, (c.height - rms) / 2, 1, rms);
  }
}

function deckSection(deck) {
  const d = {
    path: h('input', { type: 'text', class: 'track-path', autocomplete: 'off', spellcheck: 'false', placeholder: 'Track file', 'aria-label': 'Track file' }),
    body: h('tbody', {}),
    count: h('p', { class: 'summary', role: 'status' }),
    progress: h('progress', { hidden: true }),
    canvas: h('canvas', { class: 'waveform-strip', width: 600, height: 60 }),
    waveState: h('p', { class: 'waveform-state muted' }),
  };
  els.decks[deck] = d;
  return h('section', { class: 'panel dj-deck-playlist', id: `dj-deck-${deck}` },
    h('h2', {}, `${deckName(deck)} playlist`),
    h('div', { class: 'actions' }, d.path,
      h('button', { onclick: () => chooseFile(deck) }, 'File…'),
      h('button', { class: 'add primary', onclick: () => addTrack(deck) }, 'Add'),
      h('button', { class: 'shuffle', onclick: () => shuffle(deck) }, 'Shuffle'),
      h('button', { class: 'analyse', onclick: () => analyseDeck(deck) }, 'Analyse')),
    d.progress, d.count,
    h('table', { class: 'line' }, h('thead', {}, h('tr', {}, ['Title', 'Artist', 'BPM', 'Key', ''].map((t) => h('th', {}, t)))), d.body),
    d.waveState, d.canvas);
}

// --- saved playlists --------------------------------------------------------------------

async function refreshSaved() {
  const saved = await ctx.load('The saved playlists', () => invoke('dj_list_saved_playlists'));
  if (saved === undefined) return;
  els.saved.replaceChildren(...saved.map((p) => h('li', { dataset: { id: p.id } }, h('span', { class: 'name' }, p.name),
    ...[0, 1].map((deck) => h('button', { class: `load-${deck}`, onclick: () => loadSaved(p, deck) }, `Load into ${deckName(deck)}`)),
    h('button', { class: 'delete', onclick: () => deleteSaved(p) }, 'Delete'))));
}

async function saveAs(event) {
  event.preventDefault();
  const deck = Number(els.saveDeck.value);
  const id = await ctx.attempt('Saving the playlist', () => invoke('dj_save_playlist_as', { deck, name: els.saveName.value }));
  if (id !== undefined) {
    els.saveName.value = '';
    await refreshSaved();
  }
}

async function loadSaved(p, deck) {
  if (!confirm(`Replace ${deckName(deck)}'s playlist with “${p.name}”?`)) return;
  await ctx.attempt('Loading the playlist', () => invoke('dj_load_saved_playlist', { deck, playlistId: p.id }));
}

async function deleteSaved(p) {
  if (!confirm(`Delete the saved playlist “${p.name}”?`)) return;
  if (await ctx.attempt('Deleting the playlist', () => invoke('dj_delete_saved_playlist', { playlistId: p.id })) !== undefined) await refreshSaved();
}

// --- beat grid and cues of the loaded tracks ---------------------------------------------

async function tap(deck) {
  const r = await ctx.attempt('Tapping the beat', () => invoke('dj_tap_beatgrid', { deck }));
  if (r === undefined) return;
  els.tools[deck].grid.textContent = r.grid ? `Tapped grid: ${r.grid.bpm.toFixed(1)} BPM (${r.taps} taps)` : `${r.taps} tap${r.taps === 1 ? '' : 's'} — keep tapping`;
}

async function clearGrid(deck) {
  if (!confirm(`Remove the tapped grid of ${deckName(deck)}'s track?`)) return;
  if (await ctx.attempt('Clearing the grid', () => invoke('dj_clear_manual_grid', { deck })) !== undefined) els.tools[deck].grid.textContent = 'Analysed grid in use.';
}

async function cue(deck, slot, command, what) {
  const r = await ctx.attempt(what, () => invoke(command, { deck, slot }));
  if (r !== undefined) els.tools[deck].cues[slot].title = command === 'dj_set_cue' ? `Cue ${slot + 1}: ${r.position_secs.toFixed(2)} s` : '';
}

function toolsSection(deck) {
  const t = { grid: h('p', { class: 'grid-state', role: 'status' }), cues: [] };
  els.tools[deck] = t;
  const cueRows = [0, 1, 2, 3].map((slot) => {
    const row = h('div', { class: 'cue', dataset: { slot } }, h('span', {}, `Cue ${slot + 1}`),
      h('button', { class: 'cue-set', onclick: () => cue(deck, slot, 'dj_set_cue', 'Setting the cue') }, 'Set'),
      h('button', { class: 'cue-jump', onclick: () => cue(deck, slot, 'dj_jump_cue', 'Jumping to the cue') }, 'Jump'),
      h('button', { class: 'cue-clear', onclick: () => cue(deck, slot, 'dj_clear_cue', 'Clearing the cue') }, 'Clear'));
    t.cues[slot] = row;
    return row;
  });
  return h('section', { class: 'panel dj-deck-tools', id: `dj-tools-${deck}` }, h('h2', {}, `${deckName(deck)}: beat grid and cues`),
    h('div', { class: 'actions' },
      h('button', { class: 'tap primary', onclick: () => tap(deck) }, 'Tap'),
      h('button', { class: 'clear-grid', onclick: () => clearGrid(deck) }, 'Clear tapped grid'),
      h('button', { class: 'analyse-deck', onclick: () => ctx.attempt('Analysing the deck', () => invoke('dj_analyze_track', { deck })) }, 'Analyse again')),
    t.grid, ...cueRows);
}

// --- cue device --------------------------------------------------------------------------

async function refreshCueDevice() {
  const device = await ctx.load('The cue device', () => invoke('dj_get_cue_device'));
  if (device !== undefined) els.cueDevice.value = device ?? '';
}

async function saveCueDevice(event) {
  event.preventDefault();
  const device = els.cueDevice.value;
  const done = await ctx.attempt('The cue device', () => invoke('dj_set_cue_device', { device: device === '' ? null : device }));
  if (done !== undefined) ctx.notify(device ? `Headphone cue: ${device}` : 'No headphone cue device.', { kind: 'info' });
}

export function mount(root, context) {
  ctx = context;
  els.saved = h('ul', { id: 'dj-saved-playlists', class: 'results' });
  els.saveName = h('input', { type: 'text', id: 'dj-save-name', placeholder: 'Playlist name', 'aria-label': 'Playlist name' });
  els.saveDeck = h('select', { id: 'dj-save-deck', 'aria-label': 'Deck' }, h('option', { value: '0' }, 'Deck A'), h('option', { value: '1' }, 'Deck B'));
  els.cueDevice = h('input', { type: 'text', id: 'dj-cue-device', placeholder: 'Cue device (empty: none)', 'aria-label': 'Cue device' });
  // The break library comes first, where the tab opens: it is where a host sets up the
  // break music, and Deck A's playlist that it fills follows right under it.
  root.replaceChildren(breakLibrarySection(ctx), deckSection(0), deckSection(1), identifySection(context), toolsSection(0), toolsSection(1),
    h('section', { class: 'panel', id: 'dj-saved' }, h('h2', {}, 'Saved playlists'),
      h('form', { class: 'actions', onsubmit: saveAs }, els.saveName, els.saveDeck, h('button', { type: 'submit', class: 'save-as' }, 'Save as')), els.saved),
    h('section', { class: 'panel', id: 'dj-cue-device-card' }, h('h2', {}, 'Headphone cue device'),
      h('form', { class: 'actions', onsubmit: saveCueDevice }, els.cueDevice, h('button', { type: 'submit' }, 'Save'))));
  listen('deck-playlist-updated', (deck) => {
    refreshDeck(deck === 1 ? 1 : 0);
    refreshIdentifyResults();
  });
  listen('dj-analysis-ready', (ready) => {
    [0, 1].forEach((deck) => { if ((els.decks[deck].paths || []).includes(ready.filepath)) refreshDeck(deck); });
    [0, 1].forEach((deck) => { if (els.decks[deck].waveFile === ready.filepath) showWaveform(deck, ready.filepath); });
  });
  return {
    shown() {
      refreshDeck(0);
      refreshDeck(1);
      identifyShown();
      refreshSaved();
      refreshCueDevice();
    },
  };
}
