// Library care: the audit of damaged archives, the clean-up of loose MP3 + CD+G files,
// songs whose files went missing, relinking a library that moved, and renaming files to
// the naming convention or to a typed name. Each task shows that it runs, and a summary
// when it ends; what it finds can be acted on from the same place.
import { invoke } from '../../bridge.js';
import { h, songCount } from '../../ui.js';
import { busy as busyCard, button, card, checkTable, lines, plural } from './care.js';

let ctx;
let els;

const busy = (c, what, work) => busyCard(ctx, c, what, work);

// --- audit ---------------------------------------------------------------------------

async function runAudit() {
  const issues = await busy(els.audit, 'Auditing the library', () => invoke('audit_library_cmd'));
  if (issues === undefined) return;
  els.audit.summary.textContent = issues.length
    ? `${plural(issues.length, 'archive', 'archives')} cannot be played.`
    : 'Every zip archive in the library is sound.';
  if (!issues.length) return els.audit.body.replaceChildren();
  const table = checkTable('audit-table', issues, [
    { title: 'File', cell: (r) => r.filepath }, { title: 'Problem', cell: (r) => r.reason }]);
  const move = h('button', { id: 'audit-quarantine', onclick: () => quarantineIssues(table.picked()) },
    'Move ticked files to quarantine');
  els.audit.body.replaceChildren(table.table, h('div', { class: 'actions' }, move));
}

async function quarantineIssues(issues) {
  if (!issues.length) return ctx.notify('Tick the files to move first.', { kind: 'error' });
  const relPaths = issues.map((i) => i.filepath);
  const report = await busy(els.audit, 'Moving files to quarantine',
    () => invoke('quarantine_files_cmd', { relPaths, reason: 'corrupt' }));
  if (report === undefined) return;
  els.audit.summary.textContent = `${plural(report.moved.length, 'file', 'files')} moved to quarantine` +
    (report.skipped.length ? `, ${report.skipped.length} left in place.` : '.');
  els.audit.body.replaceChildren(lines('audit-skipped', report.skipped) || '');
}

// --- loose files ---------------------------------------------------------------------

async function runCleanup(dryRun) {
  const report = await busy(els.cleanup, dryRun ? 'Looking for loose files' : 'Packing loose files',
    () => invoke('cleanup_loose_files_cmd', { dryRun }));
  if (report === undefined) return;
  const verb = (n) => (dryRun ? 'would be' : n === 1 ? 'was' : 'were');
  const { zipped, moved, skipped } = report;
  els.cleanup.summary.textContent = `${plural(zipped.length, 'pair', 'pairs')} ${verb(zipped.length)} packed into zips, ` +
    `${plural(moved.length, 'MP3 without graphics', 'MP3s without graphics')} ${verb(moved.length)} set aside, ` +
    `${skipped.length} left as they are.`;
  els.cleanup.body.replaceChildren(
    report.moved.length ? h('p', { class: 'muted' }, `MP3 files without graphics go to ${report.moved_dir}`) : '',
    lines('cleanup-zipped', report.zipped.map((p) => `${p} → zip`)) || '',
    lines('cleanup-moved', report.moved.map((p) => `${p} → quarantine`)) || '',
    lines('cleanup-skipped', report.skipped) || '');
}

// --- missing files -------------------------------------------------------------------

async function findMissing() {
  const songs = await busy(els.missing, 'Looking for missing files', () => invoke('get_missing_files_cmd'));
  if (songs === undefined) return;
  els.missing.summary.textContent = songs.length
    ? `${songCount(songs.length)} of the catalog ${songs.length === 1 ? 'has' : 'have'} no file on disk.`
    : 'Every song of the catalog has its file.';
  if (!songs.length) return els.missing.body.replaceChildren();
  const table = checkTable('missing-table', songs, [
    { title: 'Artist', cell: (s) => s.artist }, { title: 'Title', cell: (s) => s.title },
    { title: 'File', cell: (s) => s.filepath }]);
  const remove = h('button', { id: 'missing-remove', onclick: () => removeSongs(table.picked()) },
    'Remove ticked songs from the catalog');
  els.missing.body.replaceChildren(table.table, h('div', { class: 'actions' }, remove));
}

async function removeSongs(songs) {
  if (!songs.length) return ctx.notify('Tick the songs to remove first.', { kind: 'error' });
  const removed = await busy(els.missing, 'Removing songs from the catalog',
    () => invoke('remove_songs_from_catalog_cmd', { songIds: songs.map((s) => s.id) }));
  if (removed === undefined) return;
  els.missing.body.replaceChildren();
  els.missing.summary.textContent = `${songCount(removed)} removed from the catalog.`;
}

// --- relink --------------------------------------------------------------------------

async function chooseNewRoot() {
  const picked = await ctx.attempt('The folder chooser', () => invoke('plugin:dialog|open',
    { directory: true, title: 'Choose the folder the library moved to' }));
  if (typeof picked === 'string' && picked !== '') {
    els.newRoot.value = picked;
    await relink();
  }
}

async function relink(event) {
  event?.preventDefault();
  const newRoot = els.newRoot.value.trim();
  if (!newRoot) return ctx.notify('Type or choose the folder the library moved to.', { kind: 'error' });
  const probe = await busy(els.relink, 'Relinking the library', () => invoke('relink_library_root', { newRoot }));
  if (probe === undefined) return;
  els.relink.summary.textContent = probe.sampled
    ? `The library now reads from ${newRoot}: ${probe.matched} of ${probe.sampled} sampled files found there.`
    : `The library now reads from ${newRoot}.`;
  await showRoot();
}

async function showRoot() {
  const folder = await ctx.load('The library folder', () => invoke('get_library_path_cmd'));
  els.root.textContent = folder || 'No folder chosen yet.';
}

// --- renames -------------------------------------------------------------------------

function renameRow(song) {
  const typed = h('input', { class: 'rename-to', value: song.filename, 'aria-label': `New name for ${song.filename}` });
  const name = h('span', { class: 'file' }, song.filename);
  const done = (newName) => { name.textContent = newName; typed.value = newName; };
  return h('li', { class: 'result', dataset: { songId: song.id } },
    h('span', { class: 'title' }, song.artist ? `${song.artist} — ${song.title}` : song.title || '(no title)'), name,
    h('button', { class: 'rename-convention', onclick: async () => {
      const newName = await ctx.attempt('Renaming the file', () => invoke('rename_song_file_cmd', { songId: song.id }));
      if (newName !== undefined) done(newName);
    } }, 'Rename to convention'),
    h('form', { class: 'row', onsubmit: async (event) => {
      event.preventDefault();
      const renamed = await ctx.attempt('Renaming the file',
        () => invoke('rename_song_file_to_cmd', { songId: song.id, newName: typed.value }));
      if (renamed === undefined) return;
      // A rename whose regrouping failed still stands; the answer then carries a warning.
      if (typeof renamed === 'string') return done(renamed);
      done(renamed.file_name);
      ctx.notify(renamed.warning, { kind: 'error' });
    } }, typed, h('button', { type: 'submit' }, 'Rename')),
    h('button', { class: 'link quarantine-song', onclick: async () => {
      const moved = await ctx.attempt('Quarantining the song', () => invoke('quarantine_song_cmd', { songId: song.id }));
      if (moved !== undefined) ctx.notify(`Moved to ${moved}`);
    } }, 'Quarantine'));
}

function showRenameList(songs, summary) {
  els.rename.summary.textContent = summary;
  els.renameSongs = songs;
  els.rename.body.replaceChildren(h('ul', { class: 'results', id: 'rename-list' }, songs.map(renameRow)));
}

async function findForRename(event) {
  event.preventDefault();
  const query = els.renameQuery.value.trim();
  const page = await busy(els.rename, 'Searching the catalog',
    () => invoke('search_songs_cmd', { query, page: 1, pageSize: 100 }));
  if (page !== undefined) showRenameList(page.songs || [], `${songCount(page.total_count)} found.`);
}

async function findUnparsed() {
  const songs = await busy(els.rename, 'Looking for songs without artist or title', () => invoke('get_unparsed_songs_cmd'));
  if (songs !== undefined) showRenameList(songs, `${songCount(songs.length)} without artist or title: type a name such as “Artist - Title” to fix one.`);
}

// One song after another, so the bar can count them.
async function renameAllShown() {
  const songs = els.renameSongs || [];
  if (!songs.length) return ctx.notify('Search for the songs to rename first.', { kind: 'error' });
  const c = els.rename;
  c.progress.hidden = false;
  c.progress.max = songs.length;
  let renamed = 0;
  const failures = [];
  for (const [i, song] of songs.entries()) {
    c.progress.value = i;
    c.summary.textContent = `Renaming ${i + 1} of ${songs.length}…`;
    try {
      await invoke('rename_song_file_cmd', { songId: song.id });
      renamed += 1;
    } catch (error) {
      failures.push(`${song.filename}: ${error.message}`);
    }
  }
  c.progress.hidden = true;
  c.summary.textContent = `${plural(renamed, 'file', 'files')} follow the naming convention; ${failures.length} could not be renamed.`;
  c.body.replaceChildren(lines('rename-failures', failures) || '');
}

function layout() {
  els = {
    root: h('code', { id: 'maintenance-root' }),
    newRoot: h('input', { id: 'relink-folder', placeholder: 'Folder the library moved to', autocomplete: 'off' }),
    renameQuery: h('input', { id: 'rename-query', type: 'search', placeholder: 'Artist or title', autocomplete: 'off' }),
  };
  els.audit = card('audit', 'Library audit', 'Checks every zip archive in the library folder for damage.',
    [button('audit-run', 'Audit the library', runAudit, true)]);
  els.cleanup = card('cleanup', 'Loose files',
    'Packs each MP3 with its CD+G file into one zip beside it; the originals and MP3 files without graphics go to the quarantine folder.',
    [button('cleanup-preview', 'Preview', () => runCleanup(true)), button('cleanup-run', 'Pack into zips', () => runCleanup(false), true)]);
  els.missing = card('missing', 'Missing files', 'Lists the catalog songs whose files are no longer on disk.',
    [button('missing-run', 'Find missing files', findMissing, true)]);
  els.relink = card('relink', 'Library moved', 'Point the catalog at the folder the library now lives in; no rescan is needed.',
    [button('relink-choose', 'Choose folder…', chooseNewRoot)]);
  els.relink.section.insertBefore(h('p', {}, 'Folder now: ', els.root), els.relink.progress);
  els.relink.section.insertBefore(h('form', { class: 'row', onsubmit: relink }, els.newRoot,
    h('button', { type: 'submit', id: 'relink-run' }, 'Relink')), els.relink.progress);
  els.rename = card('rename', 'File names', 'Renames song files to “Artist - Title” (with the disc id in front when there is one).',
    [button('rename-unparsed', 'Songs without artist or title', findUnparsed), button('rename-all', 'Rename all shown to convention', renameAllShown)]);
  els.rename.section.insertBefore(h('form', { class: 'row', onsubmit: findForRename }, els.renameQuery,
    h('button', { type: 'submit', id: 'rename-search' }, 'Find')), els.rename.progress);
  return h('div', { class: 'maintenance-grid' },
    els.audit.section, els.cleanup.section, els.missing.section, els.relink.section, els.rename.section);
}

export async function mount(root, frame) {
  ctx = frame;
  root.replaceChildren(layout());
  await showRoot();
  return { shown: showRoot };
}
