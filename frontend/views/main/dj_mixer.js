// The mixer between the decks: a channel strip per deck (EQ with kills, channel fader,
// level), the crossfader and its curve, the master gain with the master level and the
// limiter's reduction, the master rate and pitch, the autofade, the headphone cue blend,
// and the engine with its output devices. Values follow "dj-state".
import { invoke } from '../../bridge.js';
import { h, setText } from '../../ui.js';
import { liveRange } from './dj_controls.js';
import { deckLetter, levelMeter } from './dj_deck.js';
import { outputOptions } from './output_devices.js';

const kBands = ['high', 'mid', 'low'];

function channelStrip(deck, send) {
  const p = `dj-deck${deck}`;
  const c = { eq: {}, kill: {} };
  const bands = kBands.map((band) => {
    c.eq[band] = liveRange(`${p}-eq-${band}`, band[0].toUpperCase() + band.slice(1), { min: -26, max: 6, step: 0.5, value: 0 },
      (gainDb) => send('The EQ', 'dj_set_eq', { deck, band, gainDb }), { format: (v) => `${v > 0 ? '+' : ''}${v} dB` });
    c.kill[band] = h('input', { type: 'checkbox', id: `${p}-kill-${band}`, title: `Kill ${band}`,
      onchange: () => send('The EQ kill', 'dj_set_eq_kill', { deck, band, on: c.kill[band].checked }) });
    return h('div', { class: 'eq-band' }, c.eq[band].row, h('label', { class: 'kill', for: `${p}-kill-${band}` }, c.kill[band], 'Kill'));
  });
  c.fader = liveRange(`${p}-fader`, 'Fader', { min: 0, max: 1, step: 0.01, value: 1 },
    (gain) => send('The fader', 'dj_set_fader', { deck, gain }), { format: (v) => `${Math.round(v * 100)}` });
  c.root = h('div', { class: 'channel', id: `${p}-channel` }, h('h3', {}, deckLetter(deck)), ...bands, c.fader.row);
  return c;
}

function showChannel(c, snap) {
  for (const band of kBands) {
    c.eq[band].show(snap.eq[`${band}_db`]);
    c.kill[band].checked = Boolean(snap.eq[`kill_${band}`]);
  }
  c.fader.show(snap.fader);
}

export function mixerSection({ send, ctx, els, refresh }) {
  const m = {};
  m.channels = [channelStrip(0, send), channelStrip(1, send)];
  m.crossfader = liveRange('dj-crossfader', 'Crossfader (A ← → B)', { min: 0, max: 1, step: 0.01, value: 0.5 },
    (value) => send('The crossfader', 'dj_set_crossfader', { value }));
  m.curve = h('select', { id: 'dj-curve', 'aria-label': 'Crossfader curve' },
    ...['constant_power', 'sharp', 'linear'].map((c) => h('option', { value: c }, c.replace('_', ' '))));
  m.curve.addEventListener('change', () => send('The crossfader curve', 'dj_set_crossfader_curve', { curve: m.curve.value }));
  m.gain = liveRange('dj-master-gain', 'Master', { min: 0, max: 1.5, step: 0.01, value: 1 },
    (gain) => send('The master gain', 'dj_set_master_gain', { gain }), { format: (v) => `${Math.round(v * 100)} %` });
  m.meter = levelMeter('dj-master-meter');
  m.limiter = h('span', { id: 'dj-limiter', class: 'muted' }, 'Limiter 0.0 dB');
  m.rate = h('input', { id: 'dj-master-rate', type: 'number', min: 0.5, max: 2, step: 0.01, value: 1, 'aria-label': 'Master rate' });
  m.pitch = h('input', { id: 'dj-master-pitch', type: 'number', min: -12, max: 12, step: 1, value: 0, 'aria-label': 'Master pitch (semitones)' });
  const fade = h('input', { id: 'dj-autofade-secs', type: 'number', min: 0, step: 0.5, value: 4, 'aria-label': 'Autofade seconds' });
  m.blend = liveRange('dj-cue-blend', 'Headphones: cue ← → master', { min: 0, max: 1, step: 0.01, value: 0 },
    (value) => send('The cue blend', 'dj_set_cue_blend', { value }));
  m.device = h('select', { id: 'dj-device', 'aria-label': 'Output device' });
  m.device.addEventListener('change', () =>
    send('The DJ output device', 'dj_set_output_device', { device: m.device.value === '' ? null : m.device.value }));
  m.cueDevice = h('input', { id: 'dj-cue-device', type: 'text', placeholder: 'Cue device (empty: none)', 'aria-label': 'Cue device' });
  m.root = h('section', { class: 'panel mixer', id: 'dj-master' }, h('h2', {}, 'Mixer'), els.error,
    h('div', { class: 'channels' }, m.channels[0].root, m.channels[1].root),
    h('div', { class: 'master-row' }, m.gain.row, m.meter.root, m.limiter),
    h('div', { class: 'crossfader' }, m.crossfader.row, m.curve),
    h('details', { class: 'mixer-more', id: 'dj-mixer-more' }, h('summary', {}, 'Master, headphones, engine'),
      h('div', { class: 'actions' }, h('label', { for: 'dj-master-rate' }, 'Rate'), m.rate,
        h('label', { for: 'dj-master-pitch' }, 'Pitch'), m.pitch,
        h('button', { id: 'dj-master-transform-set', type: 'button', onclick: () => send('The master transform', 'dj_set_master_transform', { rate: Number(m.rate.value), pitch: Number(m.pitch.value) }) }, 'Set')),
      h('div', { class: 'actions' }, h('label', { for: 'dj-autofade-secs' }, 'Autofade (s)'), fade,
        h('button', { id: 'dj-autofade', type: 'button', onclick: () => send('The autofade', 'dj_autofade', { fadeSecs: Number(fade.value) }) }, 'Autofade')),
      m.blend.row, els.cue,
      h('div', { class: 'buttons' },
        h('button', { id: 'dj-start', type: 'button', onclick: () => send('Starting the DJ engine', 'dj_start').then(refresh) }, 'Start engine'),
        h('button', {
          id: 'dj-stop', type: 'button',
          onclick: () => { if (window.confirm('Stop the DJ engine? Both decks are unloaded.')) send('Stopping the DJ engine', 'dj_stop').then(refresh); },
        }, 'Stop engine')),
      h('div', { class: 'actions' }, h('label', { for: 'dj-device' }, 'Output'), m.device),
      h('div', { class: 'actions' }, m.cueDevice,
        h('button', { id: 'dj-cue-device-set', type: 'button', onclick: () => send('The cue device', 'dj_set_cue_device', { device: m.cueDevice.value.trim() || null }).then(refresh) }, 'Set cue device'))),
    els.engine);

  m.show = (snap) => {
    snap.decks.forEach((deck, i) => showChannel(m.channels[i], deck));
    m.crossfader.show(snap.crossfader);
    if (document.activeElement !== m.curve) m.curve.value = snap.crossfader_curve;
    m.gain.show(snap.master_gain);
    m.meter.show(snap.master_vu);
    const reduction = Number(snap.limiter_gain_reduction_db) || 0;
    setText(m.limiter, `Limiter ${reduction.toFixed(1)} dB`);
    m.limiter.classList.toggle('active', reduction >= 0.05);
    if (document.activeElement !== m.rate) m.rate.value = String(snap.master_rate);
    if (document.activeElement !== m.pitch) m.pitch.value = String(snap.master_pitch);
    m.blend.show(snap.cue.blend);
  };
  m.loadDevices = async () => {
    const names = await ctx.load('The DJ output devices', () => invoke('dj_list_output_devices'));
    if (names === undefined) return;
    const current = await ctx.load('The DJ output device', () => invoke('dj_get_output_device'));
    const options = await outputOptions(ctx, 'System default', Array.isArray(names) ? names : []);
    if (options === undefined) return;
    m.device.replaceChildren(...options);
    m.device.value = current || '';
  };
  return m;
}
