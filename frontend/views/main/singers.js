// Singers: the people in tonight's show rather than their songs. The host adds, renames,
// merges, pauses and unpauses, bans and removes singers, moves a singer's place in the
// line and a song within a singer's queue, calls extra singers up to the song on stage
// and reads what one singer has done tonight. One row per singer, the name first and the
// actions in a menu; banning and removing ask first. The line is the store's, so a move
// here shows on the Show screen at once.
import { invoke } from '../../bridge.js';
import { h, keyedRows, part, setData } from '../../ui.js';
import { ask } from './ask.js';
import { readLine, refreshLine, store, watchLine } from './store.js';

let ctx;
let els;
const state = { singers: [], slots: [], chosen: null };

// The slot index of the line that holds the singer; -1 off the line.
function slotOf(id) {
  return state.slots.findIndex((slot) => (slot.singer_ids ?? []).includes(id));
}

// The rows are drawn while the panel is in front, and at once when it comes there: a
// hidden panel would hold some 4 MiB of rows for a night of 200 singers for nothing.
let stale = false;

function follow() {
  state.singers = store.singers;
  state.slots = store.view?.slots ?? [];
  stale = Boolean(els.list.closest('[hidden]'));
  if (stale) return;
  renderSingers();
  refreshHistory();
}

async function refresh() {
  await refreshLine();
  await refreshBans();
}

async function act(what, work) {
  const done = await ctx.attempt(what, work);
  await refreshLine();
  return done;
}

// What a singer's row holds; the row itself stays from one drawing to the next.
function singerRow(row, singer) {
  const rename = h('input', { class: 'rename-name', type: 'text', value: singer.name, maxlength: 200,
    'aria-label': `New name for ${singer.name}` });
  const prompt = h('option', { value: '' }, 'Merge into…');
  const merge = h('select', { class: 'merge-into', 'aria-label': `Merge ${singer.name} into` }, prompt);
  // The others are listed when the menu opens: a list in every row costs the square of
  // the show, 40,000 options for a night of 200 singers, drawn again on every change.
  const listOthers = (event) => {
    if (!event.target.open) return;
    merge.replaceChildren(prompt,
      ...state.singers.filter((s) => s.id !== singer.id).map((s) => h('option', { value: s.id }, s.name)));
  };
  const slot = slotOf(singer.id);
  setData(row, 'id', String(singer.id));
  return [
    h('span', { class: 'title' }, singer.name), singer.is_paused ? h('span', { class: 'tag' }, 'paused') : null,
    h('span', { class: 'artist' }, slot >= 0 ? `#${slot + 1} in line` : 'not in line'),
    h('span', { class: 'row-actions' },
      h('button', { class: 'link move-up', disabled: slot <= 0, 'aria-label': `Move ${singer.name} up`,
        onclick: () => moveSinger(singer, slot - 1) }, 'Up'),
      h('button', { class: 'link move-down', disabled: slot < 0 || slot + 1 >= state.slots.length,
        'aria-label': `Move ${singer.name} down`, onclick: () => moveSinger(singer, slot + 1) }, 'Down'),
      h('button', { class: 'link history', onclick: () => chooseSinger(singer.id) }, 'Songs'),
      h('details', { class: 'menu', ontoggle: listOthers }, h('summary', { 'aria-label': `More for ${singer.name}` }, '⋯'),
        h('div', { class: 'menu-list' },
          h('form', { class: 'row', onsubmit: (e) => { e.preventDefault(); renameSinger(singer, rename.value); } },
            rename, h('button', { type: 'submit', class: 'rename' }, 'Rename')),
          h('button', { class: 'menu-item pause-toggle', onclick: () => togglePause(singer) }, singer.is_paused ? 'Unpause' : 'Pause'),
          h('div', { class: 'row' }, merge, h('button', { class: 'merge', onclick: () => mergeSinger(merge.value, singer) }, 'Merge')),
          h('button', { class: 'menu-item danger ban', onclick: () => banName(singer.name) }, 'Ban…'),
          h('button', { class: 'menu-item danger remove', onclick: () => removeSinger(singer) }, 'Remove…'))))];
}

// A redraw keeps the menu the host has open, and leaves a rename being typed alone.
function renderSingers() {
  const typing = els.list.contains(document.activeElement) && document.activeElement.matches('input, select');
  if (typing) return;
  if (state.singers.length === 0) {
    els.list.replaceChildren(h('li', { class: 'muted' }, 'Nobody is in the show yet.'));
    return;
  }
  // A row is built again only when what it shows changed, and keeps its menu open then.
  keyedRows(els.list, state.singers, (singer) => singer.id, () => h('li', { class: 'result singer' }), (row, singer) => {
    const open = row.querySelector('details')?.open;
    part(row, JSON.stringify([singer, slotOf(singer.id), state.slots.length]), () => singerRow(row, singer));
    if (open) row.querySelector('details').open = true;
  });
}

async function addSinger(event) {
  event.preventDefault();
  const name = els.addName.value;
  const id = await act('Adding a singer', () => invoke('add_singer', { name }));
  if (id !== undefined) {
    els.addName.value = '';
    ctx.notify(`${name.trim()} is in the show.`);
  }
}

function renameSinger(singer, newName) {
  return act('Renaming a singer', () => invoke('rename_singer', { singerId: singer.id, newName }));
}

function moveSinger(singer, toSlot) {
  return act('Moving a singer', () => invoke('move_singer', { singerId: singer.id, toSlot }));
}

function togglePause(singer) {
  const command = singer.is_paused ? 'unpause_singer' : 'pause_singer';
  return act(singer.is_paused ? 'Unpausing a singer' : 'Pausing a singer', () => invoke(command, { singerName: singer.name }));
}

async function removeSinger(singer) {
  if (!await ask(`Remove ${singer.name} from tonight's show?`, { yes: 'Remove', detail: 'Their queued songs go with them.' })) return;
  const said = await act('Removing a singer', () => invoke('delete_singer', { singerId: singer.id }));
  if (said !== undefined) ctx.notify(said);
}

// The chosen singer keeps their identity and takes the other's songs.
async function mergeSinger(survivorId, absorbed) {
  if (!survivorId) return undefined;
  const survivor = state.singers.find((s) => s.id === survivorId);
  if (!await ask(`Merge ${absorbed.name} into ${survivor?.name ?? 'the chosen singer'}?`,
    { yes: 'Merge', detail: `${absorbed.name}'s songs go to ${survivor?.name ?? 'them'} and the name ${absorbed.name} leaves the show.` })) return undefined;
  return act('Merging singers', () => invoke('merge_singers', { survivorId, absorbedId: absorbed.id }));
}

// ---- Bans ----

async function banName(name) {
  if (!name.trim()) return;
  if (!await ask(`Ban ${name.trim()} for tonight?`, { yes: 'Ban', detail: 'They leave the line and their phone can no longer send requests.' })) return;
  const list = await ctx.attempt('Banning a singer', () => invoke('ban_singer', { name }));
  if (list !== undefined) renderBans(list);
  await refreshLine();
}

async function unbanName(name) {
  const list = await ctx.attempt('Lifting a ban', () => invoke('unban_singer', { name }));
  if (list !== undefined) renderBans(list);
}

async function refreshBans() {
  const list = await ctx.load('The banned singers', () => invoke('list_banned_singers'));
  if (list !== undefined) renderBans(list);
}

function renderBans(list) {
  els.bans.replaceChildren(...(list.length === 0
    ? [h('li', { class: 'muted' }, 'Nobody is banned tonight.')]
    : list.map((ban) => h('li', { class: 'result', dataset: { name: ban.name } },
      h('span', { class: 'title' }, ban.name),
      h('span', { class: 'artist' }, ban.device_id || ban.account_id ? 'phone known' : ''),
      h('button', { class: 'link unban', onclick: () => unbanName(ban.name) }, 'Lift ban')))));
}

// ---- One singer's songs ----

function chooseSinger(id) {
  state.chosen = id;
  return refreshHistory();
}

async function refreshHistory() {
  const singer = state.singers.find((s) => s.id === state.chosen);
  els.historyTitle.textContent = singer ? `${singer.name}'s songs tonight` : 'A singer\'s songs';
  if (!singer) {
    els.history.replaceChildren(h('li', { class: 'muted' }, 'Choose “Songs” beside a singer.'));
    return;
  }
  const rows = await ctx.load('The singer\'s songs', () => invoke('get_singer_history', { singerId: singer.id }));
  if (rows === undefined) return;
  const queued = rows.filter((r) => r.status === 'Queued');
  els.history.replaceChildren(...(rows.length === 0
    ? [h('li', { class: 'muted' }, 'Nothing yet tonight.')]
    : rows.map((row) => {
      const at = queued.indexOf(row);
      return h('li', { class: 'result', dataset: { status: row.status, requestId: row.request_id } },
        h('span', { class: 'title' }, row.song_title), h('span', { class: 'artist' }, row.song_artist),
        h('span', { class: 'tag' }, row.status === 'Completed' ? `sung ${new Date(row.submitted_at).toLocaleTimeString()}` : row.status),
        at > 0 ? h('button', { class: 'link queue-up', onclick: () => swapSongs(singer, queued[at], queued[at - 1]) }, 'Earlier') : null,
        at >= 0 && at + 1 < queued.length
          ? h('button', { class: 'link queue-down', onclick: () => swapSongs(singer, queued[at], queued[at + 1]) }, 'Later')
          : null,
        row.status === 'Completed' && row.song_id
          ? h('button', { class: 'link requeue', onclick: () => requeue(singer, row) }, 'Sing again')
          : null);
    })));
}

async function requeue(singer, row) {
  const said = await act('Queueing the song again', () => invoke('requeue_request', { singerId: singer.id, songId: row.song_id }));
  if (said !== undefined) ctx.notify(said);
}

function swapSongs(singer, a, b) {
  return act('Reordering songs', () =>
    invoke('swap_queue_entries', { requestA: a.request_id, requestB: b.request_id, singerId: singer.id }));
}

// ---- Extras on the song being sung ----

async function setExtras(event) {
  event.preventDefault();
  const extraNames = els.extras.value.split(',').map((n) => n.trim()).filter((n) => n !== '');
  const done = await act('Singers joining the song', () => invoke('set_current_song_extras', { extraNames }));
  if (done !== undefined) ctx.notify(extraNames.length ? `Singing along: ${extraNames.join(', ')}` : 'The lead sings alone now.');
}

function layout() {
  els = {
    addName: h('input', { id: 'singer-add-name', type: 'text', autocomplete: 'off', placeholder: 'Stage name', maxlength: 200 }),
    list: h('ul', { id: 'singer-list', class: 'results' }),
    bans: h('ul', { id: 'ban-list', class: 'results' }),
    banName: h('input', { id: 'ban-name', type: 'text', autocomplete: 'off', placeholder: 'Name to ban', maxlength: 200 }),
    extras: h('input', { id: 'extras-names', type: 'text', autocomplete: 'off', placeholder: 'Names, separated by commas' }),
    historyTitle: h('h2', { id: 'singer-history-title' }),
    history: h('ul', { id: 'singer-history', class: 'results' }),
  };
  return h('div', { class: 'maintenance-grid singers' },
    h('section', { class: 'panel', id: 'singers-list' },
      h('h2', {}, 'Singers'),
      h('form', { class: 'row', onsubmit: addSinger }, els.addName, h('button', { type: 'submit', id: 'singer-add' }, 'Add')),
      h('div', { class: 'actions' }, h('button', { id: 'singers-refresh', onclick: refresh }, 'Refresh')),
      els.list),
    h('section', { class: 'panel', id: 'singers-history' }, els.historyTitle, els.history),
    h('section', { class: 'panel', id: 'singers-extras' },
      h('h2', {}, 'Singing along with the song on stage'),
      h('form', { class: 'row', onsubmit: setExtras }, els.extras, h('button', { type: 'submit', id: 'extras-set' }, 'Set'))),
    h('section', { class: 'panel', id: 'singers-bans' },
      h('h2', {}, 'Banned tonight'),
      h('form', { class: 'row', onsubmit: (e) => { e.preventDefault(); banName(els.banName.value); } },
        els.banName, h('button', { type: 'submit', id: 'ban-add' }, 'Ban')),
      els.bans));
}

export async function mount(root, frame) {
  ctx = frame;
  root.replaceChildren(layout());
  watchLine(follow);
  // The Show panel has just read the line; what the store holds is current.
  await readLine();
  await refreshBans();
  return {
    shown: () => {
      if (stale) follow();
      return refresh();
    },
  };
}
