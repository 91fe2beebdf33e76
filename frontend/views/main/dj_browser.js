// The console's track list under the decks: either deck's playlist, a saved playlist or
// the break library, each row with Load A / Load B, draggable onto a deck, and a selected
// row that the keys load. The deck playlists follow "deck-playlist-updated"; tempo and key
// "dj-analysis-ready"; the saved playlists are read again each time the panel is shown.
import { invoke, listen } from '../../bridge.js';
import { h, keyedRows, setText } from '../../ui.js';
import { draggableTrack, fillTrackRow, loadButtons, loadOntoDeck } from './dj_load.js';

const kBreakFolderKey = 'setting_break_track_library_path';

export function trackBrowser(ctx) {
  const b = { rows: [], selected: null };
  const fixedSources = () => [h('option', { value: 'deck0' }, 'Deck A playlist'), h('option', { value: 'deck1' }, 'Deck B playlist'),
    h('option', { value: 'break' }, 'Break library')];
  b.source = h('select', { id: 'dj-browser-source', 'aria-label': 'List' }, ...fixedSources());
  b.query = h('input', { type: 'search', id: 'dj-browser-query', placeholder: 'Search the break library', 'aria-label': 'Search the break library', hidden: true });
  b.status = h('p', { class: 'summary', id: 'dj-browser-status', role: 'status' });
  b.body = h('tbody', {});

  const select = (row, track) => {
    for (const r of b.body.children) r.setAttribute('aria-selected', String(r === row));
    b.selected = track;
  };
  const show = (tracks) => {
    const keep = b.selected?.filepath;
    b.selected = null;
    setText(b.status, tracks.length ? `${tracks.length} track${tracks.length === 1 ? '' : 's'}` : 'No tracks here.');
    b.paths = tracks.map((t) => t.filepath);
    keyedRows(b.body, tracks, (t) => t.filepath, () => {
      const row = h('tr', { 'aria-selected': 'false' }, h('td', { class: 'title' }), h('td', { class: 'artist muted' }),
        h('td', { class: 'bpm' }), h('td', { class: 'key' }), h('td', { class: 'load' }, ...loadButtons(ctx, () => row.listTrack)));
      row.addEventListener('click', () => select(row, row.listTrack));
      return draggableTrack(row, () => row.listTrack);
    }, (row, t) => {
      fillTrackRow(row, t);
      setText(row.cells[0], t.title || t.filepath.split('/').pop());
      row.setAttribute('aria-selected', 'false');
    });
    const still = keep && [...b.body.children].find((r) => r.listTrack.filepath === keep);
    if (still) select(still, still.listTrack);
  };

  async function refresh(asked = false) {
    const source = b.source.value;
    b.query.hidden = source !== 'break';
    let tracks;
    if (source === 'break') {
      const folder = localStorage.getItem(kBreakFolderKey) ?? '';
      if (!folder) {
        show([]);
        b.status.textContent = 'Choose the break-music folder in the DJ library panel first.';
        return;
      }
      tracks = await (asked ? ctx.attempt : ctx.load)('Searching the break library',
        () => invoke('search_break_track_library_cmd', { libraryPath: folder, query: b.query.value }));
    } else if (source.startsWith('saved:')) {
      tracks = await (asked ? ctx.attempt : ctx.load)('The saved playlist',
        () => invoke('dj_get_saved_playlist', { playlistId: Number(source.slice(6)) }));
    } else {
      const deck = source === 'deck1' ? 1 : 0;
      tracks = await ctx.load(`Deck ${deck === 0 ? 'A' : 'B'}'s playlist`, () => invoke('dj_get_deck_playlist', { deck }));
    }
    if (tracks !== undefined && source === b.source.value) show(tracks);
  }
  b.source.addEventListener('change', () => refresh(true));
  b.query.addEventListener('keydown', (event) => { if (event.key === 'Enter') refresh(true); });

  b.root = h('section', { class: 'panel dj-browser', id: 'dj-browser' },
    h('h2', {}, 'Tracks'),
    h('div', { class: 'actions' }, b.source, b.query, b.status),
    h('table', { class: 'line' }, h('thead', {}, h('tr', {}, ['Title', 'Artist', 'BPM', 'Key', ''].map((t) => h('th', {}, t)))), b.body));

  listen('deck-playlist-updated', (deck) => { if (b.source.value === `deck${deck === 1 ? 1 : 0}`) refresh(); });
  listen('dj-analysis-ready', (ready) => { if ((b.paths || []).includes(ready.filepath)) refresh(); });
  // The saved playlists as sources, the one on show kept when it is still there.
  b.refreshSources = async () => {
    const saved = await ctx.load('The saved playlists', () => invoke('dj_list_saved_playlists'));
    if (saved === undefined) return;
    const chosen = b.source.value;
    b.source.replaceChildren(...fixedSources(),
      ...saved.map((p) => h('option', { value: `saved:${p.id}` }, `Saved: ${p.name}`)));
    b.source.value = [...b.source.options].some((o) => o.value === chosen) ? chosen : 'deck0';
  };
  b.refresh = refresh;
  b.loadSelected = (deck) => {
    if (!b.selected) return ctx.notify('Loading a deck: click a track in the list first.', { kind: 'error' });
    return loadOntoDeck(ctx, deck, b.selected);
  };
  return b;
}
