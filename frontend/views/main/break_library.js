// Break library: the folder of break music (kept among this window's preferences, apart
// from the karaoke library), searched by name or browsed one folder at a time, each
// track with its tempo and key, added to Deck A's playlist (the break playlist). Tempo
// and key follow "dj-analysis-ready".
import { invoke, listen } from '../../bridge.js';
import { chooser } from './file_choice.js';
import { draggableTrack, loadButtons } from './dj_load.js';
import { h } from '../../ui.js';

const kFolderKey = 'setting_break_track_library_path';

let ctx;
const els = {};
// What the list shows now, so that a finished analysis can bring it up to date.
let showing = { paths: [], again: null };

const fmtBpm = (bpm) => (typeof bpm === 'number' ? bpm.toFixed(1) : '—');
const folder = () => localStorage.getItem(kFolderKey) ?? '';

function needFolder(what) {
  if (folder()) return true;
  ctx.notify(`${what}: choose the break-music folder first.`, { kind: 'error' });
  return false;
}

async function addToBreakPlaylist(track) {
  const done = await ctx.attempt('Adding the break track', () => invoke('dj_add_deck_track', {
    deck: 0,
    track: { filepath: track.filepath, artist: track.artist, title: track.title, format: track.format },
    position: null,
  }));
  if (done !== undefined) ctx.notify(`Added to Deck A: ${track.title || track.filepath}`, { kind: 'info' });
}

function showTracks(tracks, again) {
  showing = { paths: tracks.map((t) => t.filepath), again };
  els.count.textContent = tracks.length ? `${tracks.length} track${tracks.length === 1 ? '' : 's'}` : 'No tracks here.';
  els.tracks.replaceChildren(...tracks.map((t) => draggableTrack(h('tr', { dataset: { filepath: t.filepath } },
    h('td', { class: 'title' }, t.title), h('td', { class: 'artist' }, t.artist),
    h('td', { class: 'bpm' }, fmtBpm(t.bpm)), h('td', { class: 'key' }, t.key_camelot ?? '—'),
    h('td', { class: 'format muted' }, t.format),
    h('td', {}, h('button', { class: 'add-break', onclick: () => addToBreakPlaylist(t) }, 'Add to Deck A'), ...loadButtons(ctx, t))), t)));
}

// `refresh`: asked for by an event, not by the host, so a success leaves notices alone.
async function search(query, refresh = false) {
  if (!needFolder('Searching the break library')) return;
  const found = await (refresh ? ctx.load : ctx.attempt)('Searching the break library',
    () => invoke('search_break_track_library_cmd', { libraryPath: folder(), query }));
  if (found === undefined) return;
  els.where.textContent = query.trim() ? `Matches for “${query.trim()}”` : 'All tracks (first 25)';
  els.folders.replaceChildren();
  els.up.hidden = true;
  showTracks(found, () => search(query, true));
}

async function browse(dirPath, refresh = false) {
  if (!needFolder('Browsing the break library')) return;
  const listing = await (refresh ? ctx.load : ctx.attempt)('Browsing the break library',
    () => invoke('list_break_track_dir_cmd', { libraryPath: folder(), dirPath }));
  if (listing === undefined) return;
  els.where.textContent = listing.current;
  els.up.hidden = listing.parent === null;
  els.up.onclick = () => browse(listing.parent);
  els.folders.replaceChildren(...listing.folders.map((f) => h('li', { dataset: { filepath: f.filepath } },
    h('button', { class: 'open-folder', onclick: () => browse(f.filepath) }, `📁 ${f.name}`))));
  showTracks(listing.tracks, () => browse(listing.current, true));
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

export function mountBreakLibrary(parent, context) {
  ctx = context;
  els.folder = h('input', { type: 'text', id: 'break-folder', autocomplete: 'off', spellcheck: 'false', placeholder: 'Break-music folder', 'aria-label': 'Break-music folder', value: folder() });
  els.query = h('input', { type: 'search', id: 'break-query', placeholder: 'Artist, title or file name', 'aria-label': 'Search break tracks' });
  els.where = h('p', { class: 'break-where muted', role: 'status' });
  els.up = h('button', { class: 'up-folder', hidden: true }, '↑ Up');
  els.folders = h('ul', { class: 'break-folders' });
  els.count = h('p', { class: 'summary' });
  els.tracks = h('tbody', {});
  parent.append(h('section', { class: 'panel', id: 'break-library' }, h('h2', {}, 'Break library'),
    h('form', { class: 'actions', onsubmit: useFolder }, els.folder,
      chooser(ctx, els.folder, 'plugin:dialog|open', { title: 'Choose the break-music folder', directory: true }, { label: 'Folder…' }),
      h('button', { type: 'submit', class: 'use-folder' }, 'Use folder')),
    h('form', { class: 'actions', onsubmit: (e) => { e.preventDefault(); search(els.query.value); } }, els.query,
      h('button', { type: 'submit', class: 'search-breaks primary' }, 'Search'),
      h('button', { type: 'button', class: 'browse-root', onclick: () => browse('') }, 'Browse')),
    els.where, els.up, els.folders, els.count,
    h('table', { class: 'line break-tracks' }, h('thead', {}, h('tr', {}, ['Title', 'Artist', 'BPM', 'Key', 'Format', ''].map((t) => h('th', {}, t)))), els.tracks)));
  listen('dj-analysis-ready', (ready) => { if (showing.again && showing.paths.includes(ready.filepath)) showing.again(); });
  if (folder()) browse('', true);
}
