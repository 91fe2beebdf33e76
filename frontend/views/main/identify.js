// Track identification in the DJ library panel: one pass over both decks' files asks the
// lookup service who made each one and names the entries not yet named by it. The
// progress, the track in hand and the end follow "identify-progress".
import { invoke, listen } from '../../bridge.js';
import { h } from '../../ui.js';
import { ask } from './ask.js';

let ctx;
const els = {};

const tracks = (n) => `${n} track${n === 1 ? '' : 's'}`;

function setRunning(running) {
  els.start.disabled = running;
  els.cancel.disabled = !running;
  els.progress.hidden = !running;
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
export function identifySection(context) {
  ctx = context;
  els.start = h('button', { id: 'identify-start', class: 'primary', onclick: start }, 'Identify tracks');
  els.cancel = h('button', { id: 'identify-cancel', disabled: true, onclick: cancel }, 'Cancel');
  els.progress = h('progress', { id: 'identify-progress', hidden: true });
  els.status = h('p', { id: 'identify-status', class: 'summary', role: 'status' });
  listen('identify-progress', showProgress);
  return h('section', { class: 'panel', id: 'dj-identify' }, h('h2', {}, 'Identify tracks'),
    h('p', { class: 'muted' }, 'Names the decks’ tracks from their sound. The AcoustID client key is entered in Settings.'),
    h('div', { class: 'actions' }, els.start, els.cancel), els.progress, els.status);
}
