// Small helpers shared by the views: element building, notices and the line table.
import { isNotAvailable } from './bridge.js';

// h('button', { class: 'primary', onclick }, 'Add') builds an element.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (key === 'class') el.className = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  return el;
}

// Writes a text only when it differs, and into the text that is there: a view redrawn
// many times a second must not swap the node under the host's pointer, as a press and a
// release on two different nodes make no click.
export function setText(el, text) {
  const only = el.childNodes.length === 1 ? el.firstChild : null;
  if (only?.nodeType === Node.TEXT_NODE) {
    if (only.data !== text) only.data = text;
  } else if (el.textContent !== text) {
    el.textContent = text;
  }
}

// Sets a property (or, with `dataset`, a data attribute) only when it differs: the views
// that follow the player's reports draw at every one, and an idle page writes nothing.
export function setProp(el, key, value) {
  if (el[key] !== value) el[key] = value;
}

export function setData(el, key, value) {
  if (el.dataset[key] !== value) el.dataset[key] = value;
}

// Builds an element's children again only when what they show changed (`signature`), so
// a view redrawn at every change of the show keeps the menu the host opened and the press
// that lands meanwhile.
export function part(el, signature, build) {
  if (el.signature === signature) return;
  el.signature = signature;
  el.replaceChildren(...build().filter((child) => child !== null && child !== undefined && child !== false));
}

// Draws a list's rows keeping each row's element while its key stays listed: a list read
// again (after an edit, an analysis, an event) must not swap the row under the host's
// pointer, as a press and a release on two different nodes make no click. `make(item)`
// builds a row once; `fill(row, item)` writes what it shows, for new and kept rows alike.
// A key listed twice (the same file twice in a playlist) keys its rows by their order.
export function keyedRows(parent, items, keyOf, make, fill) {
  const kept = new Map();
  for (const row of [...parent.children]) {
    if (row.rowKey === undefined) row.remove();
    else kept.set(row.rowKey, row);
  }
  const seen = new Map();
  const rows = items.map((item, index) => {
    const base = keyOf(item);
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    const key = `${base}\u0000${n}`;
    let row = kept.get(key);
    if (row) {
      kept.delete(key);
    } else {
      row = make(item);
      row.rowKey = key;
    }
    fill(row, item, index);
    return row;
  });
  for (const row of kept.values()) row.remove();
  // A row already in its place is not moved: moving takes it out of the page for a moment.
  rows.forEach((row, i) => { if (parent.children[i] !== row) parent.insertBefore(row, parent.children[i] ?? null); });
}

// The text to show for a failed call: plain words when the part is not built yet.
export function failureText(error, what) {
  if (isNotAvailable(error)) return `${what} is not available in this build.`;
  return error && error.message ? error.message : String(error);
}

export function notice(text, kind = 'info') {
  return h('p', { class: `notice notice-${kind}`, role: kind === 'error' ? 'alert' : 'status' }, text);
}

// "1 song", "2 songs".
export function songCount(n) {
  return n === 1 ? '1 song' : `${n} songs`;
}

export function formatWait(secs) {
  if (secs === null || secs === undefined) return '';
  if (secs < 60) return 'now';
  const minutes = Math.round(secs / 60);
  return `~${minutes} min`;
}

function slotSong(slot) {
  if (slot.song_title) return slot.song_artist ? `${slot.song_title} — ${slot.song_artist}` : slot.song_title;
  return slot.song_label || 'no song yet';
}

// One row per place of the line; `onRemove` adds a remove button for solo singers,
// `onPlayNow` a button that puts a waiting solo song on stage at once.
export function lineTable(view, { onRemove, onPlayNow } = {}) {
  const slots = view && Array.isArray(view.slots) ? view.slots : [];
  if (slots.length === 0) return notice('Nobody is in the line yet.');
  const rows = slots.map((slot, index) =>
    h('tr', { class: slot.is_current ? 'current' : '', dataset: { requestId: slot.request_id ?? '' } },
      h('td', { class: 'pos' }, String(index + 1)),
      h('td', { class: 'names' }, slot.band_name || slot.names.join(' & '),
        slot.paused ? h('span', { class: 'tag' }, 'paused') : null,
        slot.is_new ? h('span', { class: 'tag tag-new' }, 'new') : null),
      h('td', { class: 'song' }, slotSong(slot)),
      h('td', { class: 'wait' }, slot.is_current ? 'singing' : formatWait(slot.wait_secs)),
      h('td', { class: 'row-actions' },
        onPlayNow && slot.kind === 'solo' && slot.request_id && !slot.is_current
          ? h('button', { class: 'link play-now', onclick: () => onPlayNow(slot) }, 'Sing now')
          : null,
        onRemove && slot.kind === 'solo'
          ? h('button', { class: 'link', onclick: () => onRemove(slot) }, 'Remove')
          : null)));
  return h('table', { class: 'line' },
    h('thead', {}, h('tr', {}, h('th', {}, '#'), h('th', {}, 'Singer'), h('th', {}, 'Song'), h('th', {}, 'Wait'), h('th'))),
    h('tbody', {}, rows));
}

export function nowPlaying(view) {
  const turn = view && view.in_progress;
  if (!turn) return h('p', { class: 'now idle' }, 'No turn in progress.');
  return h('p', { class: 'now' },
    h('strong', {}, turn.singer_names.join(' & ')), ' — ',
    turn.song_artist ? `${turn.song_title} by ${turn.song_artist}` : turn.song_title);
}

// The small menus of rows and bars (`details.menu`) close as menus do: once one of their
// buttons is pressed, on a press anywhere else, and on Escape. Installed once by a view.
export function closeMenusAfterUse() {
  const closeAll = (keep = null) => {
    for (const menu of document.querySelectorAll('details.menu[open]')) if (menu !== keep) menu.open = false;
  };
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    const menu = target?.closest('details.menu') ?? null;
    if (menu && target.closest('.menu-list button')) closeAll();
    else closeAll(menu);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !document.querySelector('dialog[open]')) closeAll();
  });
  // A menu near the bottom of the window opens upwards, so that all of it is in view.
  document.addEventListener('toggle', (event) => {
    const menu = event.target;
    if (!(menu instanceof HTMLDetailsElement) || !menu.classList.contains('menu') || !menu.open) return;
    const list = menu.querySelector('.menu-list');
    if (!list) return;
    list.classList.remove('menu-up');
    const below = list.getBoundingClientRect();
    const above = menu.getBoundingClientRect().top;
    if (below.bottom > window.innerHeight && above - below.height > 0) list.classList.add('menu-up');
  }, true);
}
