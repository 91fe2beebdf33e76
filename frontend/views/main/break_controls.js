// Break music at hand on the Show screen: play it, skip to the next track, stop it with
// a fade, what plays now and next, and its level. It follows "automix-state" (the set)
// and "dj-state" (the level), and reads both once as it opens, so it is never stale.
// When a song ends and the rules say "Crossfade into break music", the break music
// starts here, or the screen says why it cannot.
import { invoke, listen } from '../../bridge.js';
import { h, setText } from '../../ui.js';
import { completion } from './turns.js';

let ctx;
let els;
let names = new Map();  // path -> "Artist – Title" of the break playlist's rows
let status = null;

function fileName(path) {
  return (path || '').split('/').pop();
}

export function breakTrackName(row) {
  if (!row) return '';
  const title = row.title || fileName(row.filepath);
  return row.artist ? `${row.artist} – ${title}` : title;
}

function nameOf(path) {
  if (!path) return '—';
  return names.get(path) || breakTrackName({ filepath: path });
}

function draw() {
  const s = status || { running: false, phase: 'idle', resumable: false };
  els.root.dataset.running = String(Boolean(s.running));
  setText(els.state, s.running ? 'Playing' : s.resumable ? 'Stopped: Play goes on where it stopped' : 'Stopped');
  setText(els.now, s.running ? nameOf(s.current_filepath) : '—');
  els.now.dataset.filepath = s.running ? s.current_filepath || '' : '';
  setText(els.next, s.running ? nameOf(s.next_filepath) : '—');
  els.next.dataset.filepath = s.running ? s.next_filepath || '' : '';
  els.skip.disabled = !s.running;
  if (s.error) say(s.error, 'error');
}

function say(text, kind = 'info') {
  setText(els.said, text || '');
  els.said.dataset.kind = kind;
  els.said.hidden = !text;
}

async function refreshNames() {
  const rows = await ctx.load('The break playlist', () => invoke('dj_get_deck_playlist', { deck: 0 }));
  if (rows === undefined) return;
  names = new Map(rows.map((r) => [r.filepath, breakTrackName(r)]));
  draw();
}

async function refreshStatus() {
  const s = await ctx.load('The break music', () => invoke('automix_get_status'));
  if (s !== undefined) {
    status = s;
    draw();
  }
}

async function act(what, command) {
  const said = await ctx.attempt(what, () => invoke(command));
  if (typeof said === 'string') say(said);
  else if (said === undefined) say('');
  return said;
}

// The song ended and the rules say break music follows: it starts what it needs, or
// the reason it cannot stays on this screen.
async function afterSong() {
  if (completion.mode !== 'auto_crossfade_break') return;
  try {
    say(await invoke('flowgap_play'));
  } catch (error) {
    const text = `Break music could not start after the song: ${error?.message || error}`;
    say(text, 'error');
    ctx.notify(text, { kind: 'error' });
  }
}

function showLevel(snap) {
  const gain = Number(snap?.master_gain);
  // The level is the DJ engine's: there is none to set while it does not run.
  els.level.disabled = !Number.isFinite(gain);
  if (!Number.isFinite(gain) || document.activeElement === els.level) return;
  els.level.value = String(gain);
  setText(els.levelText, `${Math.round(gain * 100)}%`);
}

async function setLevel() {
  const gain = Number(els.level.value);
  setText(els.levelText, `${Math.round(gain * 100)}%`);
  await ctx.attempt('The break music level', () => invoke('dj_set_master_gain', { gain }));
}

export function mountBreakControls(frame) {
  ctx = frame;
  els = {
    state: h('strong', { id: 'break-state' }, 'Stopped'),
    now: h('span', { id: 'break-now' }, '—'),
    next: h('span', { id: 'break-next' }, '—'),
    said: h('p', { id: 'break-said', class: 'muted', role: 'status', hidden: true }),
    level: h('input', { id: 'break-level', type: 'range', min: 0, max: 1.5, step: 0.05, value: 1, disabled: true, 'aria-label': 'Break music level' }),
    levelText: h('span', { id: 'break-level-text', class: 'muted' }, '100%'),
  };
  els.level.addEventListener('change', setLevel);
  els.level.addEventListener('input', () => setText(els.levelText, `${Math.round(Number(els.level.value) * 100)}%`));
  const button = (id, label, what, command, attrs = {}) =>
    h('button', { id, type: 'button', onclick: () => act(what, command), ...attrs }, label);
  els.skip = button('break-skip', 'Next track', 'Skipping to the next break track', 'flowgap_skip', { disabled: true });
  els.root = h('section', { class: 'panel break-controls', id: 'break-controls', dataset: { running: 'false' } },
    h('div', { class: 'panel-head' }, h('h2', {}, 'Break music'), els.state),
    h('div', { class: 'buttons' },
      button('break-play', 'Play break music', 'Playing break music', 'flowgap_play', { class: 'primary' }),
      els.skip,
      button('break-stop', 'Stop break music', 'Stopping break music', 'flowgap_stop')),
    h('dl', { class: 'automix-facts' },
      h('dt', {}, 'Playing'), h('dd', {}, els.now),
      h('dt', {}, 'Next'), h('dd', {}, els.next)),
    h('div', { class: 'setting now-levels' }, h('label', { for: 'break-level' }, 'Level'), els.level, els.levelText),
    els.said);
  listen('automix-state', (s) => {
    status = s;
    draw();
  });
  listen('deck-playlist-updated', (deck) => { if (deck === 0) refreshNames(); });
  listen('dj-state', showLevel);
  listen('dj-engine-error', () => showLevel(null));
  listen('song-completed', afterSong);
  refreshNames();
  refreshStatus();
  invoke('dj_get_snapshot').then(showLevel, () => {});
  return els.root;
}
