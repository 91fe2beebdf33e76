// Track identification in the DJ library panel: one pass over both decks' files asks the
// lookup service who made each one and names the entries not yet named by it. The
// progress, the track in hand and the end follow "identify-progress"; the table of the
// decks' files shows what each came to (the names found, or why it failed) and looks one
// file up again on request.
import { invoke, keyringProblem, listen } from '../../bridge.js';
import { h } from '../../ui.js';
import { ask } from './ask.js';

let ctx;
const els = {};

const tracks = (n) => `${n} track${n === 1 ? '' : 's'}`;

function setRunning(running) {
  els.start.disabled = running || els.noKeyring;
  els.cancel.disabled = !running;
  els.progress.hidden = !running;
  for (const b of els.results.querySelectorAll('button.retry')) b.disabled = running || els.noKeyring;
  els.running = running;
}

const statusText = (r) => {
  if (r.missing) return 'file missing';
  if (r.status === null) return 'not looked up yet';
  if (r.changed) return 'changed since: looked up again next time';
  return { identified: 'identified', no_match: 'no match', error: 'failed' }[r.status] ?? r.status;
};

function foundText(r) {
  if (r.status === 'error') return r.error ?? 'failed (the reason was not kept)';
  if (r.status !== 'identified') return '';
  const names = [r.artist, r.title].filter((t) => t).join(' – ') || 'no names given';
  return r.year ? `${names} (${r.year})` : names;
}

async function refreshResults() {
  const rows = await ctx.load('The identification results', () => invoke('identify_results'));
  if (rows === undefined) return;
  const failed = rows.filter((r) => r.status === 'error').length;
  els.resultsSummary.textContent = rows.length === 0 ? 'No tracks on the decks.'
    : `${rows.filter((r) => r.status === 'identified').length} identified, ${failed} failed, ` +
      `${rows.filter((r) => r.status === null).length} not looked up yet.`;
  els.results.replaceChildren(...rows.map((r) => h('tr', { dataset: { filepath: r.filepath, status: r.status ?? 'none' } },
    h('td', { class: 'file', title: r.filepath }, r.file_name),
    h('td', { class: 'state' }, statusText(r)),
    h('td', { class: r.status === 'error' ? 'found error' : 'found' }, foundText(r)),
    h('td', {}, h('button', { class: 'retry', disabled: els.running || els.noKeyring || r.missing,
      onclick: () => retry(r) }, 'Look up again')))));
}

async function retry(row) {
  setRunning(true);
  const n = await ctx.attempt(`Identifying ${row.file_name}`, () => invoke('identify_track_retry', { filepath: row.filepath }));
  if (n === undefined) setRunning(false);
}

// Without a keyring no key can be had, and no lookup made: the start says why, until a
// later look finds one running.
async function probeKeyring() {
  const missing = await keyringProblem('acoustid_client_key');
  els.noKeyring = Boolean(missing);
  els.keyring.textContent = missing ? missing.message : '';
  els.keyring.hidden = !missing;
  setRunning(Boolean(els.running));
}

function showProgress(p) {
  if (p.phase === 'running') {
    setRunning(true);
    els.progress.max = Math.max(p.total, 1);
    els.progress.value = p.done;
    els.status.textContent = p.current
      ? `Identifying ${p.current}: ${p.done} of ${p.total} done, ${p.identified} identified`
      : `Identifying ${tracks(p.total)}…`;
    return;
  }
  setRunning(false);
  refreshResults();
  const found = `${p.identified} of ${tracks(p.total)} identified`;
  if (p.error) {
    els.status.textContent = `Identification stopped: ${p.error}`;
    ctx.notify(`Identifying tracks: ${p.error}`, { kind: 'error' });
  } else if (p.phase === 'cancelled') {
    els.status.textContent = `Stopped after ${p.done} of ${tracks(p.total)}; ${p.identified} identified.`;
  } else {
    els.status.textContent = p.total ? `Finished: ${found}.` : 'Nothing new to identify: every file is known and unchanged.';
  }
}

async function start() {
  const yes = await ask('Identify the tracks of both decks?', {
    yes: 'Identify',
    detail: 'Each file is looked up at AcoustID and MusicBrainz. Names found replace the artist and title of entries not named by an earlier identification.',
  });
  if (!yes) return;
  setRunning(true);
  const n = await ctx.attempt('Identifying tracks', () => invoke('identify_tracks_start'));
  if (n === undefined) {
    setRunning(false);
    return;
  }
  if (n === 0) els.status.textContent = 'Nothing new to identify: every file is known and unchanged.';
}

async function cancel() {
  if (await ctx.attempt('Stopping the identification', () => invoke('identify_tracks_cancel')) !== undefined)
    els.status.textContent = 'Stopping after the track in hand…';
}

// The panel's section; it listens for the pass's progress from the first mount on.
// `refreshResults` is for the panel's own refreshes (shown, playlists changed).
export function identifySection(context) {
  ctx = context;
  els.start = h('button', { id: 'identify-start', class: 'primary', onclick: start }, 'Identify tracks');
  els.cancel = h('button', { id: 'identify-cancel', disabled: true, onclick: cancel }, 'Cancel');
  els.progress = h('progress', { id: 'identify-progress', hidden: true });
  els.status = h('p', { id: 'identify-status', class: 'summary', role: 'status' });
  els.keyring = h('p', { id: 'identify-keyring', class: 'notice notice-error', hidden: true });
  els.results = h('tbody', { id: 'identify-results' });
  els.resultsSummary = h('p', { id: 'identify-results-summary', class: 'muted' });
  listen('identify-progress', (p) => {
    showProgress(p);
    // Each finished track is in the table as soon as it is cached.
    if (p.phase === 'running' && p.current && p.done > 0) refreshResults();
  });
  return h('section', { class: 'panel', id: 'dj-identify' }, h('h2', {}, 'Identify tracks'),
    h('p', { class: 'muted' }, 'Names the decks’ tracks from their sound. The AcoustID client key is entered in Settings.'),
    els.keyring,
    h('div', { class: 'actions' }, els.start, els.cancel), els.progress, els.status,
    els.resultsSummary,
    h('table', { class: 'line', id: 'identify-table' },
      h('thead', {}, h('tr', {}, ['File', 'Outcome', 'Found, or why not', ''].map((t) => h('th', {}, t)))), els.results));
}

export { refreshResults as refreshIdentifyResults };

// Each time the DJ library comes to the front.
export function identifyShown() {
  return Promise.all([probeKeyring(), refreshResults()]);
}
