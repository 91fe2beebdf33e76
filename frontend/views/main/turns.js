// Starting turns: the next singer, a chosen request at once, and the next turn after a
// song's end when the completion mode says so, with a countdown the host may cancel.
// A song that cannot start (its file is gone or unreadable) is not tried again and
// again: the host is offered to skip that song, or that singer, and go on.
import { invoke, listen } from '../../bridge.js';
import { h } from '../../ui.js';
import { change, refreshLine, store } from './store.js';

let ctx;
// Songs that could not start so far. A failure can reach the window before the answer
// of the start that caused it; that turn is then over and is not announced.
let startFailures = 0;

export const completion = { mode: 'silence', delay: 10, crossfade: 3 };
const countdown = { timer: null, endsAt: 0, el: null };

// The banner lasts as long as the turn: the Show screen takes it down when the turn ends.
function announce(turn) {
  ctx.notify(`Now singing: ${turn.singer_names.join(' & ')} — ${turn.song_title}`, { key: 'now-singing' });
}

async function startWith(what, start) {
  cancelCountdown();
  const failuresBefore = startFailures;
  let refused = null;
  const turn = await ctx.attempt(what, () => start().catch((error) => {
    refused = error;
    throw error;
  }));
  await refreshLine();
  if (turn && startFailures === failuresBefore) announce(turn);
  if (refused && /^Song file (not found|path is relative)/.test(refused.message ?? '')) offerSkip(`${what}: ${refused.message}`);
  return turn;
}

export const startNext = () => startWith('Starting a turn', () => invoke('start_playing'));
export const playNow = (requestId) => startWith('Singing now', () => invoke('play_request_now', { requestId }));

// The request that would be tried again, with its singers and its place in the line.
function stuckTurn() {
  const next = store.nextUp;
  if (!next || !next.request_id) return null;
  const slots = store.view?.slots ?? [];
  const slot = slots.find((s) => s.request_id === next.request_id)
    ?? slots.find((s) => (s.singer_ids ?? []).includes(next.singer_ids?.[0]));
  const names = next.stage_names?.length ? next.stage_names : slot?.names ?? [];
  return { ...next, names, song: slot?.song_title || slot?.song_label || 'the song', slots };
}

function offerSkip(text) {
  const stuck = stuckTurn();
  const actions = [];
  if (stuck) {
    actions.push({ id: 'skip-song', label: 'Skip this song', run: () => skipSong(stuck) });
    if (!stuck.is_group && stuck.slots.length > 1) {
      actions.push({ id: 'skip-singer', label: `Skip ${stuck.names[0] ?? 'this singer'} for now`, run: () => skipSinger(stuck) });
    }
  }
  ctx.notify(text, { kind: 'error', key: 'song-start-failed', actions });
}

async function skipSong(stuck) {
  ctx.clear('song-start-failed');
  const removed = await change(ctx, 'Skipping the song', () => invoke('delete_request', { requestId: stuck.request_id }));
  if (removed === undefined) return;
  await goOn(`Skipped “${stuck.song}” for ${stuck.names.join(' & ')}: its file could not be played.`);
}

// The singer goes to the end of the line with their songs and the next singer sings.
async function skipSinger(stuck) {
  ctx.clear('song-start-failed');
  const moved = await change(ctx, 'Skipping the singer', () =>
    invoke('move_singer', { singerId: stuck.singer_ids[0], toSlot: stuck.slots.length - 1 }));
  if (moved === undefined) return;
  await goOn(`${stuck.names[0]} waits at the end of the line: “${stuck.song}” could not be played.`);
}

// The show goes on with the next singer; the notice keeps what was skipped.
async function goOn(skipped) {
  ctx.notify(skipped, { key: 'skipped' });
  if (!store.nextUp) return;
  const failuresBefore = startFailures;
  const turn = await startNext();
  if (turn && startFailures === failuresBefore) {
    ctx.notify(`${skipped} Now singing: ${turn.singer_names.join(' & ')} — ${turn.song_title}`, { key: 'skipped' });
  }
}

// ---- After a song's end ----

function cancelCountdown() {
  if (countdown.timer !== null) clearTimeout(countdown.timer);
  countdown.timer = null;
  if (countdown.el) countdown.el.hidden = true;
}

// Drawn once a second, as the whole seconds left change, and woken then only.
function drawCountdown() {
  countdown.timer = null;
  const ms = countdown.endsAt - Date.now();
  if (ms <= 0) {
    cancelCountdown();
    startNext();
    return;
  }
  const left = Math.ceil(ms / 1000);
  countdown.el.querySelector('.countdown-text').textContent = `Next turn in ${left} s`;
  countdown.el.dataset.seconds = String(left);
  countdown.timer = setTimeout(drawCountdown, ms - (left - 1) * 1000);
}

function beginCountdown() {
  cancelCountdown();
  if (!store.nextUp) return;
  countdown.endsAt = Date.now() + Math.max(0, completion.delay) * 1000;
  countdown.el.hidden = false;
  drawCountdown();
}

export function countdownBar() {
  countdown.el = h('div', { class: 'countdown', id: 'auto-advance', hidden: true },
    h('span', { class: 'countdown-text' }),
    h('button', { id: 'auto-advance-now', class: 'primary', onclick: () => startNext() }, 'Start now'),
    h('button', { id: 'auto-advance-cancel', onclick: () => cancelCountdown() }, 'Cancel'));
  return countdown.el;
}

export async function loadCompletion() {
  const [mode, delay, crossfade] = await Promise.all([
    ctx.load('The completion mode', () => invoke('get_completion_mode')),
    ctx.load('The auto-advance delay', () => invoke('get_auto_advance_delay')),
    ctx.load('The crossfade length', () => invoke('get_crossfade_secs')),
  ]);
  if (mode !== undefined) completion.mode = mode;
  if (delay !== undefined) completion.delay = delay;
  if (crossfade !== undefined) completion.crossfade = crossfade;
  return completion;
}

export function startTurns(frame) {
  ctx = frame;
  // The song did not start and its singer is back in the line: no one is on stage.
  // Keyed, so the success of the start that caused it does not clear it.
  listen('song-start-failed', async (failed) => {
    startFailures += 1;
    await refreshLine();
    offerSkip(`${failed.message} — the turn was taken back.`);
  });
  listen('song-completed', async () => {
    await refreshLine();
    if (completion.mode === 'delay_then_auto_play') beginCountdown();
  });
  listen('session-reset', cancelCountdown);
}
