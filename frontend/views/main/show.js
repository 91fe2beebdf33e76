// The Show screen, the console a host runs the night from: the song on stage with the
// player's controls, the live line, requests and claims from phones, the rules of the
// night, and the catalog search with its pages, where songs go to one singer or a group.
import { invoke, listen } from '../../bridge.js';
import { h, keyedRows, part, setData, setProp, songCount } from '../../ui.js';
import { mountBreakControls } from './break_controls.js';
import { mountLine, onReplaceChange, replaceTarget, replaceWith } from './line.js';
import { mountNowPlaying } from './now_playing.js';
import { mountRules } from './show_rules.js';
import { refreshLine, startStore, store, watchLine } from './store.js';
import { countdownBar, startTurns } from './turns.js';

const kPageSize = 50;
const state = { singers: [], query: '', nextPage: 1, hasMore: false, loading: false, generation: 0 };
let els;
let ctx;

// The lead singer of a song, and the singers chosen to sing it with them.
function refreshSingers() {
  state.singers = store.singers;
  const keep = els.singerChoice.value;
  const names = state.singers.map((s) => s.name);
  part(els.singerChoice, JSON.stringify(names), () => [h('option', { value: '' }, 'Choose a singer…'),
    ...names.map((name) => h('option', { value: name }, name))]);
  if (names.includes(keep)) setProp(els.singerChoice, 'value', keep);
  const chosen = new Set([...els.duetWith.querySelectorAll('input:checked')].map((i) => i.value));
  const others = names.filter((name) => name !== els.singerChoice.value);
  part(els.duetWith, JSON.stringify(others), () => others.map((name) =>
    h('label', { class: 'chip' }, h('input', { type: 'checkbox', value: name, checked: chosen.has(name) }), name)));
  setProp(els.duetRow, 'hidden', state.singers.length < 2);
}

async function refreshAll() {
  await Promise.all([refreshLine(), refreshRequests()]);
}

// Requests from phones wait here, each holding its singer's place, until the host adds
// the song to the line or declines it.
async function refreshRequests() {
  const list = await ctx.load('Requests from phones', () => invoke('get_persisted_pending_requests'));
  if (list === undefined) return;
  // A request keeps its row while it waits: phones' requests come in bursts, and the host's
  // press on one must not be lost to the next.
  keyedRows(els.requests, list, (request) => request.key, () => h('li', { class: 'result phone-request' }),
    (row, request) => part(row, JSON.stringify(request), () => requestRow(row, request)));
  setProp(els.requestsHead, 'hidden', list.length === 0);
}

function requestNames(request) {
  const names = Array.isArray(request.singer_names) && request.singer_names.length
    ? request.singer_names : [request.singer_name];
  return [...new Set(names.filter((n) => typeof n === 'string' && n.trim()))];
}

function requestRow(row, request) {
  const found = Boolean(request.filepath);
  setData(row, 'key', String(request.key));
  return [
    h('span', { class: 'names' }, request.band_name || requestNames(request).join(' & ')),
    h('span', { class: 'title' }, request.title), h('span', { class: 'artist' }, request.artist),
    h('button', { class: 'link place', disabled: !found, title: found ? '' : 'The song is not in the catalog',
      onclick: () => placeRequest(request) }, 'Add to line'),
    h('button', { class: 'link decline', onclick: () => declineRequest(request) }, 'Decline')];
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
  // The answer is the new singer's id, which means nothing to the host.
  ctx.notify(`${name} is in the show: choose a song for them in the catalog.`);
  await refreshLine();
}

// The disc id ("SC8125-03") and the brand tell two versions of one song apart, with the
// file's kind ("MP3G", an MP3 without graphics, or a file the scan found broken).
function discId(song) {
  const disc = [song.manufacturer_code, song.disk_number].filter(Boolean).join('');
  return disc && song.track_number ? `${disc}-${song.track_number}` : disc;
}

function fileKind(song) {
  if (song.file_problem) return 'broken file';
  if (song.format === 'mp3') return 'MP3, no graphics';
  return song.format ? song.format.toUpperCase() : '';
}

function versionLabel(song) {
  return [discId(song), fileKind(song)].filter(Boolean).join(' · ');
}

const songButton = () => (replaceTarget() ? 'Replace with this' : 'Add to singer');

function resultRow(song) {
  return h('li', { class: 'result', dataset: { songId: song.id } },
    h('span', { class: 'title' }, song.title), h('span', { class: 'artist' }, song.artist),
    h('span', { class: song.file_problem ? 'version disc broken' : 'version disc',
      title: song.file_problem ? `${song.filename}: ${song.file_problem}` : song.filename || '' }, versionLabel(song)),
    // Queued, a broken file would only be moved to the quarantine.
    h('button', { class: 'queue-song', onclick: () => queueSong(song), disabled: Boolean(song.file_problem),
      title: song.file_problem ? `This file will not play: ${song.file_problem}` : '' }, songButton()));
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

// A duplicate refused by the night's rule can still go in when the host says so.
async function addWithDuplicateOffer(what, command, args) {
  let refusal = null;
  const added = await ctx.attempt(what, () => invoke(command, args).catch((error) => {
    refusal = error;
    throw error;
  }));
  if (added !== undefined) return added;
  if (refusal && /\(duplicate policy\)$/.test(refusal.message ?? '')) {
    ctx.notify(`${what}: ${refusal.message}`, { kind: 'error', actions: [{ id: 'force-duplicate', label: 'Add it anyway',
      run: async () => {
        const forced = await ctx.attempt(what, () => invoke(command, { ...args, forceDuplicate: true }));
        if (forced !== undefined) ctx.notify(forced);
        await refreshLine();
      } }] });
  }
  return undefined;
}

// A name typed in the new-singer field brings that singer in with the song, by the
// line's join policy; otherwise the song goes to the singer chosen in the list, and to
// the singers ticked beside it as a group song.
async function queueSong(song) {
  if (replaceTarget()) {
    await replaceWith(song);
    return;
  }
  const newName = els.newSinger.value.trim();
  const singerName = newName || els.singerChoice.value;
  if (!singerName) {
    ctx.notify('Choose the singer first, or type a new singer\'s name.', { kind: 'error' });
    return;
  }
  const song_ = { songFilepath: song.filepath, songTitle: song.title, songArtist: song.artist };
  const partners = newName ? [] : [...els.duetWith.querySelectorAll('input:checked')].map((i) => i.value);
  let added;
  if (partners.length) {
    added = await addWithDuplicateOffer('Adding a group song', 'add_group_song_request_by_names',
      { ...song_, singerNames: [singerName, ...partners] });
  } else {
    const command = newName ? 'add_late_arrival_song_request' : 'add_song_request';
    const firstOfTheNight = newName && state.singers.length === 0;
    added = await addWithDuplicateOffer('Adding a song', command, { ...song_, singerName });
    // Whoever comes first to an empty show is not late: the core's words say where the
    // singer went, not when.
    if (firstOfTheNight && typeof added === 'string') added = added.replace(/^Added late arrival: /, 'Added: ');
  }
  if (added === undefined) return;
  ctx.notify(added);
  if (partners.length) for (const box of els.duetWith.querySelectorAll('input:checked')) box.checked = false;
  if (newName) els.newSinger.value = '';
  await refreshLine();
  if (newName && state.singers.some((s) => s.name === newName)) {
    els.singerChoice.value = newName;
    refreshSingers();
  }
}

function skipNotice(payload) {
  const parts = [];
  for (const s of payload.skipped || []) parts.push(`${s.name} ${s.kind === 'removed' ? 'was removed (no-show)' : 'was skipped (no-show)'}`);
  if ((payload.sidelined || []).length) parts.push(`paused, moved aside: ${payload.sidelined.join(', ')}`);
  if (parts.length) ctx.notify(parts.join('; '));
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

// Name claims from phones: a phone asks to be the singer of a name already in the show.
function claimRow(claim) {
  const settle = async (command, what) => {
    const done = await ctx.attempt(what, () => invoke(command, { accountId: claim.account_id, targetName: claim.target_name }));
    if (done === undefined) return;
    claims.delete(claim.account_id);
    drawClaims();
    await refreshLine();
  };
  return h('li', { class: 'result claim', dataset: { account: claim.account_id } },
    h('span', { class: 'title' }, `${claim.account_name || 'A phone'} says they are ${claim.target_name}`),
    h('button', { class: 'link approve', onclick: () => settle('approve_claim', 'Approving the claim') }, 'Approve'),
    h('button', { class: 'link deny', onclick: () => settle('deny_claim', 'Denying the claim') }, 'Deny'));
}

const claims = new Map();

function drawClaims() {
  els.claims.replaceChildren(...[...claims.values()].map(claimRow));
  els.claimsHead.hidden = claims.size === 0;
}

// What the core tells of the night goes to the notices, with what can be done about it.
function followShowNotices() {
  listen('claim-request', (claim) => {
    if (!claim || !claim.account_id) return;
    claims.set(claim.account_id, claim);
    drawClaims();
  });
  listen('singers-pause-expired', (names) => {
    if (Array.isArray(names) && names.length) ctx.notify(`The pause ran out for ${names.join(', ')}: back in the line when unpaused.`);
  });
  listen('singer-departure-alert', (alert) => {
    if (!alert || !alert.singer_id) return;
    ctx.notify(`${alert.name}'s phone has been away from the show for a long while.`, { key: 'departure', actions: [
      { id: 'departure-dismiss', label: 'Still here', run: async () => {
        await ctx.attempt('The departure note', () => invoke('dismiss_departure_alert', { singerId: alert.singer_id }));
        ctx.clear('departure');
      } },
    ] });
  });
  listen('gig-blocklist-notice', (notice_) => ctx.notify(notice_?.message ?? 'The gig\'s blocked songs were read again.'));
  listen('group-invites-sent', (sent) => {
    const members = Array.isArray(sent?.members) ? sent.members.join(', ') : '';
    ctx.notify(`${sent?.requester ?? 'A singer'} invited ${members} to sing along; the song waits for them.`);
  });
  listen('applause-count', (count) => {
    els.applause.textContent = Number(count) > 0 ? `Applause: ${count}` : '';
  });
}

function layout() {
  els = {
    requestsHead: h('h3', { hidden: true }, 'Requests from phones'),
    requests: h('ul', { id: 'phone-requests', class: 'results' }),
    claimsHead: h('h3', { hidden: true }, 'Name claims from phones'),
    claims: h('ul', { id: 'claims', class: 'results' }),
    applause: h('span', { id: 'applause', class: 'muted' }),
    singerName: h('input', { id: 'singer-name', placeholder: 'Singer name', autocomplete: 'off', maxlength: 80 }),
    singerChoice: h('select', { id: 'singer-choice', onchange: () => refreshSingers() }),
    duetWith: h('span', { id: 'duet-with', class: 'chips' }),
    newSinger: h('input', { id: 'new-singer', placeholder: 'or a new singer', autocomplete: 'off', maxlength: 80 }),
    query: h('input', { id: 'query', type: 'search', placeholder: 'Artist or title', autocomplete: 'off', maxlength: 2000 }),
    hint: h('div', { id: 'catalog-hint' }),
    count: h('p', { class: 'count', id: 'result-count' }),
    list: h('ul', { class: 'results', id: 'result-list' }),
    more: h('button', { id: 'more-results', hidden: true, onclick: () => loadMore() }, 'More songs'),
  };
  els.duetRow = h('div', { class: 'row duet', hidden: true }, h('span', { class: 'muted' }, 'Sung with '), els.duetWith);
  els.results = h('div', { class: 'results-scroll', id: 'results', onscroll: () => { if (state.hasMore && nearEnd()) loadMore(); } },
    els.list, els.more);
  return h('div', { class: 'columns show-columns' },
    h('div', { class: 'show-main' },
      mountNowPlaying(ctx),
      countdownBar(),
      mountBreakControls(ctx),
      h('section', { class: 'panel', id: 'line-panel' },
        h('div', { class: 'panel-head' }, h('h2', {}, 'The line'), els.applause),
        mountLine(ctx),
        els.requestsHead, els.requests,
        els.claimsHead, els.claims),
      mountRules(ctx)),
    h('section', { class: 'panel catalog', id: 'side-panel' },
      h('h2', {}, 'Singers'),
      h('form', { class: 'row', onsubmit: addSinger }, els.singerName, h('button', { type: 'submit', id: 'add-singer' }, 'Add singer')),
      h('h2', {}, 'Catalog'),
      els.hint,
      h('form', { class: 'row', onsubmit: search }, els.query, h('button', { type: 'submit', id: 'search' }, 'Search')),
      h('label', { class: 'row' }, 'Songs go to ', els.singerChoice, els.newSinger),
      els.duetRow,
      els.count, els.results));
}

export async function mount(root, frame) {
  ctx = frame;
  startTurns(ctx);
  root.replaceChildren(layout());
  watchLine(() => refreshSingers());
  onReplaceChange(() => { for (const b of els.list.querySelectorAll('button.queue-song')) b.textContent = songButton(); });
  for (const event of ['session-reset', 'singer-request', 'singer-cancelled', 'remote-add-song']) {
    listen(event, () => refreshRequests());
  }
  listen('library-updated', () => showCatalogHint());
  listen('queue-verify-notice', (notice_) => ctx.notify(notice_.message, { kind: 'error' }));
  listen('line-skip-events', (payload) => skipNotice(payload));
  followShowNotices();
  await Promise.all([startStore(ctx), refreshRequests()]);
  return { shown: showCatalogHint };
}
