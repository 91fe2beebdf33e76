// The line, live: every place with its singers, song and wait as the core computes them,
// the pause queue apart, the next singer marked. Places move by dragging or by
// Alt+Up / Alt+Down on a focused row; each singer's own queue opens under the row, with
// its songs moved, replaced or removed there. Removing asks first.
import { invoke } from '../../bridge.js';
import { h, formatWait } from '../../ui.js';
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

function menu(slot, index, called) {
  const items = [];
  if (slot.kind === 'solo') {
    items.push(h('button', { class: 'menu-item queue-toggle', onclick: () => toggleQueue(slot) },
      open.has(slot.singer_ids[0]) ? 'Hide songs' : 'Songs…'));
    items.push(h('button', { class: 'menu-item pause-toggle', onclick: () => togglePause(slot) }, slot.paused ? 'Unpause' : 'Pause'));
    if (slot.flagged_no_show) {
      items.push(h('button', { class: 'menu-item', onclick: () => change(ctx, 'Clearing the no-show mark',
        () => invoke('clear_no_show_flag', { singerId: slot.singer_ids[0] })) }, 'Clear no-show'));
    }
    if (index >= 0) items.push(h('button', { class: 'menu-item move-last', onclick: () => moveSlot(slot, (store.view?.slots.length ?? 1) - 1) }, 'To the end'));
    if (called) items.push(h('button', { class: 'menu-item no-show', onclick: () => didNotCome(slot) }, 'Did not come…'));
    items.push(h('button', { class: 'menu-item danger remove', onclick: () => removeSinger(slot) }, 'Remove singer…'));
  } else if (slot.request_id) {
    items.push(h('button', { class: 'menu-item danger remove', onclick: () => removeRequest(slot.request_id, slot.song_title || 'the song', slotName(slot)) },
      'Remove group song…'));
  }
  return h('details', { class: 'menu' }, h('summary', { 'aria-label': `More for ${slotName(slot)}` }, '⋯'),
    h('div', { class: 'menu-list' }, items));
}

function row(slot, index, inPause, nextId) {
  const next = !inPause && nextId !== null && slot.request_id === nextId;
  const tr = h('tr', {
    class: [slot.is_current ? 'current' : '', next ? 'next-up' : '', slot.paused ? 'paused' : ''].join(' ').trim(),
    dataset: { requestId: slot.request_id ?? '', singerId: slot.singer_ids[0] ?? '' },
    tabindex: inPause ? null : 0, draggable: inPause ? null : 'true',
  },
  h('td', { class: 'pos' }, inPause ? '' : String(index + 1)),
  h('td', { class: 'names' }, slotName(slot),
    slot.paused ? h('span', { class: 'tag' }, 'paused') : null,
    slot.is_new ? h('span', { class: 'tag tag-new' }, 'new') : null,
    slot.flagged_no_show ? h('span', { class: 'tag' }, 'no-show') : null,
    next ? h('span', { class: 'tag tag-next' }, 'next') : null),
  h('td', { class: 'song' }, songText(slot),
    slot.waiting_on?.length ? h('span', { class: 'muted waiting' }, ` waits for ${slot.waiting_on.join(', ')}`) : null),
  h('td', { class: 'wait' }, slot.is_current ? 'singing' : inPause ? '' : formatWait(slot.wait_secs)),
  h('td', { class: 'row-actions' },
    slot.kind === 'solo' && slot.request_id && !slot.is_current && !inPause
      ? h('button', { class: 'link play-now', onclick: () => playNow(slot.request_id) }, 'Sing now')
      : null,
    menu(slot, inPause ? -1 : index, next)));
  if (!inPause) dragAndKeys(tr, slot, index);
  return tr;
}

let dragged = null;

function dragAndKeys(tr, slot, index) {
  tr.addEventListener('dragstart', (event) => {
    dragged = { slot, index };
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData('text/plain', slot.singer_ids[0] ?? '');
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
    if (from && from.index !== index) moveSlot(from.slot, index);
  });
  tr.addEventListener('dragend', () => { dragged = null; });
  tr.addEventListener('keydown', (event) => {
    if (event.target !== tr || !event.altKey || (event.key !== 'ArrowUp' && event.key !== 'ArrowDown')) return;
    event.preventDefault();
    const to = index + (event.key === 'ArrowUp' ? -1 : 1);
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

async function queueRow(slot) {
  const id = slot.singer_ids[0];
  const who = slot.names[0];
  const cell = h('td', { colspan: 5, class: 'queue-cell' }, h('span', { class: 'muted' }, 'Reading the songs…'));
  const tr = h('tr', { class: 'queue-row', dataset: { singerId: id } }, cell);
  const entries = await ctx.load(`${who}'s songs`, () => invoke('get_singer_queue', { singerIds: [id] }));
  if (entries === undefined) return tr;
  const queued = entries.filter((e) => e.status === 'Queued' && e.singer_name === who);
  cell.replaceChildren(queued.length === 0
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
          onclick: () => removeRequest(entry.request_id, entry.song_title || 'the song', who) }, 'Remove…'))))));
  return tr;
}

function swap(singerId, a, b) {
  if (!b) return undefined;
  return change(ctx, 'Reordering songs', () =>
    invoke('swap_queue_entries', { requestA: a.request_id, requestB: b.request_id, singerId }));
}

// ---- Drawing ----

let drawing = 0;

async function draw() {
  const view = store.view;
  if (!view) return;
  const generation = ++drawing;
  const slots = view.slots ?? [];
  const rows = [];
  const nextId = upNext(view)?.request_id ?? null;
  for (const [index, slot] of slots.entries()) {
    rows.push(row(slot, index, false, nextId));
    if (slot.kind === 'solo' && open.has(slot.singer_ids[0])) rows.push(queueRow(slot));
  }
  const built = await Promise.all(rows);
  if (generation !== drawing) return;
  els.line.replaceChildren(slots.length === 0
    ? h('p', { class: 'notice', id: 'line-empty' }, 'Nobody is in the line yet. Add a singer, or a song for a new singer.')
    : h('table', { class: 'line' },
      h('thead', {}, h('tr', {}, h('th', {}, '#'), h('th', {}, 'Singer'), h('th', {}, 'Song'), h('th', {}, 'Wait'), h('th'))),
      h('tbody', {}, built)));
  // Out of the line are the paused and those whose only songs are group songs that wait
  // for a partner's turn: the second are not paused, and are not shown as if they were.
  const aside = view.pause_queue ?? [];
  drawAside(els.pauseHead, els.pause, aside.filter((s) => s.paused));
  drawAside(els.waitHead, els.waiting, aside.filter((s) => !s.paused));
  els.replacing.hidden = !replacing;
  if (replacing) {
    els.replacing.replaceChildren(`Choose the song that replaces “${replacing.title}” for ${replacing.singer} in the catalog. `,
      h('button', { class: 'link', id: 'replace-cancel', onclick: () => setReplacing(null) }, 'Cancel'));
  }
}

function drawAside(head, place, slots) {
  head.hidden = slots.length === 0;
  place.replaceChildren(...(slots.length ? [h('table', { class: 'line' }, h('tbody', {}, slots.map((s, i) => row(s, i, true, null))))] : []));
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
