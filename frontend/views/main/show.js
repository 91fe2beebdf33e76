// The show: the line and the turn, requests from phones, singers, and the catalog search
// with its pages.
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
  els.line.replaceChildren(lineTable(view, { onRemove: removeSinger, onPlayNow: playNow }));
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
  await Promise.all([refreshLine(), refreshSingers(), refreshRequests()]);
}

// Requests from phones wait here, each holding its singer's place, until the host adds
// the song to the line or declines it.
async function refreshRequests() {
  const list = await ctx.load('Requests from phones', () => invoke('get_persisted_pending_requests'));
  if (list === undefined) return;
  els.requests.replaceChildren(...list.map(requestRow));
  els.requestsHead.hidden = list.length === 0;
}

function requestNames(request) {
  const names = Array.isArray(request.singer_names) && request.singer_names.length
    ? request.singer_names : [request.singer_name];
  return [...new Set(names.filter((n) => typeof n === 'string' && n.trim()))];
}

function requestRow(request) {
  const found = Boolean(request.filepath);
  return h('li', { class: 'result phone-request', dataset: { key: request.key } },
    h('span', { class: 'names' }, request.band_name || requestNames(request).join(' & ')),
    h('span', { class: 'title' }, request.title), h('span', { class: 'artist' }, request.artist),
    h('button', { class: 'link place', disabled: !found, title: found ? '' : 'The song is not in the catalog',
      onclick: () => placeRequest(request) }, 'Add to line'),
    h('button', { class: 'link decline', onclick: () => declineRequest(request) }, 'Decline'));
}

async function placeRequest(request) {
  const names = requestNames(request);
  const song = { songFilepath: request.filepath, songTitle: request.title, songArtist: request.artist,
    rotationReservationId: request.key };
  let added;
  if (names.length > 1) {
    added = await ctx.attempt('Adding the request', () => invoke('add_group_song_request_by_names',
      { ...song, singerNames: names, bandName: request.band_name ?? null }));
  } else {
    // A singer new tonight joins the line first; the request keeps the place it was given.
    if (!state.singers.some((s) => s.name.toLowerCase() === names[0].toLowerCase())
        && await ctx.attempt('Adding a singer', () => invoke('add_singer', { name: names[0] })) === undefined) return;
    added = await ctx.attempt('Adding the request', () => invoke('add_song_request', { ...song, singerName: names[0] }));
  }
  if (added === undefined) return;
  ctx.notify(added);
  // Placed, the song holds the place itself: the reservation and the waiting record go.
  await ctx.load('Requests from phones', () => invoke('release_incoming_request', { token: request.key }));
  await refreshAll();
}

async function declineRequest(request) {
  await ctx.attempt('Declining the request', () => invoke('release_incoming_request', { token: request.key }));
  await refreshAll();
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

// A name typed in the new-singer field brings that singer in with the song, by the
// line's join policy; otherwise the song goes to the singer chosen in the list.
async function queueSong(song) {
  const newName = els.newSinger.value.trim();
  const singerName = newName || els.singerChoice.value;
  if (!singerName) {
    ctx.notify('Choose the singer first, or type a new singer\'s name.', { kind: 'error' });
    return;
  }
  const args = { singerName, songFilepath: song.filepath, songTitle: song.title, songArtist: song.artist };
  const command = newName ? 'add_late_arrival_song_request' : 'add_song_request';
  const added = await ctx.attempt('Adding a song', () => invoke(command, args));
  if (added === undefined) return;
  ctx.notify(added);
  if (newName) {
    els.newSinger.value = '';
    await refreshSingers();
    els.singerChoice.value = state.singers.some((s) => s.name === newName) ? newName : els.singerChoice.value;
  }
  await refreshLine();
}

function announceTurn(turn) {
  ctx.notify(`Now singing: ${turn.singer_names.join(' & ')} — ${turn.song_title}`);
}

async function playNow(slot) {
  const turn = await ctx.attempt('Singing now', () => invoke('play_request_now', { requestId: slot.request_id }));
  if (turn) announceTurn(turn);
  await refreshLine();
}

async function setDuplicatePolicy() {
  const [mode, minutes] = els.duplicates.value.split(':');
  const args = minutes ? { mode, minutes: Number(minutes) } : { mode };
  await ctx.attempt('The duplicate rule', () => invoke('set_duplicate_policy', args));
}

function skipNotice(payload) {
  const parts = [];
  for (const s of payload.skipped || []) parts.push(`${s.name} ${s.kind === 'removed' ? 'was removed (no-show)' : 'was skipped (no-show)'}`);
  if ((payload.sidelined || []).length) parts.push(`paused, moved aside: ${payload.sidelined.join(', ')}`);
  if (parts.length) ctx.notify(parts.join('; '));
}

async function startTurn() {
  const turn = await ctx.attempt('Starting a turn', () => invoke('start_playing'));
  if (turn) announceTurn(turn);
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
    requestsHead: h('h3', { hidden: true }, 'Requests from phones'),
    requests: h('ul', { id: 'phone-requests', class: 'results' }),
    singerName: h('input', { id: 'singer-name', placeholder: 'Singer name', autocomplete: 'off', maxlength: 80 }),
    singerChoice: h('select', { id: 'singer-choice' }),
    newSinger: h('input', { id: 'new-singer', placeholder: 'or a new singer', autocomplete: 'off', maxlength: 80 }),
    duplicates: h('select', { id: 'duplicate-policy', title: 'May a song sung tonight be asked for again?', onchange: () => setDuplicatePolicy() },
      h('option', { value: 'session' }, 'Each song once tonight'),
      h('option', { value: 'cooldown:60' }, 'Again after an hour'),
      h('option', { value: 'cooldown:120' }, 'Again after two hours'),
      h('option', { value: 'off' }, 'Songs may repeat')),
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
        h('button', { id: 'stop-turn', onclick: stopTurn }, 'Stop'),
        els.duplicates),
      els.line,
      els.requestsHead, els.requests),
    h('section', { class: 'panel catalog', id: 'side-panel' },
      h('h2', {}, 'Singers'),
      h('form', { class: 'row', onsubmit: addSinger }, els.singerName, h('button', { type: 'submit' }, 'Add singer')),
      h('h2', {}, 'Catalog'),
      els.hint,
      h('form', { class: 'row', onsubmit: search }, els.query, h('button', { type: 'submit', id: 'search' }, 'Search')),
      h('label', { class: 'row' }, 'Songs go to ', els.singerChoice, els.newSinger),
      els.count, els.results));
}

export async function mount(root, frame) {
  ctx = frame;
  root.replaceChildren(layout());
  for (const event of ['song-completed', 'session-reset', 'singer-request', 'singer-cancelled', 'remote-add-singer',
    'remote-add-song']) {
    listen(event, () => refreshAll());
  }
  listen('playback-info', (info) => {
    els.now.dataset.state = info && info.state ? info.state : '';
  });
  listen('library-updated', () => showCatalogHint());
  listen('queue-verify-notice', (notice) => ctx.notify(notice.message, { kind: 'error' }));
  listen('line-skip-events', (payload) => skipNotice(payload));
  await refreshAll();
  return { shown: showCatalogHint };
}
