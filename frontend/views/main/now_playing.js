// Now playing: who sings what, how far the song is, and the player's controls beside it
// (pause, stop, key, tempo, volumes, the level meter, the singer's saved key). What it
// shows comes from the player's own reports and the line, never from a guess.
import { invoke, listen } from '../../bridge.js';
import { h } from '../../ui.js';
import { startNext } from './turns.js';
import { store, watchLine, watchPlayer, refreshLine } from './store.js';

let ctx;
let els;

export function clock(secs) {
  const s = Math.max(0, Math.floor(secs || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function drawTurn() {
  const turn = store.view?.in_progress;
  els.saveKey.disabled = !turn;
  if (!turn) {
    els.now.replaceChildren('No turn in progress.');
    els.now.classList.add('idle');
    return;
  }
  els.now.classList.remove('idle');
  els.now.replaceChildren(...[
    h('strong', {}, turn.singer_names.join(' & ')),
    h('span', { class: 'now-title' }, turn.song_title),
    turn.song_artist ? h('span', { class: 'now-artist' }, turn.song_artist) : null,
    turn.has_file ? null : h('span', { class: 'tag' }, 'no file'),
  ].filter(Boolean));
}

// The length is known for songs with graphics; other songs show the time sung only.
function drawPlayer(info) {
  const position = Number(info.position) || 0;
  const length = info.has_cdg && info.cdg_duration > 0 ? info.cdg_duration : null;
  els.elapsed.textContent = clock(position);
  els.elapsed.dataset.seconds = String(position);
  els.remaining.textContent = length === null ? '' : `−${clock(length - position)}`;
  els.remaining.dataset.seconds = length === null ? '' : String(Math.max(0, length - position));
  els.progress.max = length ?? 1;
  els.progress.value = length === null ? 0 : Math.min(position, length);
  els.state.textContent = info.state;
  els.panel.dataset.state = info.state;
  els.pause.textContent = info.state === 'paused' ? 'Resume' : 'Pause';
  els.pause.disabled = info.state === 'stopped';
  els.key.textContent = formatKey(info.pitch);
  els.key.dataset.semitones = String(info.pitch ?? 0);
  if (document.activeElement !== els.tempo) els.tempo.value = String(info.tempo ?? 1);
  if (document.activeElement !== els.volume) els.volume.value = String(info.volume ?? 1);
  els.vocalsRow.hidden = !info.has_vocals;
  if (document.activeElement !== els.vocals) els.vocals.value = String(info.vocals_volume ?? 1);
  els.error.textContent = info.last_error || '';
  els.error.hidden = !info.last_error;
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

async function togglePause() {
  const paused = store.info?.state === 'paused';
  await send(paused ? 'Resuming' : 'Pausing', paused ? 'audio_resume' : 'audio_pause');
}

async function stop() {
  await send('Stopping playback', 'audio_stop');
  await refreshLine();
}

function shiftKey(step) {
  const now = Math.round(Number(store.info?.pitch) || 0);
  const semitones = Math.max(-6, Math.min(6, now + step));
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
    state: h('span', { id: 'now-state', class: 'muted' }, 'stopped'),
    elapsed: h('span', { id: 'now-elapsed', dataset: { seconds: '0' } }, '0:00'),
    remaining: h('span', { id: 'now-remaining' }),
    progress: h('progress', { id: 'now-progress', value: 0, max: 1 }),
    pause: h('button', { id: 'now-pause', onclick: togglePause, disabled: true }, 'Pause'),
    key: h('span', { id: 'key-value', class: 'key-value' }, 'original key'),
    tempo: h('input', { id: 'tempo', type: 'number', min: 0.5, max: 2, step: 0.05, value: 1, 'aria-label': 'Tempo' }),
    volume: volume.input,
    vocals: vocals.input,
    vocalsRow: vocals.row,
    saveKey: h('button', { id: 'save-key', disabled: true, onclick: saveKey,
      title: 'This singer gets this key and tempo with this song next time' }, 'Save key for this singer'),
    error: h('p', { id: 'now-error', class: 'field-error', role: 'alert', hidden: true }),
    meterPeak: h('span', { class: 'meter-peak' }),
    meterBands: h('span', { class: 'meter-bands' }, Array.from({ length: 11 }, () => h('i'))),
  };
  els.vocalsRow.hidden = true;
  els.tempo.addEventListener('change', setTempo);
  els.meter = h('div', { id: 'meter', class: 'meter', title: 'Output level' }, els.meterBands, h('span', { class: 'meter-track' }, els.meterPeak));
  els.panel = h('section', { class: 'panel now-playing', id: 'now-playing' },
    h('div', { class: 'now-head' }, els.now, els.state),
    h('div', { class: 'now-time' }, els.elapsed, els.progress, els.remaining),
    els.error,
    h('div', { class: 'buttons transport' },
      h('button', { id: 'start-turn', class: 'primary', onclick: () => startNext() }, 'Start next turn'),
      els.pause,
      h('button', { id: 'stop-turn', onclick: stop }, 'Stop'),
      h('span', { class: 'key-control' }, 'Key ',
        h('button', { id: 'key-down', 'aria-label': 'Key down a semitone', onclick: () => shiftKey(-1) }, '−'),
        els.key,
        h('button', { id: 'key-up', 'aria-label': 'Key up a semitone', onclick: () => shiftKey(1) }, '+')),
      h('label', { class: 'key-control', for: 'tempo' }, 'Tempo ', els.tempo),
      els.saveKey),
    h('div', { class: 'now-levels' }, volume.row, els.vocalsRow, els.meter));
  watchLine(drawTurn);
  watchPlayer(drawPlayer);
  listen('meter-levels', drawMeter);
  return els.panel;
}
