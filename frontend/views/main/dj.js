// The DJ decks by hand: per deck load a file, play, pause, seek, rate, nudge, key lock,
// EQ with kills, effects and the channel fader; the crossfader and its curve, the master
// gain and transform, sync, autofade, the headphone cue and its blend, and the output
// devices. What the panel shows follows "dj-state"; engine and cue failures show in the
// panel's own error line until the engine runs again.
import { invoke, listen } from '../../bridge.js';
import { h } from '../../ui.js';
import { mountAutomix } from './automix.js';
import { outputOptions } from './output_devices.js';

let ctx;
let els;

function clock(secs) {
  const s = Math.max(0, Math.floor(secs || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function send(what, command, args = {}) {
  return ctx.attempt(what, () => invoke(command, args));
}

function showError(text) {
  els.error.textContent = text || '';
  els.error.hidden = !text;
}

function range(id, label, attrs, onchange) {
  const input = h('input', { id, type: 'range', ...attrs });
  input.addEventListener('change', () => onchange(Number(input.value)));
  return { input, row: h('div', { class: 'setting' }, h('label', { for: id }, label), input) };
}

function check(id, label, onchange) {
  const input = h('input', { id, type: 'checkbox' });
  input.addEventListener('change', () => onchange(input.checked));
  return { input, row: h('label', { class: 'setting', for: id }, input, ' ', label) };
}

function fxArgs(deck, d) {
  const v = (k) => Number(d.fx[k].input.value);
  const on = (k) => d.fx[k].input.checked;
  return {
    deck, filter: v('filter'), filterOn: on('filterOn'), filterWet: 1, delayWet: v('delayWet'), delayBeats: v('delayBeats'),
    delayFeedback: 0.45, delayOn: on('delayOn'), reverbWet: v('reverbWet'), reverbSize: 0.84, reverbOn: on('reverbOn'),
    flangerWet: v('flangerWet'), flangerDepth: 0.65, flangerOn: on('flangerOn'),
  };
}

function deckSection(deck) {
  const p = `dj-deck${deck}`;
  const d = { fx: {} };
  d.path = h('input', { id: `${p}-path`, type: 'text', placeholder: 'Path of an audio file' });
  d.title = h('span', { id: `${p}-title` }, 'Empty');
  d.state = h('span', { id: `${p}-state` }, 'empty');
  d.position = h('span', { id: `${p}-position`, dataset: { seconds: '0' } }, '0:00');
  d.info = h('span', { id: `${p}-info`, class: 'muted' });
  const load = async (event) => {
    event.preventDefault();
    const loaded = await send('Loading the track', 'dj_load_track', { deck, filepath: d.path.value.trim() });
    if (loaded !== undefined) showError('');
  };
  const button = (id, label, what, command, args = {}) =>
    h('button', { id: `${p}-${id}`, onclick: () => send(what, command, { deck, ...args }) }, label);
  const seek = h('input', { id: `${p}-seek`, type: 'number', min: 0, step: 1, value: 0 });
  d.rate = range(`${p}-rate`, 'Rate', { min: 0.5, max: 2, step: 0.01, value: 1 }, (rate) => send('The rate', 'dj_set_rate', { deck, rate }));
  d.fader = range(`${p}-fader`, 'Fader', { min: 0, max: 1, step: 0.01, value: 1 }, (gain) => send('The fader', 'dj_set_fader', { deck, gain }));
  d.keylock = check(`${p}-keylock`, 'Key lock', (on) => send('The key lock', 'dj_set_keylock', { deck, on }));
  const nudge = (offset) => h('button', {
    id: `${p}-nudge-${offset > 0 ? 'up' : 'down'}`,
    onpointerdown: () => send('Nudging', 'dj_nudge', { deck, offset, active: true }),
    onpointerup: () => send('Nudging', 'dj_nudge', { deck, offset, active: false }),
  }, offset > 0 ? 'Nudge +' : 'Nudge −');
  const bands = ['low', 'mid', 'high'].map((band) => {
    const gain = range(`${p}-eq-${band}`, `EQ ${band} (dB)`, { min: -26, max: 6, step: 1, value: 0 },
      (gainDb) => send('The EQ', 'dj_set_eq', { deck, band, gainDb }));
    const kill = check(`${p}-kill-${band}`, `Kill ${band}`, (on) => send('The EQ kill', 'dj_set_eq_kill', { deck, band, on }));
    d[`eq_${band}`] = gain;
    d[`kill_${band}`] = kill;
    return h('div', { class: 'eq-band' }, gain.row, kill.row);
  });
  const fxChange = () => send('The effects', 'dj_set_fx', fxArgs(deck, d));
  const fxRange = (key, label, attrs) => { d.fx[key] = range(`${p}-fx-${key}`, label, attrs, fxChange); return d.fx[key].row; };
  const fxCheck = (key, label) => { d.fx[key] = check(`${p}-fx-${key}`, label, fxChange); return d.fx[key].row; };
  d.root = h('section', { class: 'panel', id: p },
    h('h2', {}, `Deck ${deck === 0 ? 'A' : 'B'}`),
    h('p', {}, d.title, ' · ', d.state, ' · ', d.position, ' ', d.info),
    h('form', { onsubmit: load }, d.path, h('button', { id: `${p}-load`, type: 'submit' }, 'Load')),
    h('div', { class: 'buttons' },
      button('play', 'Play', 'Playing the deck', 'dj_play'),
      button('pause', 'Pause', 'Pausing the deck', 'dj_pause'),
      button('unload', 'Unload', 'Unloading the deck', 'dj_unload'),
      button('sync', 'Sync', 'Syncing the deck', 'dj_sync'),
      nudge(-0.05), nudge(0.05)),
    h('div', { class: 'setting' }, h('label', { for: `${p}-seek` }, 'Jump to (seconds)'), seek,
      h('button', { id: `${p}-seek-set`, onclick: () => send('Jumping', 'dj_seek', { deck, positionSecs: Number(seek.value) }) }, 'Set')),
    d.rate.row, d.keylock.row, d.fader.row, ...bands,
    h('h3', {}, 'Effects'),
    fxCheck('filterOn', 'Filter'), fxRange('filter', 'Filter (low ← → high)', { min: -1, max: 1, step: 0.05, value: 0 }),
    fxCheck('delayOn', 'Delay'), fxRange('delayWet', 'Delay mix', { min: 0, max: 1, step: 0.05, value: 0.3 }),
    fxRange('delayBeats', 'Delay beats', { min: 0.125, max: 4, step: 0.125, value: 1 }),
    fxCheck('reverbOn', 'Reverb'), fxRange('reverbWet', 'Reverb mix', { min: 0, max: 1, step: 0.05, value: 0.25 }),
    fxCheck('flangerOn', 'Flanger'), fxRange('flangerWet', 'Flanger mix', { min: 0, max: 1, step: 0.05, value: 0 }),
    h('h3', {}, 'Headphone cue'),
    check(`${p}-cue`, 'Send to the cue', (on) => send('The cue', 'dj_set_cue_enabled', { deck, on })).row);
  return d;
}

function showDeck(d, snap) {
  d.state.textContent = snap.state;
  d.position.textContent = clock(snap.position_secs);
  d.position.dataset.seconds = String(snap.position_secs);
  const t = snap.track;
  d.title.textContent = t ? (t.artist ? `${t.artist} – ${t.title}` : t.title) : 'Empty';
  d.info.textContent = t ? [t.bpm ? `${t.bpm.toFixed(1)} BPM` : '', t.key_camelot || '', clock(t.duration_secs)].filter(Boolean).join(' · ') : '';
  d.root.dataset.state = snap.state;
  if (document.activeElement !== d.rate.input) d.rate.input.value = String(snap.rate);
  if (document.activeElement !== d.fader.input) d.fader.input.value = String(snap.fader);
  d.keylock.input.checked = snap.keylock;
  for (const band of ['low', 'mid', 'high']) {
    if (document.activeElement !== d[`eq_${band}`].input) d[`eq_${band}`].input.value = String(snap.eq[`${band}_db`]);
    d[`kill_${band}`].input.checked = snap.eq[`kill_${band}`];
  }
}

// What the output's audio thread was granted: a host whose mix clicks under load sees at
// once whether it runs in real time.
function threadWords(scheduling) {
  return scheduling && scheduling.text ? `, audio thread ${scheduling.text}` : '';
}

function showSnapshot(snap) {
  els.root.dataset.engine = snap ? 'running' : 'stopped';
  els.engine.textContent = snap
    ? `Engine running at ${snap.sample_rate} Hz on ${snap.device_name || 'the system default'}${threadWords(snap.scheduling)}`
    : 'Engine stopped';
  if (!snap) return;
  snap.decks.forEach((deck, i) => showDeck(els.decks[i], deck));
  if (document.activeElement !== els.crossfader.input) els.crossfader.input.value = String(snap.crossfader);
  els.curve.value = snap.crossfader_curve;
  if (document.activeElement !== els.gain.input) els.gain.input.value = String(snap.master_gain);
  els.cue.textContent = snap.cue.configured
    ? (snap.cue.active ? `Cue on ${snap.cue.device_name} at ${snap.cue.sample_rate} Hz` : `Cue unavailable: ${snap.cue.error || 'stopped'}`)
    : 'No cue device';
}

async function refresh() {
  const snap = await ctx.load('The DJ engine', () => invoke('dj_get_snapshot'));
  if (snap !== undefined) showSnapshot(snap);
}

async function loadDevices() {
  const names = await ctx.load('The DJ output devices', () => invoke('dj_list_output_devices'));
  if (names === undefined) return;
  const current = await ctx.load('The DJ output device', () => invoke('dj_get_output_device'));
  const options = await outputOptions(ctx, 'System default', Array.isArray(names) ? names : []);
  if (options === undefined) return;
  els.device.replaceChildren(...options);
  els.device.value = current || '';
}

function masterSection() {
  els.crossfader = range('dj-crossfader', 'Crossfader (A ← → B)', { min: 0, max: 1, step: 0.01, value: 0.5 },
    (value) => send('The crossfader', 'dj_set_crossfader', { value }));
  els.curve = h('select', { id: 'dj-curve' }, ...['constant_power', 'sharp', 'linear'].map((c) => h('option', { value: c }, c.replace('_', ' '))));
  els.curve.addEventListener('change', () => send('The crossfader curve', 'dj_set_crossfader_curve', { curve: els.curve.value }));
  els.gain = range('dj-master-gain', 'Master gain', { min: 0, max: 1.5, step: 0.05, value: 1 },
    (gain) => send('The master gain', 'dj_set_master_gain', { gain }));
  const rate = h('input', { id: 'dj-master-rate', type: 'number', min: 0.5, max: 2, step: 0.01, value: 1 });
  const pitch = h('input', { id: 'dj-master-pitch', type: 'number', min: -12, max: 12, step: 1, value: 0 });
  const fade = h('input', { id: 'dj-autofade-secs', type: 'number', min: 0, step: 0.5, value: 4 });
  const blend = range('dj-cue-blend', 'Cue blend (cue ← → master)', { min: 0, max: 1, step: 0.05, value: 0 },
    (value) => send('The cue blend', 'dj_set_cue_blend', { value }));
  els.device = h('select', { id: 'dj-device' });
  els.device.addEventListener('change', () =>
    send('The DJ output device', 'dj_set_output_device', { device: els.device.value === '' ? null : els.device.value }));
  els.cueDevice = h('input', { id: 'dj-cue-device', type: 'text', placeholder: 'Cue device name (empty: none)' });
  return h('section', { class: 'panel', id: 'dj-master' }, h('h2', {}, 'Mixer'),
    els.engine, els.error,
    h('div', { class: 'buttons' },
      h('button', { id: 'dj-start', onclick: () => send('Starting the DJ engine', 'dj_start').then(refresh) }, 'Start engine'),
      h('button', {
        id: 'dj-stop',
        onclick: () => { if (window.confirm('Stop the DJ engine? Both decks are unloaded.')) send('Stopping the DJ engine', 'dj_stop').then(refresh); },
      }, 'Stop engine')),
    els.crossfader.row,
    h('div', { class: 'setting' }, h('label', { for: 'dj-curve' }, 'Curve'), els.curve),
    els.gain.row,
    h('div', { class: 'setting' }, h('label', { for: 'dj-master-rate' }, 'Master rate'), rate,
      h('label', { for: 'dj-master-pitch' }, 'Master pitch (semitones)'), pitch,
      h('button', { id: 'dj-master-transform-set', onclick: () => send('The master transform', 'dj_set_master_transform', { rate: Number(rate.value), pitch: Number(pitch.value) }) }, 'Set')),
    h('div', { class: 'setting' }, h('label', { for: 'dj-autofade-secs' }, 'Autofade (seconds)'), fade,
      h('button', { id: 'dj-autofade', onclick: () => send('The autofade', 'dj_autofade', { fadeSecs: Number(fade.value) }) }, 'Autofade')),
    blend.row, els.cue,
    h('div', { class: 'setting' }, h('label', { for: 'dj-device' }, 'Output device'), els.device),
    h('div', { class: 'setting' }, h('label', { for: 'dj-cue-device' }, 'Cue device'), els.cueDevice,
      h('button', { id: 'dj-cue-device-set', onclick: () => send('The cue device', 'dj_set_cue_device', { device: els.cueDevice.value.trim() || null }).then(refresh) }, 'Set')));
}

function layout() {
  els = {
    engine: h('p', { id: 'dj-engine' }, 'Engine stopped'),
    error: h('p', { id: 'dj-error', class: 'field-error', role: 'alert', hidden: true }),
    cue: h('p', { id: 'dj-cue' }, 'No cue device'),
  };
  els.decks = [deckSection(0), deckSection(1)];
  els.root = h('div', { class: 'columns', id: 'dj-panel' }, els.decks[0].root, masterSection(), els.decks[1].root);
  return els.root;
}

export function mount(root, context) {
  ctx = context;
  root.append(layout());
  const automix = mountAutomix(root, context);
  listen('dj-state', (snap) => { showSnapshot(snap); });
  listen('dj-engine-error', (e) => { showError(`DJ engine: ${e.message}`); refresh(); });
  listen('dj-cue-error', (e) => showError(`Headphone cue: ${e.message}`));
  loadDevices();
  refresh();
  return { shown: () => { refresh(); loadDevices(); automix.shown(); } };
}
