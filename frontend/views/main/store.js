// The show as the main window knows it: the line view, the singers and the player's
// state. One store, fed by the core's events and refreshed after every change a panel
// makes, so the Show and Singers panels always draw the same line and never a stale one.
import { invoke, listen, readShared } from '../../bridge.js';

// Every event after which the line may read differently.
export const kLineEvents = [
  'song-completed', 'song-start-failed', 'session-reset', 'line-skip-events',
  'singer-request', 'singer-cancelled', 'singer-checked-in', 'singer-renamed', 'singer-paused', 'singer-unpaused',
  'singers-pause-expired', 'banned-singers', 'group-invite-response', 'applause-count',
  'remote-add-singer', 'remote-add-song', 'remote-delete-singer', 'remote-move-singer', 'remote-remove-request',
  'remote-play', 'remote-stop', 'remote-next',
  // Song lengths measured since the line was read: its waits change.
  'song-lengths-known',
  // Said by the core after every change of the line, whoever made it, and by the page
  // itself once a change a remote asked for has gone through.
  'line-changed',
];

export const store = { view: null, singers: [], nextUp: null, info: null };

const lineWatchers = new Set();
const playerWatchers = new Set();
let inFlight = null;
let queued = null;
let loadFailed = () => {};

async function fetchLine() {
  const [view, singers, nextUp] = await Promise.all([
    invoke('get_line_view'), invoke('get_singers'), invoke('get_next_up'),
  ]);
  store.view = view;
  store.singers = Array.isArray(singers) ? singers : [];
  store.nextUp = nextUp ?? null;
  for (const watcher of lineWatchers) {
    try {
      watcher(store);
    } catch (error) {
      console.error('a line view failed to draw', error);
    }
  }
}

// A refresh asked for while one runs waits for it and then reads again, once for all who
// asked meanwhile: every caller gets a view read after its own change.
export function refreshLine() {
  if (inFlight) {
    queued ??= inFlight.then(() => {
      queued = null;
      return refreshLine();
    });
    return queued;
  }
  inFlight = fetchLine().catch((error) => loadFailed(error)).finally(() => { inFlight = null; });
  return inFlight;
}

// The line as it stands, for a view that comes up and has changed nothing: the read in
// flight or the last one serves, as every change since has an event that reads again.
// Only a store that has nothing yet reads for it.
export function readLine() {
  if (inFlight) return inFlight;
  if (store.view) return Promise.resolve();
  return refreshLine();
}

// The place that sings next: the core's next-up when no one is singing; while someone
// is, the core's next-up is the song on stage, and the next is the first place after it
// that can sing. None when nobody can.
export function upNext(view = store.view) {
  const next = store.nextUp;
  if (!next?.request_id || !view) return null;
  const slots = view.slots ?? [];
  if (!view.in_progress) return slots.find((s) => s.request_id === next.request_id) ?? null;
  return slots.find((s) => !s.is_current && !s.paused && s.request_id && s.song_label !== null) ?? null;
}

export function watchLine(watcher) {
  lineWatchers.add(watcher);
  if (store.view) watcher(store);
  return () => lineWatchers.delete(watcher);
}

export function watchPlayer(watcher) {
  playerWatchers.add(watcher);
  if (store.info) watcher(store.info);
  return () => playerWatchers.delete(watcher);
}

// Runs a change the host asked for and reads the line again, whatever came of it.
export async function change(ctx, what, work) {
  const done = await ctx.attempt(what, work);
  await refreshLine();
  return done;
}

let lastState = null;
// Counts the player's reports: an answer to a read asked for before the latest report is
// older than it and is dropped, so a view never steps back to a state already left.
let reports = 0;

function followPlayer(info) {
  if (!info) return;
  store.info = info;
  // A turn started or ended somewhere else (a phone's remote, the song's end): the line
  // moves with it.
  if (lastState !== null && info.state !== lastState) refreshLine();
  lastState = info.state;
  for (const watcher of playerWatchers) watcher(info);
}

// The player's state read now, for a view that must not wait for the next report.
export async function readPlayer(read = () => invoke('audio_get_info')) {
  const before = reports;
  const info = await read();
  if (reports === before) followPlayer(info);
}

let started = false;

export function startStore(ctx) {
  if (started) return refreshLine();
  started = true;
  loadFailed = (error) => ctx.load('The line', () => Promise.reject(error));
  for (const event of kLineEvents) listen(event, () => refreshLine());
  listen('playback-info', (info) => {
    reports += 1;
    followPlayer(info);
  });
  readPlayer(() => readShared('audio_get_info')).catch(() => {});
  return refreshLine();
}
