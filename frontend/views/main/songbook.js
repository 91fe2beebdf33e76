// Songbook: tidying the catalog itself. The versions of a song with the default marked
// and settable, a song's artist, title and code edited (with a suggestion from its file
// name), the manufacturer order that picks defaults, duplicate groups, exact copies and
// near duplicates with merge and dismiss, artist spellings made one, the songbook for
// the venue, and the library's figures with clearing the library.
import { invoke } from '../../bridge.js';
import { h, songCount } from '../../ui.js';
import { busy as busyCard, button, card, lines, plural } from './care.js';
import { chooser, confirmedSavePath } from './file_choice.js';

let ctx;
let els;

const busy = (c, what, work) => busyCard(ctx, c, what, work);
const songName = (s) => (s.artist ? `${s.artist} — ${s.title}` : s.title || '(no title)');
const disc = (s) => [s.manufacturer_code, s.disk_number && `${s.disk_number}-${s.track_number}`].filter(Boolean).join(' ');

// --- versions and edits ----------------------------------------------------------------

async function findSongs(event) {
  event.preventDefault();
  const query = els.versionQuery.value.trim();
  const page = await busy(els.versions, 'Searching the catalog', () => invoke('search_songs_cmd', { query, page: 1, pageSize: 50 }));
  if (page === undefined) return;
  const songs = page.songs || [];
  els.versions.summary.textContent = `${songCount(page.total_count ?? songs.length)} found.`;
  els.versions.body.replaceChildren(h('ul', { class: 'results', id: 'version-songs' }, songs.map((s) =>
    h('li', { class: 'result', dataset: { songId: s.id } },
      h('span', { class: 'title' }, songName(s)), h('span', { class: 'file' }, disc(s)),
      h('button', { class: 'show-versions', onclick: () => showVersions(s.id) }, 'Versions'),
      h('button', { class: 'edit-song', onclick: () => editSong(s) }, 'Edit')))));
}

async function showVersions(songId) {
  const versions = await busy(els.versions, 'Reading the versions', () => invoke('get_versions_for_song_cmd', { songId }));
  if (versions === undefined) return;
  els.versions.summary.textContent = `${songName(versions[0])}: ${plural(versions.length, 'version', 'versions')}.`;
  const act = (label, cls, command, what, s) => h('button', { class: cls, onclick: async () => {
    const done = await busy(els.versions, what, () => invoke(command, { songId: s.id }));
    if (done !== undefined) await showVersions(songId);
  } }, label);
  els.versions.body.replaceChildren(h('table', { class: 'line', id: 'versions-table' },
    h('thead', {}, h('tr', {}, ['', 'Disc', 'File', ''].map((t) => h('th', {}, t)))),
    h('tbody', {}, versions.map((s) => h('tr', { dataset: { songId: s.id }, class: s.is_default_version ? 'default' : null },
      h('td', {}, s.is_default_version ? h('strong', { class: 'default-mark' }, 'Default') : ''),
      h('td', {}, disc(s)), h('td', {}, s.filepath),
      h('td', {}, s.is_default_version ? '' : act('Make default', 'make-default', 'set_version_default_cmd', 'Setting the default', s),
        act('Play this one tonight', 'override-version', 'override_song_version_cmd', 'Choosing the version for tonight', s)))))));
}

function editSong(song) {
  els.editing = song;
  els.editArtist.value = song.artist;
  els.editTitle.value = song.title;
  els.editCode.value = song.manufacturer_code;
  els.edit.summary.textContent = `Editing ${song.filename}`;
  els.edit.section.scrollIntoView({ block: 'nearest' });
}

async function suggest() {
  if (!els.editing) return ctx.notify('Choose a song to edit first (Versions card, Edit).', { kind: 'error' });
  const s = await busy(els.edit, 'Working out a suggestion', () => invoke('suggest_song_metadata_cmd', { songId: els.editing.id }));
  if (s === undefined) return;
  els.editArtist.value = s.artist;
  els.editTitle.value = s.title;
  if (s.manufacturer_code) els.editCode.value = s.manufacturer_code;
  els.edit.summary.textContent = s.source ? `Suggested from the file name (${s.source}).` : 'No better name found; the title is tidied.';
}

async function saveEdit(event) {
  event.preventDefault();
  if (!els.editing) return ctx.notify('Choose a song to edit first (Versions card, Edit).', { kind: 'error' });
  const args = { songId: els.editing.id, artist: els.editArtist.value, title: els.editTitle.value, manufacturerCode: els.editCode.value };
  const done = await busy(els.edit, 'Saving the song', () => invoke('update_song_metadata_cmd', args));
  if (done !== undefined) els.edit.summary.textContent = `Saved: ${args.artist.trim()} — ${args.title.trim()}.`;
}

async function renameEdited() {
  if (!els.editing) return ctx.notify('Choose a song to edit first (Versions card, Edit).', { kind: 'error' });
  const name = await busy(els.edit, 'Renaming the file', () => invoke('rename_song_file_cmd', { songId: els.editing.id }));
  if (name !== undefined) els.edit.summary.textContent = `The file is now ${name}.`;
}

// --- manufacturer order ----------------------------------------------------------------

async function loadPrefs() {
  const prefs = await busy(els.prefs, 'Reading the manufacturer order', () => invoke('get_manufacturer_prefs_cmd'));
  if (prefs === undefined) return;
  els.prefCodes = prefs.map((p) => p.manufacturer_code);
  els.prefs.summary.textContent = prefs.length ? 'The first code that a song has wins its default.' : 'No manufacturer codes in the catalog yet.';
  showPrefs();
}

function showPrefs() {
  const codes = els.prefCodes;
  const move = (i, by) => { [codes[i], codes[i + by]] = [codes[i + by], codes[i]]; showPrefs(); };
  els.prefs.body.replaceChildren(h('ol', { class: 'results', id: 'prefs-list' }, codes.map((code, i) =>
    h('li', { class: 'result', dataset: { code } }, h('span', { class: 'title' }, code),
      h('button', { class: 'pref-up', disabled: i === 0, onclick: () => move(i, -1) }, 'Up'),
      h('button', { class: 'pref-down', disabled: i === codes.length - 1, onclick: () => move(i, 1) }, 'Down')))),
  h('div', { class: 'actions' }, button('prefs-save', 'Save order', savePrefs, true)));
}

async function savePrefs() {
  const prefs = els.prefCodes.map((code, i) => [code, i]);
  const done = await busy(els.prefs, 'Saving the order', () => invoke('set_manufacturer_prefs_cmd', { prefs }));
  if (done !== undefined) els.prefs.summary.textContent = 'Saved; every song’s default follows the new order.';
}

// --- duplicates --------------------------------------------------------------------------

async function showGroups() {
  const groups = await busy(els.dupes, 'Reading the version groups', () => invoke('get_duplicate_groups_cmd'));
  if (groups === undefined) return;
  els.dupes.summary.textContent = `${plural(groups.length, 'song has', 'songs have')} more than one version.`;
  els.dupes.body.replaceChildren(h('ul', { class: 'results', id: 'groups-list' }, groups.map((g) =>
    h('li', { class: 'result' }, h('span', { class: 'title' }, `${g.artist} — ${g.title}`),
      h('button', { class: 'link', onclick: async () => {
        const songs = await busy(els.dupes, 'Reading the versions', () => invoke('get_song_versions_cmd', { versionGroupId: g.version_group_id }));
        if (songs !== undefined && songs.length) { ctx.show('songbook'); await showVersions(songs[0].id); }
      } }, 'Versions')))));
}

async function showExact() {
  const report = await busy(els.dupes, 'Looking for copies of the same disc track', () => invoke('get_exact_duplicates_cmd'));
  if (report === undefined) return;
  els.dupes.summary.textContent = `${plural(report.total_clusters, 'disc track is', 'disc tracks are')} in the catalog more than once: ` +
    `${plural(report.total_extra_copies, 'extra copy', 'extra copies')}.`;
  els.dupes.body.replaceChildren(h('ul', { class: 'results', id: 'exact-list' }, report.clusters.map((c) =>
    h('li', { class: 'result' }, h('span', { class: 'title' }, songName(c[0])),
      h('span', { class: 'file keep' }, `keep ${c[0].filepath}`),
      lines('', c.slice(1).map((s) => `extra: ${s.filepath}`)) || ''))),
  report.total_extra_copies ? h('div', { class: 'actions' }, button('exact-quarantine', 'Move the extra copies to quarantine', quarantineExtras)) : '');
}

async function quarantineExtras() {
  const relPaths = await busy(els.dupes, 'Listing the extra copies', () => invoke('get_redundant_extra_paths_cmd'));
  if (relPaths === undefined || !relPaths.length) return;
  const report = await busy(els.dupes, 'Moving the extra copies', () => invoke('quarantine_files_cmd', { relPaths, reason: 'duplicates' }));
  if (report !== undefined) {
    els.dupes.summary.textContent = `${plural(report.moved.length, 'copy', 'copies')} moved to quarantine; the library watcher takes them out of the catalog.`;
    els.dupes.body.replaceChildren(lines('exact-skipped', report.skipped) || '');
  }
}

async function showNear() {
  const report = await busy(els.dupes, 'Looking for near duplicates', () => invoke('get_near_duplicates_cmd'));
  if (report === undefined) return;
  els.dupes.summary.textContent = report.total
    ? `${plural(report.total, 'pair of titles looks', 'pairs of titles look')} like one song.`
    : 'No titles look like a slip of another.';
  const merge = (p, title) => async () => {
    const r = await busy(els.dupes, 'Merging', () => invoke('merge_near_duplicate_cmd', { songIds: [...p.ids_a, ...p.ids_b], artist: p.artist, title }));
    if (r === undefined) return;
    await showNear();
    els.dupes.summary.textContent = `${songCount(r.retitled)} now titled ${title}; ${plural(r.renamed, 'file', 'files')} renamed.`;
    els.dupes.body.append(lines('merge-errors', r.rename_errors) || '');
  };
  const dismiss = (p) => async () => {
    const done = await busy(els.dupes, 'Keeping them apart', () => invoke('dismiss_near_duplicate_cmd', { artist: p.artist, titleA: p.title_a, titleB: p.title_b }));
    if (done !== undefined) await showNear();
  };
  els.dupes.body.replaceChildren(h('ul', { class: 'results', id: 'near-list' }, report.pairs.map((p) =>
    h('li', { class: 'result near-pair' }, h('span', { class: 'title' }, `${p.artist}: ${p.title_a} (${p.count_a}) / ${p.title_b} (${p.count_b})`),
      h('button', { class: 'merge-a', onclick: merge(p, p.title_a) }, `Merge as “${p.title_a}”`),
      h('button', { class: 'merge-b', onclick: merge(p, p.title_b) }, `Merge as “${p.title_b}”`),
      h('button', { class: 'link dismiss', onclick: dismiss(p) }, 'Different songs')))));
}

// --- artist spellings ------------------------------------------------------------------

async function showVariants() {
  const report = await busy(els.variants, 'Looking for artist spellings', () => invoke('get_artist_variants_cmd'));
  if (report === undefined) return;
  els.variants.summary.textContent = report.total
    ? `${plural(report.total, 'artist is', 'artists are')} spelled in more than one way.`
    : 'Every artist is spelled one way.';
  els.variants.body.replaceChildren(h('ul', { class: 'results', id: 'variants-list' }, report.clusters.map((c) => {
    const pick = h('select', { class: 'variant-pick' }, c.variants.map(([spelling, n]) => h('option', { value: spelling }, `${spelling} (${n})`)));
    return h('li', { class: 'result' }, pick, h('button', { class: 'variant-use', onclick: () => useSpelling(c, pick.value) }, 'Use this spelling'));
  })));
}

async function useSpelling(cluster, toArtist) {
  let retitled = 0;
  const errors = [];
  for (const [fromArtist] of cluster.variants.filter(([s]) => s !== toArtist)) {
    const r = await busy(els.variants, `Renaming ${fromArtist}`, () => invoke('rename_artist_cmd', { fromArtist, toArtist }));
    if (r === undefined) return;
    retitled += r.retitled;
    errors.push(...r.rename_errors);
  }
  await showVariants();
  els.variants.summary.textContent = `${songCount(retitled)} now by ${toArtist}.`;
  els.variants.body.append(lines('variant-errors', errors) || '');
}

// --- songbook and figures ----------------------------------------------------------------

async function exportSongbook(event) {
  event.preventDefault();
  const path = await confirmedSavePath(ctx, els.bookPath, 'the songbook');
  if (!path) return undefined;
  const n = await busy(els.book, 'Writing the songbook', () => invoke('export_songbook_cmd', { path }));
  if (n !== undefined) els.book.summary.textContent = `${songCount(n)} written to ${path}.`;
}

async function showStats() {
  const s = await busy(els.stats, 'Counting the library', () => invoke('get_library_stats_cmd'));
  if (s === undefined) return;
  els.stats.summary.textContent = `${songCount(s.total_songs)}, ${plural(s.distinct_artists, 'artist', 'artists')}, ` +
    `${plural(s.duplicate_groups, 'song', 'songs')} with several versions, ${s.unparsed} without artist or title.`;
  els.stats.body.replaceChildren(s.brands.length ? h('table', { class: 'line', id: 'brands-table' },
    h('thead', {}, h('tr', {}, h('th', {}, 'Manufacturer'), h('th', {}, 'Songs'))),
    h('tbody', {}, s.brands.map(([code, n]) => h('tr', {}, h('td', {}, code), h('td', {}, String(n)))))) : '');
}

// Two clicks: the first arms the button, so one slip never empties the catalog.
async function clearLibrary() {
  const b = els.clearButton;
  if (!b.dataset.armed) {
    b.dataset.armed = 'yes';
    b.textContent = 'Click again to remove every song from the catalog';
    return;
  }
  delete b.dataset.armed;
  b.textContent = 'Clear the library…';
  const r = await busy(els.stats, 'Clearing the library', () => invoke('clear_song_library_cmd'));
  if (r !== undefined) {
    els.stats.body.replaceChildren();
    els.stats.summary.textContent = `${songCount(r.songs_removed)} removed from the catalog; the files stay on disk. Scan the library folder to fill it again.`;
  }
}

function layout() {
  const input = (id, placeholder, extra = {}) => h('input', { id, placeholder, autocomplete: 'off', ...extra });
  els = {
    versionQuery: input('version-query', 'Artist or title', { type: 'search' }),
    editArtist: input('edit-artist', 'Artist'),
    editTitle: input('edit-title', 'Title'),
    editCode: input('edit-code', 'Code', { size: 6 }),
    bookPath: input('songbook-path', 'File to write, such as /home/kj/songbook.csv'),
  };
  els.versions = card('versions', 'Versions of a song', 'Find a song, see every disc the catalog holds of it and choose the one that plays.', []);
  els.versions.section.insertBefore(h('form', { class: 'row', onsubmit: findSongs }, els.versionQuery,
    h('button', { type: 'submit', id: 'version-search' }, 'Find')), els.versions.progress);
  els.edit = card('edit', 'Edit a song', 'Correct artist, title and manufacturer code; the file keeps its name until you rename it.',
    [button('edit-suggest', 'Suggest from file name', suggest), button('edit-rename', 'Rename file to convention', renameEdited)]);
  els.edit.section.insertBefore(h('form', { class: 'row', id: 'edit-form', onsubmit: saveEdit }, els.editArtist, els.editTitle, els.editCode,
    h('button', { type: 'submit', id: 'edit-save', class: 'primary' }, 'Save')), els.edit.progress);
  els.prefs = card('prefs', 'Manufacturer order', 'Which disc maker’s version plays when a song has several and you chose none.',
    [button('prefs-load', 'Show the order', loadPrefs, true)]);
  els.dupes = card('dupes', 'Duplicates', 'Songs with several versions, copies of one disc track, and titles one slip apart.',
    [button('dupes-groups', 'Version groups', showGroups), button('dupes-exact', 'Exact copies', showExact), button('dupes-near', 'Near duplicates', showNear, true)]);
  els.variants = card('variants', 'Artist spellings', 'One artist written several ways (“The Beatles”, “Beatles, The”): choose one spelling for all.',
    [button('variants-run', 'Find spellings', showVariants, true)]);
  els.book = card('book', 'Songbook', 'A CSV of every song by artist and title, one line per song, for the venue.', []);
  els.book.section.insertBefore(h('form', { class: 'row', onsubmit: exportSongbook }, els.bookPath,
    chooser(ctx, els.bookPath, 'plugin:dialog|save', { title: 'Save the songbook' },
      { id: 'songbook-choose', name: () => 'songbook.csv' }),
    h('button', { type: 'submit', id: 'songbook-export', class: 'primary' }, 'Export')), els.book.progress);
  els.clearButton = button('stats-clear', 'Clear the library…', clearLibrary);
  els.stats = card('stats', 'Library figures', 'How many songs, artists and versions the catalog holds, by manufacturer.',
    [button('stats-run', 'Count', showStats, true), els.clearButton]);
  return h('div', { class: 'maintenance-grid' }, els.versions.section, els.edit.section, els.prefs.section,
    els.dupes.section, els.variants.section, els.book.section, els.stats.section);
}

export async function mount(root, frame) {
  ctx = frame;
  root.replaceChildren(layout());
}
