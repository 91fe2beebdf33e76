// The show: the line and the turn, singers, and the catalog search with its pages.
import { invoke, listen } from '../../bridge.js';
import { h, notice, lineTable, nowPlaying, songCount } from '../../ui.js';

const kPageSize = 50;
const state = { singers: [], query: '', nextPage: 1, hasMore: false, loading: false, generation: 0 };
let els;
let ctx;

async function refreshLine() {
  const view = await ctx.load('The line', () => invoke('get_line_view'));
  if (view === undefined) return;
  els.now.replaceChildren(nowPlaying(view));
  els.line.replaceChildren(lineTable(view, { onRemove: removeSinger }));
}

async function refreshSingers() {
  const singers = await ctx.load('The singers list', () => invoke('get_singers'));
  state.singers = singers ?? [];
  const keep = els.singerChoice.value;
  const options = state.singers.map((s) => h('option', { value: s.name }, s.name));
  els.singerChoice.replaceChildren(h('option', { value: '' }, 'Choose a singer…'), ...options);
  if (state.singers.some((s) => s.name === keep)) els.singerChoice.value = keep;
}

async function refreshAll() {
  await Promise.all([refreshLine(), refreshSingers()]);
}

async function addSinger(event) {
  event.preventDefault();
  const name = els.singerName.value.trim();
  if (!name) return;
  const added = await ctx.attempt('Adding a singer', () => invoke('add_singer', { name }));
  if (added === undefined) return;
  els.singerName.value = '';
  await refreshAll();
}

async function removeSinger(slot) {
  await ctx.attempt('Removing a singer', () => invoke('delete_singer', { singerId: slot.singer_ids[0] }));
  await refreshAll();
}

// "MP3G · SC" tells two versions of one song apart: the file's format and the brand's code.
function versionLabel(song) {
  const parts = [];
  if (song.format) parts.push(song.format.toUpperCase());
  if (song.manufacturer_code) parts.push(song.manufacturer_code);
  return parts.join(' · ');
}

function resultRow(song) {
  return h('li', { class: 'result', dataset: { songId: song.id } },
    h('span', { class: 'title' }, song.title), h('span', { class: 'artist' }, song.artist),
    h('span', { class: 'version', title: song.filename || '' }, versionLabel(song)),
    h('button', { onclick: () => queueSong(song) }, 'Add to singer'));
}

async function search(event) {
  event.preventDefault();
  state.query = els.query.value.trim();
  state.generation += 1;
  state.nextPage = 1;
  state.hasMore = false;
  state.loading = false;
  els.list.replaceChildren();
  els.count.textContent = 'Searching…';
  els.results.scrollTop = 0;
  await loadMore();
}

// Pages arrive in order; a new search drops the pages of the one before it.
async function loadMore() {
  if (state.loading) return;
  state.loading = true;
  const generation = state.generation;
  const page = await ctx.attempt('Searching the catalog', () =>
    invoke('search_songs_cmd', { query: state.query, page: state.nextPage, pageSize: kPageSize }));
  if (generation !== state.generation) return;
  state.loading = false;
  if (page === undefined) {
    els.count.textContent = '';
    return;
  }
  state.nextPage += 1;
  state.hasMore = Boolean(page.has_more);
  els.list.append(...(page.songs || []).map(resultRow));
  els.count.textContent = page.total_count === 0
    ? (state.query ? `No songs match “${state.query}”.` : 'The catalog is empty.')
    : songCount(page.total_count);
  els.more.hidden = !state.hasMore;
  if (state.hasMore && nearEnd()) await loadMore();
}

function nearEnd() {
  const r = els.results;
  return r.scrollHeight - r.scrollTop - r.clientHeight < 200;
}

async function queueSong(song) {
  const singerName = els.singerChoice.value;
  if (!singerName) {
    ctx.notify('Choose the singer first.', { kind: 'error' });
    return;
  }
  const args = { singerName, songFilepath: song.filepath, songTitle: song.title, songArtist: song.artist };
  if ((await ctx.attempt('Adding a song', () => invoke('add_song_request', args))) !== undefined) await refreshLine();
}

async function startTurn() {
  const turn = await ctx.attempt('Starting a turn', () => invoke('start_playing'));
  if (turn) ctx.notify(`Now singing: ${turn.singer_names.join(' & ')} — ${turn.song_title}`);
  await refreshLine();
}

async function stopTurn() {
  await ctx.attempt('Stopping playback', () => invoke('audio_stop'));
  await refreshLine();
}

// An empty catalog tells the host where songs come from.
async function showCatalogHint() {
  const count = await ctx.load('The catalog', () => invoke('get_song_count_cmd'));
  els.hint.replaceChildren();
  if (count !== 0) return;
  els.hint.append(h('p', { class: 'notice', id: 'empty-catalog' },
    'The catalog is empty. Choose the folder that holds your songs in ',
    h('button', { class: 'link', onclick: () => ctx.show('settings') }, 'Settings'),
    ' and they are added as the folder is scanned.'));
}

function layout() {
  els = {
    now: h('div', { id: 'now' }),
    line: h('div', { id: 'line' }),
    singerName: h('input', { id: 'singer-name', placeholder: 'Singer name', autocomplete: 'off', maxlength: 80 }),
    singerChoice: h('select', { id: 'singer-choice' }),
    query: h('input', { id: 'query', type: 'search', placeholder: 'Artist or title', autocomplete: 'off', maxlength: 2000 }),
    hint: h('div', { id: 'catalog-hint' }),
    count: h('p', { class: 'count', id: 'result-count' }),
    list: h('ul', { class: 'results', id: 'result-list' }),
    more: h('button', { id: 'more-results', hidden: true, onclick: () => loadMore() }, 'More songs'),
  };
  els.results = h('div', { class: 'results-scroll', id: 'results', onscroll: () => { if (state.hasMore && nearEnd()) loadMore(); } },
    els.list, els.more);
  return h('div', { class: 'columns' },
    h('section', { class: 'panel', id: 'line-panel' },
      h('h2', {}, 'The line'), els.now,
      h('div', { class: 'actions' },
        h('button', { id: 'start-turn', class: 'primary', onclick: startTurn }, 'Start next turn'),
        h('button', { id: 'stop-turn', onclick: stopTurn }, 'Stop')),
      els.line),
    h('section', { class: 'panel catalog', id: 'side-panel' },
      h('h2', {}, 'Singers'),
      h('form', { class: 'row', onsubmit: addSinger }, els.singerName, h('button', { type: 'submit' }, 'Add singer')),
      h('h2', {}, 'Catalog'),
      els.hint,
      h('form', { class: 'row', onsubmit: search }, els.query, h('button', { type: 'submit', id: 'search' }, 'Search')),
      h('label', { class: 'row' }, 'Songs go to ', els.singerChoice),
      els.count, els.results));
}

export async function mount(root, frame) {
  ctx = frame;
  root.replaceChildren(layout());
  for (const event of ['song-completed', 'session-reset', 'singer-request', 'remote-add-singer', 'remote-add-song']) {
    listen(event, () => refreshAll());
  }
  listen('playback-info', (info) => {
    els.now.dataset.state = info && info.state ? info.state : '';
  });
  listen('library-updated', () => showCatalogHint());
  await refreshAll();
  return { shown: showCatalogHint };
}
