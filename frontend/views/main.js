// The host's window: the line, the catalog search, singers and songs, and the turn.
import { invoke, listen } from '../bridge.js';
import { bindKeys, mainKeys } from '../keys.js';
import { h, failureText, notice, lineTable, nowPlaying } from '../ui.js';

const state = { singers: [], results: [], query: '' };
let els;

async function attempt(what, work, where = els.status) {
  try {
    const value = await work();
    where.replaceChildren();
    return value;
  } catch (error) {
    where.replaceChildren(notice(failureText(error, what), 'error'));
    return undefined;
  }
}

async function refreshLine() {
  try {
    const view = await invoke('get_line_view');
    els.now.replaceChildren(nowPlaying(view));
    els.line.replaceChildren(lineTable(view, { onRemove: removeSinger }));
  } catch (error) {
    els.now.replaceChildren();
    els.line.replaceChildren(notice(failureText(error, 'The line'), 'error'));
  }
}

async function refreshSingers() {
  try {
    state.singers = await invoke('get_singers');
  } catch (error) {
    state.singers = [];
    els.singerNote.replaceChildren(notice(failureText(error, 'The singers list'), 'error'));
    renderSingerChoice();
    return;
  }
  els.singerNote.replaceChildren();
  renderSingerChoice();
}

function renderSingerChoice() {
  const options = state.singers.map((s) => h('option', { value: s.name }, s.name));
  els.singerChoice.replaceChildren(h('option', { value: '' }, 'Choose a singer…'), ...options);
}

async function refreshAll() {
  await Promise.all([refreshLine(), refreshSingers()]);
}

async function addSinger(event) {
  event.preventDefault();
  const name = els.singerName.value.trim();
  if (!name) return;
  const added = await attempt('Adding singers', () => invoke('add_singer', { name }), els.singerNote);
  if (added !== undefined) {
    els.singerName.value = '';
    await refreshAll();
  }
}

async function removeSinger(slot) {
  await attempt('Removing singers', () => invoke('delete_singer', { singerId: slot.singer_ids[0] }));
  await refreshAll();
}

async function search(event) {
  event.preventDefault();
  state.query = els.query.value.trim();
  els.results.replaceChildren(notice('Searching…'));
  try {
    const page = await invoke('search_songs_cmd', { query: state.query, page: 0, pageSize: 50 });
    state.results = page.songs || [];
    renderResults(page.total_count);
  } catch (error) {
    state.results = [];
    els.results.replaceChildren(notice(failureText(error, 'Searching the catalog'), 'error'));
  }
}

function renderResults(total) {
  if (state.results.length === 0) {
    els.results.replaceChildren(notice(`No songs match “${state.query}”.`));
    return;
  }
  const rows = state.results.map((song) =>
    h('li', { class: 'result' },
      h('span', { class: 'title' }, song.title), h('span', { class: 'artist' }, song.artist),
      h('button', { onclick: () => queueSong(song) }, 'Add to singer')));
  els.results.replaceChildren(h('p', { class: 'count' }, `${total} songs`), h('ul', { class: 'results' }, rows));
}

async function queueSong(song) {
  const singerName = els.singerChoice.value;
  if (!singerName) {
    els.status.replaceChildren(notice('Choose the singer first.', 'error'));
    return;
  }
  const args = { singerName, songFilepath: song.filepath, songTitle: song.title, songArtist: song.artist };
  if ((await attempt('Adding songs', () => invoke('add_song_request', args))) !== undefined) await refreshLine();
}

async function startTurn() {
  const turn = await attempt('Starting a turn', () => invoke('start_playing'));
  if (turn) els.status.replaceChildren(notice(`Now singing: ${turn.singer_names.join(' & ')} — ${turn.song_title}`));
  await refreshLine();
}

async function stopTurn() {
  await attempt('Stopping playback', () => invoke('audio_stop'));
  await refreshLine();
}

async function toggle(command) {
  await attempt('That window', () => invoke(command));
}

function focusSearch() {
  els.query.focus();
  els.query.select();
}

const keyActions = {
  lyrics: () => toggle('toggle_lyrics_window'),
  rotation: () => toggle('toggle_rotation_window'),
  fullscreen: () => attempt('Full screen', () => invoke('toggle_window_fullscreen', { label: 'main' })),
  search: focusSearch,
};

async function showShortcuts() {
  // Show, restore and focus, in this order, so a minimised window comes back on top.
  await attempt('The shortcuts window', async () => {
    await invoke('plugin:window|show', { label: 'shortcuts' });
    await invoke('plugin:window|unminimize', { label: 'shortcuts' });
    await invoke('plugin:window|set_focus', { label: 'shortcuts' });
  });
}

function layout(version) {
  els = {
    status: h('div', { class: 'status', id: 'status' }),
    now: h('div', { id: 'now' }),
    line: h('div', { id: 'line' }),
    singerName: h('input', { id: 'singer-name', placeholder: 'Singer name', autocomplete: 'off', maxlength: 80 }),
    singerNote: h('div', { id: 'singer-note' }),
    singerChoice: h('select', { id: 'singer-choice' }),
    query: h('input', { id: 'query', type: 'search', placeholder: 'Artist or title', autocomplete: 'off' }),
    results: h('div', { id: 'results' }),
  };
  return [
    h('header', { class: 'bar' },
      h('img', { src: '/logo.svg', alt: '', class: 'logo' }),
      h('h1', {}, 'Tunevane'), h('span', { class: 'version' }, version ? `v${version}` : ''),
      h('nav', {},
        h('button', { id: 'toggle-lyrics', onclick: () => toggle('toggle_lyrics_window') }, 'Lyrics screen'),
        h('button', { id: 'toggle-rotation', onclick: () => toggle('toggle_rotation_window') }, 'Rotation screen'),
        h('button', { id: 'show-shortcuts', onclick: showShortcuts }, 'Shortcuts'))),
    els.status,
    h('main', { class: 'columns' },
      h('section', { class: 'panel', id: 'line-panel' },
        h('h2', {}, 'The line'), els.now,
        h('div', { class: 'actions' },
          h('button', { id: 'start-turn', class: 'primary', onclick: startTurn }, 'Start next turn'),
          h('button', { id: 'stop-turn', onclick: stopTurn }, 'Stop')),
        els.line),
      h('section', { class: 'panel', id: 'side-panel' },
        h('h2', {}, 'Singers'),
        h('form', { class: 'row', onsubmit: addSinger }, els.singerName, h('button', { type: 'submit' }, 'Add singer')),
        els.singerNote,
        h('h2', {}, 'Catalog'),
        h('form', { class: 'row', onsubmit: search }, els.query, h('button', { type: 'submit' }, 'Search')),
        h('label', { class: 'row' }, 'Songs go to ', els.singerChoice),
        els.results)),
  ];
}

export async function mount(root) {
  let version = '';
  try {
    version = await invoke('plugin:app|version');
  } catch {
    version = '';
  }
  root.replaceChildren(...layout(version));
  renderSingerChoice();
  bindKeys(mainKeys, keyActions);
  for (const event of ['song-completed', 'session-reset', 'singer-request', 'remote-add-singer', 'remote-add-song']) {
    listen(event, () => refreshAll());
  }
  listen('playback-info', (info) => {
    els.now.dataset.state = info && info.state ? info.state : '';
  });
  await refreshAll();
}
