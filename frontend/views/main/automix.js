// The DJ panel's break music, first on the tab: the one-touch play, skip and stop, what
// the running set does (phase, current and next track, the coming transition, the tracks
// after it, the last error), and automix: plan the break playlist with a seed (shown, and a field to type one) and a
// mode, undo the last plan, start, resume, skip, pick the next track, stop and the
// emergency stop. The status follows "automix-state" (and is read as the panel opens);
// the playlist and the undo button follow "deck-playlist-updated".
import { invoke, listen } from '../../bridge.js';
import { h } from '../../ui.js';
import { ask } from './ask.js';
import { breakTrackName } from './break_controls.js';
import { transitionCountdown } from './dj_countdown.js';

let ctx;
let els;
let playlist = [];  // deck 0's rows, for the next-track choice and the names
let lastRunning = null;
let lastStatus = null;
let shownPlan = null;  // the paths of the plan on show, in play order

const kPhases = {
  idle: 'Stopped',
  loading_next: 'Loading the next track',
  cued: 'Next track cued',
  transitioning: 'Mixing into the next track',
  end_of_set: 'Last track of the set',
};

function clock(secs) {
  const s = Math.max(0, Math.floor(secs || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function fileName(path) {
  return (path || '').split('/').pop();
}

// "Artist – Title" from the playlist row, or the file name when the row is gone.
function trackName(path) {
  if (!path) return '—';
  return breakTrackName(playlist.find((t) => t.filepath === path) || { filepath: path });
}

const planTrackName = breakTrackName;

function transitionText(kind, start, duration, beats) {
  if (!kind) return '—';
  const how = kind === 'beatlocked' ? `Beat-locked mix${beats ? ` over ${beats} beats` : ''}` : 'Fade';
  return `${how} at ${clock(start)} (${Number(duration).toFixed(1)} s)`;
}

// --- plan and undo ------------------------------------------------------------------------

async function refreshUndo() {
  try {
    els.undo.disabled = (await invoke('automix_can_undo')) === false;
  } catch {
    // Unknown: leave the button usable; the undo itself says when there is nothing.
    els.undo.disabled = false;
  }
}

function clearPlan(text) {
  shownPlan = null;
  els.planSeed.textContent = text;
  els.planSeed.dataset.seed = '';
  els.planTracks.replaceChildren();
  els.planSkipped.hidden = true;
}

function showPlan(plan) {
  shownPlan = plan.tracks.map((t) => t.filepath);
  els.planSeed.textContent = plan.seed ? `Seed ${plan.seed}` : 'In the playlist’s order';
  els.planSeed.dataset.seed = plan.seed || '';
  const into = new Map(plan.transitions.map((t) => [t.from_filepath, t]));
  els.planTracks.replaceChildren(...plan.tracks.map((t) => {
    const next = into.get(t.filepath);
    return h('li', { dataset: { filepath: t.filepath } },
      h('span', { class: 'title' }, planTrackName(t)),
      h('span', { class: 'muted' }, [typeof t.bpm === 'number' ? `${t.bpm.toFixed(1)} BPM` : '', t.key_camelot || '',
        typeof t.duration_secs === 'number' ? clock(t.duration_secs) : '']
        .filter(Boolean).join(' · ')),
      next ? h('span', { class: 'tag' }, transitionText(next.transition, next.start_at_secs, next.duration_secs, next.duration_beats)) : null);
  }));
  els.planSkipped.hidden = plan.skipped.length === 0;
  const why = plan.skipped_reasons || [];
  els.planSkipped.textContent = plan.skipped.length
    ? `Left out: ${plan.skipped.map((p, i) => (why[i] ? `${fileName(p)} (${why[i]})` : fileName(p))).join('; ')}` : '';
}

async function plan(event) {
  event?.preventDefault();
  const seed = els.seed.value.trim();
  const mode = els.mode.value;
  const args = { seed: seed === '' ? null : seed, allowSameArtist: mode === '' ? null : mode === 'allow', startWith: null };
  const planned = await ctx.attempt('Planning the break music', () => invoke('automix_plan', args));
  if (planned !== undefined) showPlan(planned);
  await refreshUndo();
}

async function undo() {
  const done = await ctx.attempt('Undoing the plan', () => invoke('automix_undo_plan'));
  if (done !== undefined) clearPlan('Plan undone: the playlist has its order from before.');
  await refreshUndo();
}

// --- the set ------------------------------------------------------------------------------

function chosenStart() {
  return els.nextChoice.value === '' ? null : els.nextChoice.value;
}

async function start() {
  const startWith = els.startFromChoice.checked ? chosenStart() : null;
  // A set's start empties the undo, so a plan made on the way cannot be taken back.
  if (els.replan.checked && !(await ask('Plan the break playlist again and start?', {
    yes: 'Plan and start', no: 'Cancel', detail: 'The playlist gets the new order; the order it has now cannot be put back.',
  }))) return;
  const started = await ctx.attempt('Starting automix', () =>
    invoke('automix_start', { startWith, replan: els.replan.checked }));
  if (started !== undefined) showPlan(started);
  await refreshUndo();
}

async function resume() {
  const startWith = els.startFromChoice.checked ? chosenStart() : null;
  const resumed = await ctx.attempt('Resuming automix', () => invoke('automix_resume', { startWith }));
  if (resumed !== undefined) showPlan(resumed);
}

async function panic() {
  const sure = await ask('Emergency stop automix?', {
    yes: 'Stop automix now', no: 'Keep mixing',
    detail: 'The louder deck keeps playing on its own; the other deck pauses and the mix stops where it is.',
  });
  if (sure) await ctx.attempt('The emergency stop', () => invoke('automix_panic'));
}

async function setNext() {
  const filepath = chosenStart();
  if (!filepath) return ctx.notify('Choosing the next track: pick one from the playlist first.', { kind: 'error' });
  await ctx.attempt('Choosing the next track', () => invoke('automix_set_next', { filepath }));
}

async function oneTouch(what, command) {
  const said = await ctx.attempt(what, () => invoke(command));
  if (typeof said === 'string') ctx.notify(said, { kind: 'info' });
}

// --- status -------------------------------------------------------------------------------

function showStatus(s) {
  lastStatus = s;
  els.status.dataset.phase = s.phase;
  els.status.dataset.running = String(Boolean(s.running));
  els.phase.textContent = kPhases[s.phase] || s.phase;
  els.current.textContent = trackName(s.current_filepath);
  els.current.dataset.filepath = s.current_filepath || '';
  els.next.textContent = trackName(s.next_filepath);
  els.next.dataset.filepath = s.next_filepath || '';
  els.transition.textContent = transitionText(s.transition, s.transition_start_secs, s.transition_duration_secs);
  els.transition.dataset.kind = s.transition || '';
  els.countdown.status(s);
  els.upcoming.replaceChildren(...(s.upcoming || []).map((t) =>
    h('li', { dataset: { filepath: t.filepath } }, planTrackName(t),
      h('span', { class: 'muted' }, typeof t.bpm === 'number' ? ` ${t.bpm.toFixed(1)} BPM` : ''))));
  els.upcomingNone.hidden = !s.running || (s.upcoming || []).length > 0;
  // The error belongs to the one status that reported it; the next status clears it.
  els.error.textContent = s.error || '';
  els.error.hidden = !s.error;
  // Only resume waits on the status: the page may open while a set plays and before the
  // runner says so, and stopping must work then.
  els.resume.disabled = Boolean(s.running) || !s.resumable;
  if (s.running !== lastRunning) {
    lastRunning = s.running;
    refreshUndo();  // a start empties the undo slot
  }
  showSetOrder();
}

// A set that plays or waits to go on (after a restart too) plays the playlist's order,
// which its plan wrote there: that order is the plan on show until another is made.
function showSetOrder() {
  if (shownPlan || !playlist.length || !(lastStatus?.running || lastStatus?.resumable)) return;
  showPlan({ seed: null, tracks: playlist, transitions: [], skipped: [] });
  els.planSeed.textContent = 'The set plays the break playlist’s order.';
}

async function refreshStatus() {
  const s = await ctx.load('The break music', () => invoke('automix_get_status'));
  if (s !== undefined) showStatus(s);
}

async function refreshPlaylist() {
  const rows = await ctx.load('The break playlist', () => invoke('dj_get_deck_playlist', { deck: 0 }));
  if (rows === undefined) return;
  playlist = rows;
  // A plan on show describes the playlist only while the playlist still starts with it.
  if (shownPlan && !shownPlan.every((path, i) => rows[i]?.filepath === path)) {
    clearPlan('The break playlist has changed since the last plan.');
  }
  const chosen = els.nextChoice.value;
  els.nextChoice.replaceChildren(h('option', { value: '' }, rows.length ? 'Choose a track…' : 'The break playlist is empty'),
    ...rows.map((t) => h('option', { value: t.filepath }, trackName(t.filepath))));
  els.nextChoice.value = rows.some((t) => t.filepath === chosen) ? chosen : '';
  els.count.textContent = `${rows.length} track${rows.length === 1 ? '' : 's'} on the break playlist (Deck A)`;
  showSetOrder();
}

// --- layout -------------------------------------------------------------------------------

function planSection() {
  els.seed = h('input', { id: 'automix-seed', type: 'text', inputmode: 'numeric', autocomplete: 'off', placeholder: 'Any seed', 'aria-label': 'Seed' });
  els.mode = h('select', { id: 'automix-mode', 'aria-label': 'Artists' },
    h('option', { value: '' }, 'Artists: as in the settings'),
    h('option', { value: 'spread' }, 'Spread each artist’s tracks'),
    h('option', { value: 'allow' }, 'Allow an artist back to back'));
  els.undo = h('button', { id: 'automix-undo', type: 'button', disabled: true, onclick: undo }, 'Undo plan');
  els.planSeed = h('p', { id: 'automix-plan-seed', class: 'summary', role: 'status' }, 'Not planned yet.');
  els.planTracks = h('ol', { id: 'automix-plan-tracks', class: 'queue automix-plan' });
  els.planSkipped = h('p', { id: 'automix-plan-skipped', class: 'muted', hidden: true });
  els.count = h('p', { id: 'automix-count', class: 'muted' });
  return h('section', { class: 'panel', id: 'automix-planner' }, h('h2', {}, 'Automix plan'),
    els.count,
    h('form', { class: 'buttons', onsubmit: plan }, els.seed, els.mode,
      h('button', { id: 'automix-plan', type: 'submit', class: 'primary' }, 'Plan'), els.undo),
    h('p', { class: 'muted' }, 'Planning reorders the break playlist; the same seed plans the same order again. Leave the seed empty for a new one.'),
    els.planSeed, els.planTracks, els.planSkipped);
}

function setSection() {
  const button = (id, label, onclick, attrs = {}) => h('button', { id, type: 'button', onclick, ...attrs }, label);
  els.replan = h('input', { id: 'automix-replan', type: 'checkbox' });
  els.startFromChoice = h('input', { id: 'automix-start-from-choice', type: 'checkbox' });
  els.nextChoice = h('select', { id: 'automix-next-choice', 'aria-label': 'Track' });
  els.resume = button('automix-resume', 'Resume', resume);
  els.stop = button('automix-stop', 'Stop automix', () => ctx.attempt('Stopping automix', () => invoke('automix_stop')));
  els.panic = button('automix-panic', 'Emergency stop', panic, { class: 'danger' });
  els.skip = button('automix-skip', 'Skip to next', () => ctx.attempt('Skipping', () => invoke('automix_skip_next')));
  els.phase = h('strong', { id: 'automix-phase' }, kPhases.idle);
  els.current = h('span', { id: 'automix-current' }, '—');
  els.next = h('span', { id: 'automix-next' }, '—');
  els.transition = h('span', { id: 'automix-transition' }, '—');
  els.countdown = transitionCountdown();
  els.upcoming = h('ol', { id: 'automix-upcoming', class: 'queue' });
  els.upcomingNone = h('p', { class: 'muted', hidden: true }, 'Nothing after the next track.');
  els.error = h('p', { id: 'automix-error', class: 'field-error', role: 'alert', hidden: true });
  els.status = h('div', { id: 'automix-status', class: 'automix-status', dataset: { phase: 'idle', running: 'false' } },
    h('p', {}, els.phase),
    h('dl', { class: 'automix-facts' },
      h('dt', {}, 'Playing'), h('dd', {}, els.current),
      h('dt', {}, 'Next'), h('dd', {}, els.next),
      h('dt', {}, 'Transition'), h('dd', {}, els.transition, ' ', els.countdown.root)),
    h('h3', {}, 'After that'), els.upcoming, els.upcomingNone, els.error);
  return h('section', { class: 'panel', id: 'automix-set' }, h('h2', {}, 'Break music'),
    h('div', { class: 'buttons' },
      button('flowgap-play', 'Play break music', () => oneTouch('Playing break music', 'flowgap_play'), { class: 'primary' }),
      button('flowgap-skip', 'Next track', () => oneTouch('Skipping to the next track', 'flowgap_skip')),
      button('flowgap-stop', 'Fade out', () => oneTouch('Stopping break music', 'flowgap_stop'))),
    h('h3', {}, 'Automix'),
    h('div', { class: 'buttons' }, button('automix-start', 'Start automix', start, { class: 'primary' }), els.resume, els.skip, els.stop, els.panic),
    h('label', { class: 'switch', for: 'automix-replan' }, els.replan, 'Plan again before starting'),
    h('div', { class: 'buttons' }, els.nextChoice, button('automix-set-next', 'Play next', setNext)),
    h('label', { class: 'switch', for: 'automix-start-from-choice' }, els.startFromChoice, 'Start or resume with the chosen track'),
    els.status);
}

export function mountAutomix(root, context) {
  ctx = context;
  els = {};
  root.append(h('div', { class: 'columns automix', id: 'automix-panel' }, setSection(), planSection()));
  listen('automix-state', showStatus);
  listen('deck-playlist-updated', (deck) => {
    if (deck !== 0) return;
    refreshPlaylist();
    refreshUndo();
  });
  refreshPlaylist();
  refreshUndo();
  refreshStatus();
  return { shown: () => { refreshPlaylist(); refreshUndo(); refreshStatus(); } };
}
