// Backups: a backup by hand into a folder the host chooses, rolling automatic backups
// with their interval and retention and the list of the backups in their folder, a
// restore (from that list or from a folder chosen) that shows what a backup holds and
// asks before it replaces anything, and the undo of the last restore from the snapshot
// it took. The page's own preferences travel with each backup; the core keeps only
// those it allows, and hands them back on a restore.
import { invoke } from '../../bridge.js';
import { h, songCount } from '../../ui.js';
import { ask } from './ask.js';

const kAutoDir = 'tunevane-backup-auto-dir';
const kAutoOn = 'tunevane-backup-auto-on';
const kAutoHours = 'tunevane-backup-auto-hours';
const kAutoKeep = 'tunevane-backup-auto-keep';
// The core decides when a backup is due; the page only asks now and then.
const kAutoCheckMs = 10 * 60 * 1000;

let ctx;
let els;
let inspected = null;
let autoTimer = null;

function preferences() {
  const out = {};
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    out[key] = localStorage.getItem(key) ?? '';
  }
  return out;
}

function dateText(seconds) {
  return new Date(seconds * 1000).toLocaleString();
}

function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
}

async function pickFolder(title) {
  const picked = await ctx.attempt('The folder chooser', () => invoke('plugin:dialog|open', { directory: true, title }));
  return typeof picked === 'string' && picked !== '' ? picked : '';
}

async function backUpNow() {
  const destDir = await pickFolder('Choose the folder for the backup');
  if (!destDir) return;
  els.manual.disabled = true;
  els.manualText.textContent = 'Backing up…';
  try {
    const done = await ctx.attempt('The backup', () => invoke('backup_data', { destDir, frontendPreferences: preferences() }));
    els.manualText.textContent = done ?? '';
    if (done) ctx.notify(done);
    if (done && destDir === els.autoDir.value.trim()) refreshList();
  } finally {
    els.manual.disabled = false;
  }
}

// ---- Automatic backups ----

function wholeNumber(input, fallback) {
  const n = Number.parseInt(input.value, 10);
  return Number.isFinite(n) && n >= 0 ? n : fallback;
}

function saveAutoSettings() {
  localStorage.setItem(kAutoDir, els.autoDir.value.trim());
  localStorage.setItem(kAutoOn, String(els.autoOn.checked));
  localStorage.setItem(kAutoHours, String(wholeNumber(els.autoHours, 24)));
  localStorage.setItem(kAutoKeep, String(wholeNumber(els.autoKeep, 10)));
  scheduleAuto();
}

async function runAutomatic(byHand) {
  const destDir = els.autoDir.value.trim();
  if (!destDir) {
    if (byHand) ctx.notify('Automatic backups: choose their folder first.', { kind: 'error' });
    return;
  }
  const run = byHand ? ctx.attempt : ctx.load;
  const outcome = await run('The automatic backup', () => invoke('run_automatic_backup', {
    destDir, intervalHours: wholeNumber(els.autoHours, 24), retention: wholeNumber(els.autoKeep, 10),
    frontendPreferences: preferences(),
  }));
  if (outcome) els.autoText.textContent = outcome.message;
  if (outcome?.created || byHand) refreshList();
}

// ---- The backups of the automatic folder ----

const countText = (b) => (b.song_count === null ? 'an unreadable catalog' : songCount(b.song_count));

async function refreshList() {
  const destDir = els.autoDir.value.trim();
  if (!destDir) {
    els.listText.textContent = 'Choose the folder of the automatic backups to see what it holds.';
    els.list.replaceChildren();
    return;
  }
  const found = await ctx.load('The backups', () => invoke('list_backups_cmd', { destDir }));
  if (found === undefined) return;
  els.listText.textContent = found.length ? '' : 'No backups in this folder yet.';
  els.list.replaceChildren(...found.map((b) => h('tr', { dataset: { folder: b.folder } },
    h('td', { class: 'date' }, b.error ? b.name : dateText(b.created_at)),
    b.error ? h('td', { class: 'damaged', colspan: 3 }, `Cannot be restored: ${b.error}`) : null,
    b.error ? null : h('td', { class: 'size' }, sizeText(b.total_bytes)),
    b.error ? null : h('td', { class: 'songs' }, countText(b)),
    b.error ? null : h('td', { class: 'kind' }, b.automatic ? 'automatic' : 'by hand'),
    h('td', {}, b.error ? null : h('button', { class: 'restore-row', onclick: () => { showSummary(b); askRestore(); } },
      'Restore…')))));
}

function scheduleAuto() {
  if (autoTimer) clearInterval(autoTimer);
  autoTimer = null;
  if (!els.autoOn.checked || !els.autoDir.value.trim()) return;
  autoTimer = setInterval(() => runAutomatic(false), kAutoCheckMs);
  runAutomatic(false);
}

async function chooseAutoDir() {
  const picked = await pickFolder('Choose the folder for automatic backups');
  if (!picked) return;
  els.autoDir.value = picked;
  saveAutoSettings();
}

// ---- Restore ----

function showSummary(summary) {
  inspected = summary;
  els.confirm.hidden = true;
  if (!summary) {
    els.summary.replaceChildren();
    els.restore.disabled = true;
    return;
  }
  const count = summary.song_count === null ? 'an unreadable catalog' : songCount(summary.song_count);
  els.summary.replaceChildren(
    h('li', { id: 'backup-summary-date' }, `Made ${dateText(summary.created_at)} by Tunevane ${summary.app_version}`),
    h('li', { id: 'backup-summary-songs' }, `Catalog: ${count}`),
    h('li', {}, summary.has_session ? 'Holds a saved show.' : 'Holds no saved show.'),
    h('li', {}, `${summary.files.length} files, ${sizeText(summary.total_bytes)}, all checked.`));
  els.restore.disabled = false;
}

async function chooseBackup() {
  const backupDir = await pickFolder('Choose a backup folder (tunevane-backup-…)');
  if (!backupDir) return;
  showSummary(null);
  els.restoreText.textContent = 'Checking the backup…';
  const summary = await ctx.attempt('The backup', () => invoke('inspect_backup_cmd', { backupDir }));
  els.restoreText.textContent = summary ? '' : 'That folder cannot be restored.';
  if (summary) showSummary(summary);
}

function askRestore() {
  if (!inspected) return;
  els.confirmText.textContent = `Restore the backup of ${dateText(inspected.created_at)} (${countText(inspected)})? ` +
    'The catalog and the saved show are replaced; what you have now is kept first in a snapshot under “pre-restore”.';
  els.confirm.hidden = false;
  els.confirm.scrollIntoView?.({ block: 'nearest' });
}

async function restoreFrom(chosen, what) {
  els.restore.disabled = true;
  els.undo.disabled = true;
  els.restoreText.textContent = 'Restoring…';
  const outcome = await ctx.attempt(what, () => invoke('restore_backup_cmd', {
    backupDir: chosen.folder, expectedCreatedAt: chosen.created_at, currentFrontendPreferences: preferences(),
  }));
  els.restore.disabled = !inspected;
  if (!outcome) {
    els.restoreText.textContent = '';
    await refreshUndo();
    return;
  }
  for (const [key, value] of Object.entries(outcome.frontend_preferences)) localStorage.setItem(key, value);
  els.restoreText.textContent = `${outcome.message} The data from before is in ${outcome.snapshot_dir}.`;
  document.body.dataset.restored = 'true';
  ctx.notify(outcome.message, { kind: 'error', key: 'restart' });
  await refreshUndo();
}

async function restore() {
  els.confirm.hidden = true;
  if (inspected) await restoreFrom(inspected, 'The restore');
}

// ---- Undoing the last restore ----

let snapshot = null;

async function refreshUndo() {
  snapshot = (await ctx.load('The last restore', () => invoke('last_restore_snapshot_cmd'))) ?? null;
  els.undo.disabled = !snapshot;
  els.undoText.textContent = snapshot
    ? `The data from before the last restore, kept ${dateText(snapshot.created_at)}: ${countText(snapshot)}, ` +
      `${snapshot.has_session ? 'with' : 'without'} a saved show.`
    : 'No restore has been made here yet.';
}

async function undoRestore() {
  if (!snapshot) return;
  const chosen = snapshot;
  const yes = await ask('Undo the last restore?', { yes: 'Undo the restore',
    detail: `The catalog and the saved show go back to what they were before it (${dateText(chosen.created_at)}, ` +
      `${countText(chosen)}); what you have now is kept in a snapshot first, so this too can be undone.` });
  if (yes) await restoreFrom(chosen, 'Undoing the restore');
}

function layout() {
  els = {
    manual: h('button', { class: 'primary', id: 'backup-now' }, 'Back up now…'),
    manualText: h('p', { class: 'muted', id: 'backup-now-text' }),
    autoOn: h('input', { type: 'checkbox', id: 'backup-auto-on' }),
    autoDir: h('input', { type: 'text', id: 'backup-auto-dir', placeholder: 'a folder for the rolling backups' }),
    autoHours: h('input', { type: 'number', id: 'backup-auto-hours', min: 0, step: 1 }),
    autoKeep: h('input', { type: 'number', id: 'backup-auto-keep', min: 0, max: 100, step: 1 }),
    autoText: h('p', { class: 'muted', id: 'backup-auto-text' }),
    summary: h('ul', { id: 'backup-summary' }),
    restore: h('button', { id: 'backup-restore', disabled: true }, 'Restore this backup…'),
    restoreText: h('p', { class: 'muted', id: 'backup-restore-text' }),
    confirmText: h('span', { id: 'backup-confirm-text' }),
    list: h('tbody', { id: 'backup-list' }),
    listText: h('p', { class: 'muted', id: 'backup-list-text' }),
    undo: h('button', { id: 'backup-undo', disabled: true, onclick: undoRestore }, 'Undo the last restore…'),
    undoText: h('p', { class: 'muted', id: 'backup-undo-text' }),
  };
  els.confirm = h('div', { id: 'backup-confirm', class: 'notice notice-error', hidden: true }, els.confirmText, ' ',
    h('button', { id: 'backup-confirm-yes', class: 'primary', onclick: restore }, 'Restore it'), ' ',
    h('button', { id: 'backup-confirm-no', onclick: () => { els.confirm.hidden = true; } }, 'Keep what I have'));
  els.manual.addEventListener('click', backUpNow);
  els.restore.addEventListener('click', askRestore);
  els.autoDir.value = localStorage.getItem(kAutoDir) ?? '';
  els.autoOn.checked = localStorage.getItem(kAutoOn) === 'true';
  els.autoHours.value = localStorage.getItem(kAutoHours) ?? '24';
  els.autoKeep.value = localStorage.getItem(kAutoKeep) ?? '10';
  for (const input of [els.autoOn, els.autoDir, els.autoHours, els.autoKeep]) input.addEventListener('change', saveAutoSettings);
  els.autoDir.addEventListener('change', refreshList);
  return h('div', { class: 'maintenance-grid' },
    h('section', { class: 'panel', id: 'backup-manual' },
      h('h2', {}, 'Back up'),
      h('p', {}, 'A backup folder holds the catalog, the saved show and the window settings, each with its checksum.'),
      h('div', { class: 'actions' }, els.manual), els.manualText),
    h('section', { class: 'panel', id: 'backup-automatic' },
      h('h2', {}, 'Automatic backups'),
      h('p', {}, h('label', {}, els.autoOn, ' Make a backup when the newest is older than the interval')),
      h('div', { class: 'setting' }, h('label', { for: 'backup-auto-dir' }, 'Folder'), els.autoDir,
        h('button', { id: 'backup-auto-choose', onclick: chooseAutoDir }, 'Folder…')),
      h('div', { class: 'setting' }, h('label', { for: 'backup-auto-hours' }, 'Interval in hours'), els.autoHours),
      h('div', { class: 'setting' }, h('label', { for: 'backup-auto-keep' }, 'Automatic backups to keep (up to 100)'), els.autoKeep),
      h('p', { class: 'muted' }, 'Only backups made here are removed; backups made by hand stay.'),
      h('div', { class: 'actions' }, h('button', { id: 'backup-auto-run', onclick: () => runAutomatic(true) }, 'Check now')),
      els.autoText),
    h('section', { class: 'panel', id: 'backup-list-part' },
      h('h2', {}, 'Backups in the automatic folder'),
      h('div', { class: 'actions' }, h('button', { id: 'backup-list-refresh', onclick: refreshList }, 'Look again')),
      els.listText,
      h('table', { class: 'line' }, h('thead', {}, h('tr', {}, ['Made', 'Size', 'Catalog', 'Kind', ''].map((t) => h('th', {}, t)))),
        els.list)),
    h('section', { class: 'panel', id: 'backup-restore-part' },
      h('h2', {}, 'Restore'),
      h('div', { class: 'actions' }, h('button', { id: 'backup-choose', onclick: chooseBackup }, 'Choose a backup…')),
      els.summary, h('div', { class: 'actions' }, els.restore), els.confirm, els.restoreText,
      h('h3', {}, 'Undo the last restore'), els.undoText, h('div', { class: 'actions' }, els.undo)));
}

export async function mount(root, frame) {
  ctx = frame;
  root.replaceChildren(layout());
  scheduleAuto();
  await Promise.all([refreshList(), refreshUndo()]);
  return { shown: () => Promise.all([refreshList(), refreshUndo()]) };
}
