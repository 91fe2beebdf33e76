// The line, live: every place with its singers, song and wait as the core computes them,
// the pause queue apart, the next singer marked. Places move by dragging or by
// Alt+Up / Alt+Down on a focused row; each singer's own queue opens under the row, with
// its songs moved, replaced or removed there. Removing asks first.
import { invoke } from '../../bridge.js';
import { formatWait, h, keyedRows, part, setData, setProp, setText } from '../../ui.js';
import { ask } from './ask.js';
import { playNow } from './turns.js';
import { change, store, upNext, watchLine } from './store.js';

let ctx;
let els;
const open = new Set();  // singer ids whose queue is shown
let replacing = null;    // { requestId, title, singer } while the host picks a new song
const replaceWatchers = new Set();

export function replaceTarget() {
  return replacing;
}

export function onReplaceChange(watcher) {
  replaceWatchers.add(watcher);
}

function setReplacing(value) {
  replacing = value;
  for (const watcher of replaceWatchers) watcher(replacing);
  draw();
}

function songText(slot) {
  if (slot.song_title) return slot.song_artist ? `${slot.song_title} — ${slot.song_artist}` : slot.song_title;
  return slot.song_label || 'no song yet';
}

const slotName = (slot) => slot.band_name || slot.names.join(' & ');

async function removeSinger(slot) {
  const name = slotName(slot);
  if (!await ask(`Remove ${name} from tonight's show?`, { yes: 'Remove', detail: 'Their queued songs go with them.' })) return;
  const said = await change(ctx, 'Removing a singer', () => invoke('delete_singer', { singerId: slot.singer_ids[0] }));
  if (said !== undefined) ctx.notify(said || `${name} is out of the show.`);
}

async function removeRequest(requestId, title, who) {
  if (!await ask(`Remove “${title}” from ${who}'s songs?`, { yes: 'Remove' })) return;
  const said = await change(ctx, 'Removing a song', () => invoke('delete_request', { requestId }));
  if (said !== undefined) ctx.notify(said || `“${title}” is out of ${who}'s songs.`);
}

function moveSlot(slot, toSlot) {
  const slots = store.view?.slots ?? [];
  if (toSlot < 0 || toSlot >= slots.length) return undefined;
  return change(ctx, 'Moving a singer', () => invoke('move_singer', { singerId: slot.singer_ids[0], toSlot }));
}

function togglePause(slot) {
  const name = slot.names[0];
  return change(ctx, slot.paused ? 'Unpausing a singer' : 'Pausing a singer',
    () => invoke(slot.paused ? 'unpause_singer' : 'pause_singer', { singerName: name }));
}

// The singer called next did not come: the line's no-show strike, asked first. Skipping
// them with "To the end" alone gives none.
async function didNotCome(slot) {
  const name = slotName(slot);
  if (!await ask(`${name} did not come?`, {
    yes: 'Did not come',
    detail: 'A first no-show marks them and sends them to the end of the line; a second takes them out of tonight\'s show.',
  })) return;
  const said = await change(ctx, 'Marking a no-show', () => invoke('mark_no_show', { singerId: slot.singer_ids[0] }));
  if (said !== undefined) ctx.notify(`${said}.`);
}

// The menu's buttons act on the place the row shows when pressed.
function menuItems(tr, slot, called) {
  const now = () => tr.lineSlot;
  const items = [];
  if (slot.kind === 'solo') {
    items.push(h('button', { class: 'menu-item queue-toggle', onclick: () => toggleQueue(now()) },
      open.has(slot.singer_ids[0]) ? 'Hide songs' : 'Songs…'));
    items.push(h('button', { class: 'menu-item pause-toggle', onclick: () => togglePause(now()) }, slot.paused ? 'Unpause' : 'Pause'));
    if (slot.flagged_no_show) {
      items.push(h('button', { class: 'menu-item', onclick: () => change(ctx, 'Clearing the no-show mark',
        () => invoke('clear_no_show_flag', { singerId: now().singer_ids[0] })) }, 'Clear no-show'));
    }
    if (!tr.inPause) items.push(h('button', { class: 'menu-item move-last', onclick: () => moveSlot(now(), (store.view?.slots.length ?? 1) - 1) }, 'To the end'));
    if (called) items.push(h('button', { class: 'menu-item no-show', onclick: () => didNotCome(now()) }, 'Did not come…'));
    items.push(h('button', { class: 'menu-item danger remove', onclick: () => removeSinger(now()) }, 'Remove singer…'));
  } else if (slot.request_id) {
    items.push(h('button', { class: 'menu-item danger remove', onclick: () => removeRequest(now().request_id, now().song_title || 'the song', slotName(now())) },
      'Remove group song…'));
  }
  return items;
}

const rowKey = (slot) => (slot.kind === 'solo' ? `solo:${slot.singer_ids[0]}` : `group:${slot.request_id ?? slot.singer_ids.join(',')}`);

// Places of the line from this one on wait for their buttons and menu (see holdFarActions).
let actionsFrom = Infinity;

function makeRow(inPause) {
  const tr = h('tr', { tabindex: inPause ? null : 0, draggable: inPause ? null : 'true' },
    h('td', { class: 'pos' }), h('td', { class: 'names' }), h('td', { class: 'song' }), h('td', { class: 'wait' }),
    h('td', { class: 'row-actions' }));
  tr.inPause = inPause;
  if (!inPause) dragAndKeys(tr);
  return tr;
}

function fillRow(tr, slot, index, nextId) {
  const inPause = tr.inPause;
  const next = !inPause && nextId !== null && slot.request_id === nextId;
  tr.lineSlot = slot;
  tr.lineIndex = index;
  setProp(tr, 'className', [slot.is_current ? 'current' : '', next ? 'next-up' : '', slot.paused ? 'paused' : ''].join(' ').trim());
  setData(tr, 'requestId', String(slot.request_id ?? ''));
  setData(tr, 'singerId', String(slot.singer_ids[0] ?? ''));
  const [pos, names, song, wait, actions] = tr.cells;
  setText(pos, inPause ? '' : String(index + 1));
  part(names, JSON.stringify([slotName(slot), slot.paused, slot.is_new, slot.flagged_no_show, next]), () => [slotName(slot),
    slot.paused ? h('span', { class: 'tag' }, 'paused') : null,
    slot.is_new ? h('span', { class: 'tag tag-new' }, 'new') : null,
    slot.flagged_no_show ? h('span', { class: 'tag' }, 'no-show') : null,
    next ? h('span', { class: 'tag tag-next' }, 'next') : null]);
  part(song, JSON.stringify([songText(slot), slot.waiting_on ?? []]), () => [songText(slot),
    slot.waiting_on?.length ? h('span', { class: 'muted waiting' }, ` waits for ${slot.waiting_on.join(', ')}`) : null]);
  setText(wait, slot.is_current ? 'singing' : inPause ? '' : formatWait(slot.wait_secs));
  if (!actions.firstChild) {
    if (!inPause && index >= actionsFrom) return;
    actions.append(h('span', { class: 'sing-now' }),
      h('details', { class: 'menu' }, h('summary', {}, '⋯'), h('div', { class: 'menu-list' })));
  }
  fillActions(tr, slot, next);
}

function fillActions(tr, slot, next) {
  const [singNow, menu] = tr.cells[4].children;
  const canSingNow = slot.kind === 'solo' && slot.request_id && !slot.is_current && !tr.inPause;
  part(singNow, String(Boolean(canSingNow)), () => (canSingNow
    ? [h('button', { class: 'link play-now', onclick: () => playNow(tr.lineSlot.request_id) }, 'Sing now')] : []));
  menu.querySelector('summary').setAttribute('aria-label', `More for ${slotName(slot)}`);
  part(menu.lastChild, JSON.stringify([slot.kind, Boolean(slot.request_id), slot.paused, slot.flagged_no_show, next,
    open.has(slot.singer_ids[0])]), () => menuItems(tr, slot, next));
}

let dragged = null;

function dragAndKeys(tr) {
  tr.addEventListener('dragstart', (event) => {
    dragged = { slot: tr.lineSlot, index: tr.lineIndex };
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData('text/plain', tr.lineSlot.singer_ids[0] ?? '');
  });
  tr.addEventListener('dragover', (event) => {
    if (!dragged) return;
    event.preventDefault();
    tr.classList.add('drop-here');
  });
  tr.addEventListener('dragleave', () => tr.classList.remove('drop-here'));
  tr.addEventListener('drop', (event) => {
    event.preventDefault();
    tr.classList.remove('drop-here');
    const from = dragged;
    dragged = null;
    if (from && from.index !== tr.lineIndex) moveSlot(from.slot, tr.lineIndex);
  });
  tr.addEventListener('dragend', () => { dragged = null; });
  tr.addEventListener('keydown', (event) => {
    if (event.target !== tr || !event.altKey || (event.key !== 'ArrowUp' && event.key !== 'ArrowDown')) return;
    event.preventDefault();
    const slot = tr.lineSlot;
    const to = tr.lineIndex + (event.key === 'ArrowUp' ? -1 : 1);
    moveSlot(slot, to)?.then(() => els.line.querySelector(`tr[data-singer-id="${slot.singer_ids[0]}"]`)?.focus());
  });
}

// ---- One singer's queue ----

function toggleQueue(slot) {
  const id = slot.singer_ids[0];
  if (open.has(id)) open.delete(id);
  else open.add(id);
  draw();
}

function makeQueueRow() {
  const cell = h('td', { colspan: 5, class: 'queue-cell' }, h('span', { class: 'muted' }, 'Reading the songs…'));
  const tr = h('tr', { class: 'queue-row' }, cell);
  tr.asked = 0;
  return tr;
}

// A singer's songs are read again at each redraw of the line; an older answer that comes
// in after a newer one is dropped.
async function fillQueueRow(tr, slot) {
  const id = slot.singer_ids[0];
  const who = slot.names[0];
  setData(tr, 'singerId', String(id));
  const mine = ++tr.asked;
  const entries = await ctx.load(`${who}'s songs`, () => invoke('get_singer_queue', { singerIds: [id] }));
  if (entries === undefined || mine !== tr.asked) return;
  const queued = entries.filter((e) => e.status === 'Queued' && e.singer_name === who);
  part(tr.firstChild, JSON.stringify(queued), () => [queued.length === 0
    ? h('span', { class: 'muted' }, 'No songs waiting.')
    : h('ol', { class: 'queue' }, queued.map((entry, at) => h('li', { dataset: { requestId: entry.request_id } },
      h('span', { class: 'title' }, entry.song_title || 'a song'), h('span', { class: 'artist' }, entry.song_artist),
      entry.is_group ? h('span', { class: 'tag' }, 'group') : null,
      h('span', { class: 'queue-actions' },
        h('button', { class: 'link queue-up', disabled: at === 0,
          onclick: () => swap(id, entry, queued[at - 1]) }, 'Earlier'),
        h('button', { class: 'link queue-down', disabled: at + 1 >= queued.length,
          onclick: () => swap(id, entry, queued[at + 1]) }, 'Later'),
        h('button', { class: 'link queue-replace',
          onclick: () => setReplacing({ requestId: entry.request_id, title: entry.song_title, singer: who }) }, 'Replace…'),
        h('button', { class: 'link danger queue-remove',
          onclick: () => removeRequest(entry.request_id, entry.song_title || 'the song', who) }, 'Remove…')))))]);
}

function swap(singerId, a, b) {
  if (!b) return undefined;
  return change(ctx, 'Reordering songs', () =>
    invoke('swap_queue_entries', { requestA: a.request_id, requestB: b.request_id, singerId }));
}

// ---- Drawing ----

// A table whose rows stay the same elements from one drawing to the next.
function lineTableOf(place, withHead) {
  if (!place.body) {
    place.body = h('tbody', {});
    place.table = h('table', { class: 'line' }, withHead
      ? h('thead', {}, h('tr', {}, h('th', {}, '#'), h('th', {}, 'Singer'), h('th', {}, 'Song'), h('th', {}, 'Wait'), h('th')))
      : null, place.body);
  }
  if (place.firstChild !== place.table || place.childNodes.length !== 1) place.replaceChildren(place.table);
  return place.body;
}

function drawRows(body, slots, inPause, nextId) {
  const items = [];
  for (const [index, slot] of slots.entries()) {
    items.push({ slot, index, queue: false });
    if (!inPause && slot.kind === 'solo' && open.has(slot.singer_ids[0])) items.push({ slot, index, queue: true });
  }
  keyedRows(body, items, (item) => (item.queue ? `queue:${item.slot.singer_ids[0]}` : rowKey(item.slot)),
    (item) => (item.queue ? makeQueueRow() : makeRow(inPause)),
    (tr, item) => (item.queue ? fillQueueRow(tr, item.slot) : fillRow(tr, item.slot, item.index, nextId)));
}

// The first drawing of a long line (a saved night of 200 singers, at start) gives the
// places past the first screenful their buttons and menu once that frame is out. They are
// a third of what the rows cost to lay out (some 25 ms of a 200-singer line's 85, before
// the window could first be drawn), and the first screenful's rows already make their
// column as wide as all rows do, so nothing in view moves when the rest come.
function holdFarActions(count) {
  // A row is taller than 20 px: the rows held back are below the window, whatever its size.
  const inView = Math.ceil(window.innerHeight / 20);
  if (count <= inView) return;
  actionsFrom = inView;
  const finish = () => {
    if (actionsFrom === Infinity) return;
    actionsFrom = Infinity;
    draw();
  };
  requestAnimationFrame(() => setTimeout(finish, 0));
  // A window that is not drawn (minimised) runs no frames.
  setTimeout(finish, 500);
}

function draw() {
  const view = store.view;
  if (!view) return;
  const slots = view.slots ?? [];
  if (slots.length === 0) {
    if (els.line.firstChild?.id !== 'line-empty') {
      els.line.replaceChildren(h('p', { class: 'notice', id: 'line-empty' }, 'Nobody is in the line yet. Add a singer, or a song for a new singer.'));
    }
  } else {
    const body = lineTableOf(els.line, true);
    if (!body.firstChild) holdFarActions(slots.length);
    drawRows(body, slots, false, upNext(view)?.request_id ?? null);
  }
  // Out of the line are the paused and those whose only songs are group songs that wait
  // for a partner's turn: the second are not paused, and are not shown as if they were.
  const aside = view.pause_queue ?? [];
  drawAside(els.pauseHead, els.pause, aside.filter((s) => s.paused));
  drawAside(els.waitHead, els.waiting, aside.filter((s) => !s.paused));
  setProp(els.replacing, 'hidden', !replacing);
  if (replacing) {
    part(els.replacing, JSON.stringify(replacing), () => [`Choose the song that replaces “${replacing.title}” for ${replacing.singer} in the catalog. `,
      h('button', { class: 'link', id: 'replace-cancel', onclick: () => setReplacing(null) }, 'Cancel')]);
  }
}

function drawAside(head, place, slots) {
  setProp(head, 'hidden', slots.length === 0);
  if (slots.length === 0) {
    if (place.firstChild) place.replaceChildren();
    return;
  }
  drawRows(lineTableOf(place, false), slots, true, null);
}

// Called by the catalog with the song the host picked while replacing.
export async function replaceWith(song, forceDuplicate = false) {
  const target = replacing;
  if (!target) return undefined;
  const said = await change(ctx, 'Replacing the song', () => invoke('replace_request_song', {
    oldRequestId: target.requestId, songFilepath: song.filepath, songTitle: song.title, songArtist: song.artist,
    forceDuplicate }));
  if (said !== undefined) {
    setReplacing(null);
    ctx.notify(said);
  }
  return said;
}

export function mountLine(frame) {
  ctx = frame;
  els = {
    line: h('div', { id: 'line' }),
    pauseHead: h('h3', { id: 'pause-queue-head', hidden: true }, 'Paused, waiting aside'),
    pause: h('div', { id: 'pause-queue' }),
    waitHead: h('h3', { id: 'group-wait-head', hidden: true }, 'Waiting for their group song'),
    waiting: h('div', { id: 'group-wait' }),
    replacing: h('p', { class: 'notice', id: 'replacing', hidden: true }),
  };
  watchLine(() => draw());
  return h('div', { class: 'line-area' }, els.replacing, els.line, els.waitHead, els.waiting, els.pauseHead, els.pause);
}
