// Break library: the folder of break music (kept among this window's preferences, apart
// from the karaoke library), searched by name or browsed one folder at a time, each
// track with its tempo and key. One action makes what the list shows (or the tracks
// ticked in it) the break playlist (Deck A's); a single track can be added too. Rows
// keep their place while the host works in them: added tracks and finished analyses
// ("dj-analysis-ready") change their cells, never the list.
import { invoke, listen } from '../../bridge.js';
import { ask } from './ask.js';
import { draggableTrack, fmtBpm, loadButtons } from './dj_load.js';
import { chooser } from './file_choice.js';
import { h, setText } from '../../ui.js';

const kFolderKey = 'setting_break_track_library_path';

let ctx;
const els = {};
// What the list shows now, so that a finished analysis can bring it up to date.
let showing = { tracks: [], again: null, where: '' };

const folder = () => localStorage.getItem(kFolderKey) ?? '';
const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

function needFolder(what) {
  if (folder()) return true;
  ctx.notify(`${what}: choose the break-music folder first.`, { kind: 'error' });
  return false;
}

function rowOf(path) {
  return [...els.tracks.children].find((tr) => tr.dataset.filepath === path);
}

function picked() {
  return [...els.tracks.querySelectorAll('input.pick:checked')].map((box) => box.value);
}

// The one action's words follow what it would take: the ticked tracks, else all shown.
function drawMake() {
  const chosen = picked().length;
  const count = chosen || showing.tracks.length;
  els.make.disabled = count === 0;
  setText(els.make, chosen ? `Make the ${plural(chosen, 'chosen track')} the break playlist`
    : `Make ${count === 1 ? 'this track' : `these ${count} tracks`} the break playlist`);
}

function markAdded(path, on = true) {
  const row = rowOf(path);
  const button = row?.querySelector('button.add-break');
  if (!button) return;
  button.disabled = on;
  setText(button, on ? 'On the break playlist' : 'Add');
}

async function addToBreakPlaylist(track) {
  const done = await ctx.attempt('Adding the break track', () => invoke('dj_add_deck_track', {
    deck: 0,
    track: { filepath: track.filepath, artist: track.artist, title: track.title, format: track.format },
    position: null,
  }));
  // Said in the row itself: a notice would push the list down under the pointer.
  if (done !== undefined) markAdded(track.filepath);
}

async function makeBreakPlaylist() {
  const chosen = picked();
  const paths = chosen.length ? chosen : showing.tracks.map((t) => t.filepath);
  if (!paths.length) return;
  const now = await ctx.load('The break playlist', () => invoke('dj_get_deck_playlist', { deck: 0 }));
  const same = now !== undefined && now.length === paths.length && now.every((t, i) => t.filepath === paths[i]);
  if (now?.length && !same && !(await ask(`Make ${plural(paths.length, 'track')} the break playlist?`, {
    yes: 'Replace the break playlist', no: 'Keep it',
    detail: `The ${plural(now.length, 'track')} on it now come off it (the files stay where they are).`,
  }))) return;
  const count = await ctx.attempt('Making the break playlist', () => invoke('dj_set_break_playlist', { filepaths: paths }));
  if (count === undefined) return;
  // The playlist is these tracks now: the rows left out of it can be added again.
  for (const t of showing.tracks) markAdded(t.filepath, paths.includes(t.filepath));
  setText(els.made, `The break playlist holds ${plural(count, 'track')} from ${showing.where}.`);
  els.made.hidden = false;
}

function trackRow(t) {
  return draggableTrack(h('tr', { dataset: { filepath: t.filepath } },
    h('td', {}, h('input', { type: 'checkbox', class: 'pick', value: t.filepath, 'aria-label': `Choose ${t.title}`, onchange: drawMake })),
    h('td', { class: 'title' }, t.title), h('td', { class: 'artist' }, t.artist),
    h('td', { class: 'bpm' }, fmtBpm(t.bpm)), h('td', { class: 'key' }, t.key_camelot ?? '—'),
    h('td', { class: 'format muted' }, t.format),
    h('td', {}, h('button', { class: 'add-break', type: 'button', onclick: () => addToBreakPlaylist(t) }, 'Add'),
      ...loadButtons(ctx, t))), t);
}

function showTracks(tracks, again, where) {
  showing = { tracks, again, where };
  els.count.textContent = tracks.length ? plural(tracks.length, 'track') : 'No tracks here.';
  els.tracks.replaceChildren(...tracks.map(trackRow));
  els.all.checked = false;
  els.made.hidden = true;
  drawMake();
}

// The same tracks again with what their analyses found: cells change, rows stay.
function patchTracks(tracks) {
  for (const t of tracks) {
    const row = rowOf(t.filepath);
    if (!row) continue;
    setText(row.querySelector('.bpm'), fmtBpm(t.bpm));
    setText(row.querySelector('.key'), t.key_camelot ?? '—');
  }
}

async function search(query, refresh = false) {
  if (!needFolder('Searching the break library')) return;
  const found = await (refresh ? ctx.load : ctx.attempt)('Searching the break library',
    () => invoke('search_break_track_library_cmd', { libraryPath: folder(), query }));
  if (found === undefined) return;
  if (refresh) return patchTracks(found);
  const q = query.trim();
  els.where.textContent = q ? `Matches for “${q}”` : 'All tracks (first 25)';
  els.folders.replaceChildren();
  els.up.hidden = true;
  showTracks(found, () => search(query, true), q ? `the matches for “${q}”` : 'the break library');
}

async function browse(dirPath, refresh = false) {
  if (!needFolder('Browsing the break library')) return;
  const listing = await (refresh ? ctx.load : ctx.attempt)('Browsing the break library',
    () => invoke('list_break_track_dir_cmd', { libraryPath: folder(), dirPath }));
  if (listing === undefined) return;
  if (refresh === 'patch') return patchTracks(listing.tracks);
  els.where.textContent = listing.current;
  els.up.hidden = listing.parent === null;
  els.up.onclick = () => browse(listing.parent);
  els.folders.replaceChildren(...listing.folders.map((f) => h('li', { dataset: { filepath: f.filepath } },
    h('button', { class: 'open-folder', onclick: () => browse(f.filepath) }, `📁 ${f.name}`))));
  showTracks(listing.tracks, () => browse(listing.current, 'patch'), listing.current.split('/').pop() || listing.current);
}

async function useFolder(event) {
  event.preventDefault();
  const chosen = els.folder.value.trim();
  if (!chosen) return ctx.notify('The break-music folder: choose or type a folder first.', { kind: 'error' });
  // The folder is checked by listing it before it is kept, so a folder inside the
  // karaoke library is never saved.
  const listing = await ctx.attempt('The break-music folder',
    () => invoke('list_break_track_dir_cmd', { libraryPath: chosen, dirPath: '' }));
  if (listing === undefined) return;
  localStorage.setItem(kFolderKey, chosen);
  els.folder.value = chosen;
  await browse('');
}

export function breakLibrarySection(context) {
  ctx = context;
  els.folder = h('input', { type: 'text', id: 'break-folder', autocomplete: 'off', spellcheck: 'false', placeholder: 'Break-music folder', 'aria-label': 'Break-music folder', value: folder() });
  els.query = h('input', { type: 'search', id: 'break-query', placeholder: 'Artist, title or file name', 'aria-label': 'Search break tracks' });
  els.where = h('p', { class: 'break-where muted', role: 'status' });
  els.up = h('button', { class: 'up-folder', hidden: true }, '↑ Up');
  els.folders = h('ul', { class: 'break-folders' });
  els.count = h('p', { class: 'summary' });
  els.tracks = h('tbody', {});
  els.make = h('button', { id: 'break-make-playlist', type: 'button', class: 'primary', disabled: true, onclick: makeBreakPlaylist }, 'Make these tracks the break playlist');
  els.made = h('p', { id: 'break-made', class: 'muted', role: 'status', hidden: true });
  els.all = h('input', { type: 'checkbox', class: 'pick-all', 'aria-label': 'Choose every track shown',
    onchange: () => { for (const box of els.tracks.querySelectorAll('input.pick')) box.checked = els.all.checked; drawMake(); } });
  const section = h('section', { class: 'panel', id: 'break-library' }, h('h2', {}, 'Break library'),
    h('form', { class: 'actions', onsubmit: useFolder }, els.folder,
      chooser(ctx, els.folder, 'plugin:dialog|open', { title: 'Choose the break-music folder', directory: true }, { label: 'Folder…' }),
      h('button', { type: 'submit', class: 'use-folder' }, 'Use folder')),
    h('form', { class: 'actions', onsubmit: (e) => { e.preventDefault(); search(els.query.value); } }, els.query,
      h('button', { type: 'submit', class: 'search-breaks' }, 'Search'),
      h('button', { type: 'button', class: 'browse-root', onclick: () => browse('') }, 'Browse')),
    els.where, els.up, els.folders,
    h('div', { class: 'actions' }, els.count, els.make), els.made,
    h('table', { class: 'line break-tracks' },
      h('thead', {}, h('tr', {}, h('th', {}, els.all), ...['Title', 'Artist', 'BPM', 'Key', 'Format', ''].map((t) => h('th', {}, t)))),
      els.tracks));
  listen('dj-analysis-ready', (ready) => {
    if (showing.again && showing.tracks.some((t) => t.filepath === ready.filepath)) showing.again();
  });
  if (folder()) browse('', true);
  return section;
}
