// The singers' phone app: join with a stage name, find songs, request them, follow the
// line, see your own songs with their wait and cancel one, applaud. It speaks only the singer protocol
// over the server's "/singer" socket. "?kiosk=1" turns it into a shared venue tablet
// that asks who sings with every request; "lan_only=1" marks a page opened from the
// venue's own network (there is no outside service to fall back to).
import { connectSinger } from './link.js';

const kNameKey = 'tunevane_stage_name';
const kAskedKey = 'tunevane_asked_songs';
const kPageSize = 25;
const params = new URLSearchParams(location.search);
const kiosk = params.get('kiosk') === '1';
const lanOnly = params.get('lan_only') === '1';

const $ = (id) => document.getElementById(id);
const state = {
  name: kiosk ? 'Kiosk' : (localStorage.getItem(kNameKey) || ''),
  accepting: true,
  rotation: null,
  search: { id: '', query: '', page: 1 },
  searches: 0,
  requesters: new Set(),  // names this phone asked for, so their answers are shown here
  cancelling: new Map(),  // request id → song title, until the line no longer holds it
  // What this phone asked for and the host has not placed yet: {title, artist, singer,
  // refused, reason}. Kept across a reload, so a waiting request does not vanish.
  asked: loadAsked(),
  link: null,
};

function loadAsked() {
  try {
    const list = JSON.parse(localStorage.getItem(kAskedKey) || '[]');
    return Array.isArray(list) ? list.filter((a) => a && typeof a.title === 'string') : [];
  } catch {
    return [];
  }
}

function saveAsked() {
  localStorage.setItem(kAskedKey, JSON.stringify(state.asked));
}
// A cancel the host turned down leaves no answer: the button comes back after this long.
const kCancelPatienceMs = 10000;

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'class') node.className = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) if (child !== null && child !== undefined) node.append(child);
  return node;
}

const fold = (name) => String(name || '').trim().toLowerCase();
const isMyName = (name) => fold(name) !== '' && fold(name) === fold(state.name);
const isMe = (name) => fold(name) !== '' && (fold(name) === fold(state.name) || state.requesters.has(fold(name)));

function notify(text, kind = 'info') {
  const notice = $('notice');
  notice.textContent = text;
  notice.className = `notice notice-${kind}`;
  notice.hidden = !text;
}

function waitText(secs) {
  if (secs === null || secs === undefined) return '';
  if (secs < 60) return 'next';
  return `~${Math.round(secs / 60)} min`;
}

function setLink(linkState, text) {
  const badge = $('link-state');
  badge.dataset.state = linkState;
  badge.textContent = text;
  document.body.dataset.link = linkState;
}

// ---- what the phone shows ----

function showJoin(reason) {
  $('show').hidden = true;
  $('join').hidden = false;
  $('stage-name').value = state.name;
  if (reason) notify(reason, 'error');
  $('stage-name').focus();
}

function showShow() {
  $('join').hidden = true;
  $('show').hidden = false;
  $('me').textContent = kiosk ? 'Venue kiosk' : `Singing as ${state.name}`;
}

function renderClosed() {
  $('closed').hidden = state.accepting;
  for (const button of document.querySelectorAll('#results button.request')) button.disabled = !state.accepting;
}

const sameSong = (a, b) => fold(a.title) === fold(b.title) && fold(a.artist) === fold(b.artist);

// The show marks both the songs waiting in the line and those already sung tonight as
// taken; only the first are "in the line". The line itself is newer than the results, so
// a song placed since the search is in the line too.
function takenText(song) {
  const queued = (state.rotation?.singer_queues || [])
    .some((entry) => entry.status !== 'Playing' && sameSong({ title: entry.song_title, artist: entry.song_artist }, song));
  if (queued) return 'in the line';
  return song.is_taken ? 'sung tonight' : '';
}

function takenLabel(song) {
  const text = takenText(song);
  return text ? el('span', { class: 'taken' }, text) : null;
}

function songRow(song) {
  const request = el('button', { class: 'primary request', onclick: () => requestSong(song) }, 'Sing this');
  request.disabled = !state.accepting;
  const row = el('li', { 'data-song-id': String(song.id) },
    el('span', { class: 'what' }, el('span', { class: 'title' }, song.title), el('span', { class: 'artist' }, song.artist)),
    takenLabel(song),
    request);
  row.song = song;
  return row;
}

// The line moves on while the results stay on screen: their labels follow it.
function relabelResults() {
  for (const row of document.querySelectorAll('#results li[data-song-id]')) {
    if (!row.song) continue;
    row.querySelector('.taken')?.remove();
    const label = takenLabel(row.song);
    if (label) row.querySelector('.what').after(label);
  }
}

function renderResults(message) {
  const list = $('results');
  if (message.page <= 1) list.replaceChildren();
  list.append(...message.songs.map(songRow));
  if (list.children.length === 0) {
    const query = state.search.query;
    list.append(el('li', { class: 'empty' }, query ? `No songs match “${query}”.` : 'The songbook is empty.'));
  }
  $('more').hidden = !message.has_more;
}

function lineNames(slot) { return slot.band_name || slot.names.join(' & '); }

const holdsMe = (slot) => slot.names.some((name) => fold(name) === fold(state.name));

function renderLine() {
  const rotation = state.rotation || { line: [] };
  const line = rotation.line || [];
  $('line').replaceChildren(...line.map((slot, index) => el('li', { class: holdsMe(slot) ? 'me' : '' },
    el('span', { class: 'pos' }, String(index + 1)),
    el('span', { class: 'names' }, lineNames(slot), slot.paused ? el('span', { class: 'tag' }, 'paused') : null),
    el('span', { class: 'wait' }, index === 0 && rotation.is_playing ? 'singing' : waitText(slot.wait_secs)))));
  if (line.length === 0) $('line').append(el('li', { class: 'empty' }, 'Nobody is in the line yet.'));
}

// Where the singer stands: their place in the line, or resting in the pause queue.
function myPlace(rotation) {
  const line = rotation.line || [];
  const place = line.findIndex(holdsMe);
  if (place >= 0) return { place, slot: line[place], paused: line[place].paused };
  return (rotation.pause_queue || []).some(holdsMe) ? { place: -1, slot: null, paused: true } : null;
}

function renderTurn(where, onStage) {
  const turn = $('my-turn');
  turn.hidden = kiosk;
  if (onStage) turn.replaceChildren(el('strong', {}, 'You are on stage!'));
  else if (!where) turn.textContent = 'You are not in the line yet: pick a song.';
  else if (where.place < 0) turn.textContent = 'You are paused: your songs wait until you are back.';
  else {
    const wait = where.paused ? 'paused' : waitText(where.slot.wait_secs);
    const said = { '': '', paused: ' — paused', next: ' — up next' }[wait] ?? ` — about ${wait.slice(1)}`;
    turn.replaceChildren('You are ', el('strong', { id: 'my-place' }, `#${where.place + 1}`), ' in line', said);
  }
}

// The line's waits are per turn, so only the song of the singer's next turn has one.
function songWait(index, where, onStage) {
  if (!where) return '';
  if (where.paused) return 'Waits while you are paused';
  if (onStage || index > 0) return 'In a later turn';
  const wait = waitText(where.slot.wait_secs);
  if (wait === 'next') return 'Up next';
  return wait ? `Next turn, in about ${wait.slice(1)}` : 'Next turn';
}

function groupNote(entry) {
  if (!entry.is_group) return null;
  const waiting = entry.group_waiting_on || [];
  return el('div', { class: 'group' },
    el('span', { class: 'tag' }, entry.group_ready === false ? 'Group song, waiting on:' : 'Group song'),
    waiting.length ? el('ul', { class: 'waiting', 'aria-label': 'Waiting on' },
      ...waiting.map((text) => el('li', {}, text))) : null);
}

function mySongRow(entry, index, where, onStage) {
  const id = entry.request_id;
  const cancelling = state.cancelling.has(id);
  const cancel = el('button', { class: 'cancel', 'aria-label': `Cancel “${entry.song_title}”`,
    onclick: () => cancelRequest(entry) }, cancelling ? 'Cancelling…' : 'Cancel');
  // Not disabled: a disabled button drops the keyboard's focus while the cancel is under way.
  if (cancelling) cancel.setAttribute('aria-disabled', 'true');
  return el('li', { 'data-request-id': id },
    el('span', { class: 'pos', 'aria-hidden': 'true' }, String(index + 1)),
    el('div', { class: 'what' },
      el('span', { class: 'title' }, entry.song_title),
      entry.song_artist ? el('span', { class: 'artist' }, entry.song_artist) : null,
      el('span', { class: 'wait' }, songWait(index, where, onStage)),
      groupNote(entry)),
    cancel);
}

// Keyboard users keep their place: when the focused song leaves, focus goes to the
// song now in its place, or to the heading when none is left.
function keepFocus(render) {
  const row = document.activeElement?.closest?.('#my-songs li[data-request-id]');
  const index = row ? [...$('my-songs').children].indexOf(row) : -1;
  const id = row?.dataset.requestId;
  render();
  if (!row) return;
  const rows = [...$('my-songs').querySelectorAll('li[data-request-id]')];
  const next = rows.find((r) => r.dataset.requestId === id) || rows[Math.min(index, rows.length - 1)];
  (next?.querySelector('button') || $('my-songs-title')).focus();
}

// A request the line now holds is no longer waiting for the host.
function settleAsked(queues) {
  const before = state.asked.length;
  state.asked = state.asked.filter((asked) => asked.refused || !queues.some((entry) =>
    fold(entry.singer_name) === fold(asked.singer) && sameSong({ title: entry.song_title, artist: entry.song_artist }, asked)));
  if (state.asked.length !== before) saveAsked();
}

function askedRow(asked, index) {
  const forget = asked.refused
    ? el('button', { class: 'link forget', 'aria-label': `Clear “${asked.title}”`, onclick: () => {
      state.asked.splice(index, 1);
      saveAsked();
      renderMine();
    } }, 'OK')
    : null;
  return el('li', { class: `asked ${asked.refused ? 'refused' : 'waiting'}`, 'data-asked': asked.title },
    el('span', { class: 'pos', 'aria-hidden': 'true' }, '…'),
    el('div', { class: 'what' },
      el('span', { class: 'title' }, asked.title),
      asked.artist ? el('span', { class: 'artist' }, asked.artist) : null,
      el('span', { class: 'wait state' }, asked.refused ? `Turned down: ${asked.reason}` : 'Waiting for the host to place it')),
    forget);
}

function renderMine() {
  const rotation = state.rotation || {};
  const queues = rotation.singer_queues || [];
  settleAsked(queues);
  const mine = queues.filter((entry) => fold(entry.singer_name) === fold(state.name));
  const playing = mine.find((entry) => entry.status === 'Playing');
  const queued = mine.filter((entry) => entry.status !== 'Playing');
  for (const [id, title] of state.cancelling) {
    if (queued.some((entry) => entry.request_id === id)) continue;
    state.cancelling.delete(id);
    // A song that went on stage before the cancel arrived is told by "song_playing".
    if (playing?.request_id !== id) notify(`“${title}” is out of the line.`);
  }
  const where = myPlace(rotation);
  state.onStage = Boolean(playing);
  renderTurn(where, Boolean(playing));
  $('my-stage').hidden = !playing;
  $('my-stage').textContent = playing ? `Singing now: ${playing.song_title}` : '';
  const asked = kiosk ? [] : state.asked;
  keepFocus(() => {
    $('my-songs').replaceChildren(...queued.map((entry, index) => mySongRow(entry, index, where, Boolean(playing))),
      ...asked.map(askedRow));
    if (queued.length === 0 && asked.length === 0) {
      $('my-songs').append(el('li', { class: 'empty' }, 'No songs waiting. Pick one in Songs.'));
    }
  });
  const count = queued.length + asked.filter((a) => !a.refused).length;
  $('mine-count').hidden = count === 0;
  $('mine-count').textContent = String(count);
}

// The host's refusal names the singer, not the song: it answers the oldest request still
// waiting, unless its words name one of them.
function refuseAsked(singer, reason) {
  const waiting = state.asked.filter((a) => !a.refused && fold(a.singer) === fold(singer));
  if (waiting.length === 0) return;
  const named = waiting.find((a) => reason.includes(a.title)) || waiting[0];
  named.refused = true;
  named.reason = reason;
  saveAsked();
  renderMine();
}

// ---- what the phone sends ----

function search(page = 1) {
  state.searches += 1;
  state.search = { id: `search-${state.searches}`, query: $('query').value.trim(), page };
  state.link.send({ type: 'browse_library', query: state.search.query, page, page_size: kPageSize,
    request_id: state.search.id });
}

function requestSong(song) {
  let singer = state.name;
  if (kiosk) {
    singer = $('request-name').value.trim();
    if (!singer) return notify('Type who sings this song first.', 'error');
  }
  state.requesters.add(fold(singer));
  const sent = state.link.send({ type: 'submit_request', song_id: song.id, artist: song.artist, title: song.title,
    singer_name: singer, singer_count: 1, singer_names: [singer], band_name: null });
  if (!sent) return notify('Not connected to the show. Trying again…', 'error');
  notify(`Asked for “${song.title}” for ${singer}. The host places it in the line.`);
  if (!kiosk) {
    state.asked.push({ title: song.title, artist: song.artist, singer, refused: false, reason: '' });
    saveAsked();
    renderMine();
  }
  if (kiosk) $('request-name').value = '';
}

function cancelRequest(entry) {
  const id = entry.request_id;
  if (state.cancelling.has(id)) return;
  if (!state.link.send({ type: 'cancel_request', request_id: id, singer_name: state.name })) {
    return notify('Not connected to the show. Trying again…', 'error');
  }
  state.cancelling.set(id, entry.song_title);
  notify(`Cancelling “${entry.song_title}”…`);
  renderMine();
  setTimeout(() => {
    if (!state.cancelling.delete(id)) return;
    notify(`The host kept “${entry.song_title}” in the line.`, 'error');
    renderMine();
  }, kCancelPatienceMs);
}

function sendToHost() {
  const text = $('to-host-text').value.trim();
  if (!text) return;
  const message = state.replyTo
    ? { type: 'reply_to_host_message', singer_name: state.name, reply_to_id: state.replyTo, text }
    : { type: 'send_message_to_host', singer_name: state.name, text, kind: 'message', artist: null, title: null,
      tip_amount: null };
  if (!state.link.send(message)) return notify('Not connected to the show. Trying again…', 'error');
  $('to-host-text').value = '';
  state.replyTo = null;
  $('to-host-label').textContent = 'Message the host';
  notify('Sent to the host.');
}

// ---- what the server says ----

const handlers = {
  show_connected(m) {
    state.accepting = m.accepting_requests;
    showShow();
    renderClosed();
    search();
  },
  rotation_update(m) { state.rotation = m; renderLine(); renderMine(); relabelResults(); },
  requests_toggled(m) { state.accepting = m.accepting; renderClosed(); },
  library_results(m) { if (m.request_id === state.search.id) renderResults(m); },
  request_confirmed(m) { if (isMe(m.singer_name)) notify(`${m.singer_name}: your song is in the line.`); },
  request_rejected(m) {
    if (!isMe(m.singer_name) && m.singer_name !== '') return;
    notify(m.reason, 'error');
    refuseAsked(m.singer_name || state.name, m.reason);
  },
  removed_from_queue(m) { if (isMe(m.singer_name)) notify(m.reason || 'Your song was taken out of the line.', 'error'); },
  song_playing(m) { if (isMe(m.singer_name)) notify(`You're up: ${m.song_title}!`); },
  pause_expired(m) { if (isMe(m.singer_name)) notify('Your break is over: you are back in the line.'); },
  applause_count(m) { $('applaud').textContent = m.count ? `👏 Applaud (${m.count})` : '👏 Applaud'; },
  song_completed() {
    if (state.onStage) notify('Thanks for singing!');
    $('applaud').textContent = '👏 Applaud';
  },
  direct_message_from_host(m) {
    if (!isMe(m.singer_name)) return;
    notify(`From the host: ${m.text}`);
    // A message the host lets them answer turns the message form into the reply.
    state.replyTo = m.allow_reply ? m.message_id : null;
    $('to-host-label').textContent = state.replyTo ? 'Reply to the host' : 'Message the host';
  },
  tip_thank_you(m) { if (isMe(m.singer_name)) notify('The host says thank you for the tip!'); },
  rename_result(m) {
    if (fold(m.old_name) !== fold(state.name)) return;
    if (m.accepted) {
      state.name = m.new_name;
      localStorage.setItem(kNameKey, m.new_name);
      showShow();
      renderLine();
      renderMine();
    }
    else notify(m.reason, 'error');
  },
  // Only this phone's own name: a refusal of another singer must not end this one's show.
  name_taken(m) { if (isMyName(m.name)) forget(`“${m.name}” is already used by another phone. Pick another name.`); },
  connection_rejected(m) { if (isMyName(m.singer_name)) forget(m.reason); },
  show_ended(m) {
    state.link.stop();
    setLink('closed', 'Show ended');
    notify(m.reason || 'The show has ended.', 'error');
    for (const button of document.querySelectorAll('main button')) button.disabled = true;
  },
};

// A refused name is not tried again: the singer picks another one.
function forget(reason) {
  state.link.stop();
  setLink('closed', 'Not joined');
  if (!kiosk) {
    state.name = '';
    localStorage.removeItem(kNameKey);
  }
  showJoin(reason);
}

function join() {
  state.link?.stop();
  notify('');
  setLink('connecting', 'Connecting…');
  state.link = connectSinger({
    hello: () => ({ type: 'connect_to_show', name: state.name, device_id: deviceId(), account_id: null }),
    onMessage: (m) => handlers[m.type]?.(m),
    onState: (linkState) => setLink(linkState, linkState === 'open' ? 'Connected' : 'Reconnecting…'),
  });
}

function deviceId() {
  let id = localStorage.getItem('tunevane_device_id');
  if (!id) {
    // crypto.randomUUID needs a secure page; a LAN address over http is not one.
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
    id = `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
    localStorage.setItem('tunevane_device_id', id);
  }
  return id;
}

function wire() {
  $('join').addEventListener('submit', (event) => {
    event.preventDefault();
    const name = $('stage-name').value.trim();
    if (!name) return;
    state.name = name;
    localStorage.setItem(kNameKey, name);
    join();
  });
  $('search').addEventListener('submit', (event) => { event.preventDefault(); search(); });
  $('more').addEventListener('click', () => search(state.search.page + 1));
  $('to-host').addEventListener('submit', (event) => {
    event.preventDefault();
    sendToHost();
  });
  $('applaud').addEventListener('click', () => state.link.send({ type: 'send_applause' }));
  $('leave').addEventListener('click', () => { state.link.stop(); setLink('closed', 'Not joined'); showJoin(); });
  const tabs = [...document.querySelectorAll('.tabs button')];
  for (const tab of tabs) {
    tab.addEventListener('click', () => selectTab(tab));
    tab.addEventListener('keydown', (event) => {
      const shown = tabs.filter((t) => !t.hidden);
      const at = shown.indexOf(tab);
      const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: shown.length - 1 }[event.key];
      if (to === undefined) return;
      event.preventDefault();
      const next = shown[(to + shown.length) % shown.length];
      selectTab(next);
      next.focus();
    });
  }
}

// One tab stop for the tab row; the arrow keys move between the tabs.
function selectTab(tab) {
  for (const other of document.querySelectorAll('.tabs button')) {
    const selected = other === tab;
    other.setAttribute('aria-selected', String(selected));
    other.tabIndex = selected ? 0 : -1;
    $(`view-${other.dataset.view}`).hidden = !selected;
  }
}

function start() {
  document.body.dataset.kiosk = String(kiosk);
  document.body.dataset.lanOnly = String(lanOnly);
  $('kiosk-name').hidden = !kiosk;
  // A shared tablet has no songs of its own: each request names who sings.
  $('tab-mine').hidden = kiosk;
  $('to-host').hidden = kiosk;
  $('applaud').hidden = kiosk;
  $('leave').hidden = kiosk;
  wire();
  renderLine();
  renderMine();
  if (state.name) join();
  else {
    setLink('closed', 'Not joined');
    showJoin();
  }
  document.body.dataset.ready = 'true';
}

start();
