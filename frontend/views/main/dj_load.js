// Loading a track onto a deck from anywhere a track is listed: a Load A / Load B pair for
// every track row, rows that can be dragged onto a deck, and the one load that asks before
// it cuts off a deck that is playing.
import { invoke } from '../../bridge.js';
import { h, setData, setProp, setText } from '../../ui.js';
import { ask } from './ask.js';

// The drag type of a track row: its JSON { filepath, title, artist }.
export const kTrackType = 'application/x-tunevane-track';

const letter = (deck) => (deck === 0 ? 'A' : 'B');
const label = (t) => t.title || (t.filepath || '').split('/').pop();

export async function loadOntoDeck(ctx, deck, track) {
  let snap = null;
  try { snap = await invoke('dj_get_snapshot'); } catch { /* no engine yet: the load starts it */ }
  const now = snap?.decks?.[deck];
  if (now?.state === 'playing') {
    const playing = now.track ? label({ title: now.track.title, filepath: now.track.source_key }) : 'a track';
    const sure = await ask(`Deck ${letter(deck)} is playing “${playing}”. Load “${label(track)}” in its place?`, {
      yes: `Load onto Deck ${letter(deck)}`, no: 'Keep it playing', detail: 'The playing track stops at once.',
    });
    if (!sure) return undefined;
  }
  return ctx.attempt(`Loading Deck ${letter(deck)}`, () => invoke('dj_load_track', { deck, filepath: track.filepath }));
}

// A track's tempo as the track lists show it.
export const fmtBpm = (bpm) => (typeof bpm === 'number' ? bpm.toFixed(1) : '—');

// What a kept track row (title, artist, tempo, key cells first) shows of the track it holds
// now; the title cell is the caller's, as the lists word it differently.
export function fillTrackRow(row, t) {
  row.listTrack = t;
  setData(row, 'filepath', t.filepath);
  row.classList.toggle('missing', Boolean(t.missing));
  const [, artist, bpm, key] = row.cells;
  setText(artist, t.artist || '');
  setText(bpm, fmtBpm(t.bpm));
  setText(key, t.key_camelot ?? '—');
  for (const button of row.querySelectorAll('.load-deck')) setProp(button, 'disabled', Boolean(t.missing));
}

// `track` is a row's track, or a function that answers the track a kept row shows now.
const current = (track) => (typeof track === 'function' ? track : () => track);

// The Load A and Load B buttons of a track row (a kept row sets their `disabled` itself).
export function loadButtons(ctx, track) {
  const now = current(track);
  return [0, 1].map((deck) => h('button', {
    type: 'button', class: `load-deck load-deck-${deck}`, title: `Load onto Deck ${letter(deck)}`,
    disabled: typeof track !== 'function' && track.missing ? true : null,
    onclick: (event) => { event.stopPropagation(); loadOntoDeck(ctx, deck, now()); },
  }, `Load ${letter(deck)}`));
}

// Makes a track row draggable onto a deck; a missing file is not.
export function draggableTrack(row, track) {
  const now = current(track);
  if (typeof track !== 'function' && track.missing) return row;
  row.draggable = true;
  row.addEventListener('dragstart', (event) => {
    const t = now();
    if (t.missing) {
      event.preventDefault();
      return;
    }
    event.dataTransfer.setData(kTrackType, JSON.stringify({ filepath: t.filepath, title: t.title || '', artist: t.artist || '' }));
    event.dataTransfer.setData('text/plain', t.filepath);
    event.dataTransfer.effectAllowed = 'copy';
  });
  return row;
}
