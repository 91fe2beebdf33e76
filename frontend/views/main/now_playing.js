// Now playing: who sings what, how far the song is, and the player's controls beside it
// (pause, stop, key, tempo, volumes, the level meter, the singer's saved key). What it
// shows comes from the player's own reports and the line, never from a guess; between
// turns it shows who is next, not the song that ended.
import { invoke, listen } from '../../bridge.js';
import { h, setData, setProp, setText } from '../../ui.js';
import { ask } from './ask.js';
import { startNext } from './turns.js';
import { change, store, upNext, watchLine, watchPlayer, refreshLine } from './store.js';

let ctx;
let els;

export function clock(secs) {
  const s = Math.max(0, Math.floor(secs || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

const names = (turn) => turn.singer_names.join(' & ');

// The song's length: the audio's own where it reports one (the song ends with it), else
// the graphics'; none for a song that tells neither.
export function songLength(info) {
  if (Number(info?.duration) > 0) return Number(info.duration);
  if (info?.has_cdg && Number(info.cdg_duration) > 0) return Number(info.cdg_duration);
  return null;
}

// Something is on stage: a turn in progress (its song may still be loading) or a song
// the player holds. The controls act only then, and act on the first press: a press right
// after the start reaches the player behind the song's own start.
function onStage() {
  return Boolean(store.view?.in_progress) || (store.info?.state ?? 'stopped') !== 'stopped';
}

function drawTurn() {
  const turn = store.view?.in_progress;
  if (!turn) {
    els.now.replaceChildren('No turn in progress.');
    els.now.classList.add('idle');
    els.now.title = '';
    ctx.clear('now-singing');
  } else {
    els.now.classList.remove('idle');
    els.now.title = [names(turn), turn.song_title, turn.song_artist].filter(Boolean).join(' — ');
    els.now.replaceChildren(...[
      h('strong', {}, names(turn)),
      h('span', { class: 'now-title' }, turn.song_title),
      turn.song_artist ? h('span', { class: 'now-artist' }, turn.song_artist) : null,
      turn.has_file ? null : h('span', { class: 'tag' }, 'no file'),
    ].filter(Boolean));
  }
  drawNext();
  // Whether a song is on stage changed with the line: the player's part follows at once.
  if (store.info) drawPlayer(store.info);
  else drawControls();
}

// "Next up: Bob with “Kiss”" for a place of the line; '' for none.
export function nextUpText(next) {
  if (!next) return '';
  return `Next up: ${next.band_name || next.names.join(' & ')}${next.song_title ? ` with “${next.song_title}”` : ''}`;
}

// Who comes after: between turns the singer the button starts, during one the next in
// line. The line keeps its height when empty, so nothing below it moves.
function drawNext() {
  const text = nextUpText(upNext());
  setText(els.next, text);
  els.next.title = text;
}

function drawControls() {
  const live = onStage();
  for (const control of els.live) setProp(control, 'disabled', !live);
  setProp(els.saveKey, 'disabled', !store.view?.in_progress);
}

// Runs many times a second while a song plays: only what changed is written, and a text
// in place, so a button under the host's pointer is never replaced between press and
// release (which would be no click at all).
function drawPlayer(info) {
  const live = onStage();
  const position = live ? Number(info.position) || 0 : 0;
  const length = live ? songLength(info) : null;
  setText(els.elapsed, clock(position));
  setData(els.elapsed, 'seconds', String(position));
  setText(els.remaining, length === null ? '' : `−${clock(length - position)}`);
  setData(els.remaining, 'seconds', length === null ? '' : String(Math.max(0, length - position)));
  setProp(els.progress, 'max', length ?? 1);
  setProp(els.progress, 'value', length === null ? 0 : Math.min(position, length));
  setText(els.state, info.state);
  setData(els.panel, 'state', info.state);
  setText(els.pause, pauseAsked.or(reportedPaused()) ? 'Resume' : 'Pause');
  // Between turns the key and tempo of the song that ended mean nothing: the next song
  // starts with its singer's own.
  const pitch = live ? info.pitch : 0;
  setText(els.key, formatKey(pitch));
  setData(els.key, 'semitones', String(pitch ?? 0));
  if (document.activeElement !== els.tempo) setProp(els.tempo, 'value', String(live ? info.tempo ?? 1 : 1));
  if (document.activeElement !== els.volume) setProp(els.volume, 'value', String(info.volume ?? 1));
  setProp(els.vocalsRow, 'hidden', !info.has_vocals);
  if (document.activeElement !== els.vocals) setProp(els.vocals, 'value', String(info.vocals_volume ?? 1));
  setText(els.error, info.last_error || '');
  setProp(els.error, 'hidden', !info.last_error);
  drawControls();
}

function formatKey(pitch) {
  const p = Math.round(Number(pitch) || 0);
  return p === 0 ? 'original key' : `${p > 0 ? '+' : '−'}${Math.abs(p)} semitone${Math.abs(p) === 1 ? '' : 's'}`;
}

function drawMeter(levels) {
  const peak = Math.min(1, Math.max(0, Number(levels?.level_peak) || 0));
  els.meterPeak.style.width = `${Math.round(peak * 100)}%`;
  els.meter.dataset.peak = String(peak);
  const bands = Array.isArray(levels?.level_bands) ? levels.level_bands : [];
  [...els.meterBands.children].forEach((bar, i) => {
    bar.style.height = `${Math.round(Math.min(1, Math.max(0, Number(bands[i]) || 0)) * 100)}%`;
  });
}

async function send(what, command, args = {}) {
  await ctx.attempt(what, () => invoke(command, args));
}

// What the host asked of the player last, until its reports show it or a second has
// passed: a second press right after the first goes on from what was asked, not from a
// report that has not caught up with it.
function lastAsked() {
  let asked = null;
  return {
    set(value) { asked = { value, until: Date.now() + 1000 }; },
    or(reported) {
      if (asked && (asked.value === reported || Date.now() >= asked.until)) asked = null;
      return asked ? asked.value : reported;
    },
  };
}
const pauseAsked = lastAsked();
const keyAsked = lastAsked();

const reportedPaused = () => store.info?.state === 'paused';
const reportedKey = () => Math.max(-6, Math.min(6, Math.round(Number(store.info?.pitch) || 0)));

async function togglePause() {
  const pause = !pauseAsked.or(reportedPaused());
  pauseAsked.set(pause);
  setText(els.pause, pause ? 'Resume' : 'Pause');
  await send(pause ? 'Pausing' : 'Resuming', pause ? 'audio_pause' : 'audio_resume');
}

async function stop() {
  await send('Stopping playback', 'audio_stop');
  await refreshLine();
}

function shiftKey(step) {
  const semitones = Math.max(-6, Math.min(6, keyAsked.or(reportedKey()) + step));
  keyAsked.set(semitones);
  return send('The key change', 'audio_set_pitch', { semitones });
}

function setTempo() {
  const tempo = Number(els.tempo.value);
  if (!(tempo >= 0.5 && tempo <= 2)) {
    ctx.notify('The tempo is a number from 0.5 to 2 (1 is the song\'s own speed).', { kind: 'error' });
    return undefined;
  }
  return send('The tempo', 'audio_set_tempo', { tempo });
}

// During a turn the button would end it: the host says so first, and the turn is then
// completed before the next one starts (a start during a turn would replay its song).
async function startNextTurn() {
  const turn = store.view?.in_progress;
  if (!turn) return startNext();
  const next = upNext();
  if (!next) {
    ctx.notify(`Nobody is ready to sing after ${names(turn)}.`, { kind: 'error' });
    return undefined;
  }
  const nextNames = next.band_name || next.names.join(' & ');
  if (!await ask(`End ${names(turn)}'s turn and start ${nextNames}'s?`, {
    yes: 'End it and start the next', no: 'Keep singing',
    detail: `“${turn.song_title}” stops now and ${nextNames}'s song starts.`,
  })) return undefined;
  if (store.view?.in_progress
      && await change(ctx, 'Ending the turn', () => invoke('complete_current')) === undefined) return undefined;
  return startNext();
}

// The key and tempo the singer has now come back by themselves at this singer's next
// turn with this song.
async function saveKey() {
  const turn = store.view?.in_progress;
  if (!turn || !store.info) return;
  const args = { singerName: turn.singer_names[0], artist: turn.song_artist, title: turn.song_title,
    pitch: Number(store.info.pitch) || 0, tempo: Number(store.info.tempo) || 1 };
  const done = await ctx.attempt('Saving the key', () => invoke('save_song_pref', args));
  if (done !== undefined) ctx.notify(`Saved for ${args.singerName}: ${formatKey(args.pitch)}, tempo ${args.tempo} with “${args.title}”.`);
}

function slider(id, label, onchange) {
  const input = h('input', { id, type: 'range', min: 0, max: 1, step: 0.05, value: 1 });
  input.addEventListener('change', () => onchange(Number(input.value)));
  return { input, row: h('label', { class: 'setting', for: id }, h('span', {}, label), input) };
}

export function mountNowPlaying(frame) {
  ctx = frame;
  const volume = slider('master-volume', 'Volume', (v) => send('The volume', 'audio_set_volume', { volume: v }));
  const vocals = slider('vocals-volume', 'Vocal guide', (v) => send('The vocal guide', 'audio_set_vocals_volume', { volume: v }));
  els = {
    now: h('p', { id: 'now', class: 'now idle' }, 'No turn in progress.'),
    next: h('p', { id: 'now-next', class: 'now-next muted' }),
    state: h('span', { id: 'now-state', class: 'muted' }, 'stopped'),
    elapsed: h('span', { id: 'now-elapsed', dataset: { seconds: '0' } }, '0:00'),
    remaining: h('span', { id: 'now-remaining' }),
    progress: h('progress', { id: 'now-progress', value: 0, max: 1 }),
    pause: h('button', { id: 'now-pause', onclick: togglePause, disabled: true }, 'Pause'),
    stop: h('button', { id: 'stop-turn', onclick: stop, disabled: true }, 'Stop'),
    keyDown: h('button', { id: 'key-down', 'aria-label': 'Key down a semitone', onclick: () => shiftKey(-1), disabled: true }, '−'),
    keyUp: h('button', { id: 'key-up', 'aria-label': 'Key up a semitone', onclick: () => shiftKey(1), disabled: true }, '+'),
    key: h('span', { id: 'key-value', class: 'key-value' }, 'original key'),
    tempo: h('input', { id: 'tempo', type: 'number', min: 0.5, max: 2, step: 0.05, value: 1, 'aria-label': 'Tempo', disabled: true }),
    volume: volume.input,
    vocals: vocals.input,
    vocalsRow: vocals.row,
    saveKey: h('button', { id: 'save-key', disabled: true, onclick: saveKey,
      title: 'This singer gets this key and tempo with this song next time' }, 'Save key for this singer'),
    error: h('p', { id: 'now-error', class: 'field-error', role: 'alert', hidden: true }),
    meterPeak: h('span', { class: 'meter-peak' }),
    meterBands: h('span', { class: 'meter-bands' }, Array.from({ length: 11 }, () => h('i'))),
  };
  els.live = [els.pause, els.stop, els.keyDown, els.keyUp, els.tempo];
  els.vocalsRow.hidden = true;
  els.tempo.addEventListener('change', setTempo);
  els.meter = h('div', { id: 'meter', class: 'meter', title: 'Output level' }, els.meterBands, h('span', { class: 'meter-track' }, els.meterPeak));
  els.panel = h('section', { class: 'panel now-playing', id: 'now-playing' },
    h('div', { class: 'now-head' }, els.now, els.state),
    els.next,
    h('div', { class: 'now-time' }, els.elapsed, els.progress, els.remaining),
    h('div', { class: 'buttons transport' },
      h('button', { id: 'start-turn', class: 'primary', onclick: () => startNextTurn() }, 'Start next turn'),
      els.pause,
      els.stop,
      h('span', { class: 'key-control' }, 'Key ', els.keyDown, els.key, els.keyUp),
      h('label', { class: 'key-control', for: 'tempo' }, 'Tempo ', els.tempo),
      els.saveKey),
    els.error,
    h('div', { class: 'now-levels' }, volume.row, els.vocalsRow, els.meter));
  watchLine(drawTurn);
  watchPlayer(drawPlayer);
  listen('meter-levels', drawMeter);
  return els.panel;
}
