// One deck of the console: what it holds (title, artist, tempo, key, elapsed and remaining
// time, beat phase, level), its waveform strip with the cue points, transport, rate and
// nudge, key lock, the four cue points, the effects and the headphone cue switch; loaded
// from a typed path, the file chooser, a track row's Load button or a row dropped on it.
// What it shows comes from "dj-state"; only a change of what is on show touches the page.
import { invoke } from '../../bridge.js';
import { h, setText } from '../../ui.js';
import { chooser } from './file_choice.js';
import { holdButton, liveRange } from './dj_controls.js';
import { kTrackType, loadOntoDeck } from './dj_load.js';
import { waveformStrip } from './dj_waveform.js';

export const deckLetter = (deck) => (deck === 0 ? 'A' : 'B');

export function clock(secs) {
  const s = Math.max(0, Math.floor(secs || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// A level meter's fill for a linear peak, on a 48 dB scale, in steps of 2 %.
export function meterFill(peak) {
  if (!(peak > 0)) return 0;
  const db = 20 * Math.log10(peak);
  return Math.round(Math.min(1, Math.max(0, (db + 48) / 48)) * 50) / 50;
}

// A two-channel meter that writes the page only when a bar moves by a step.
export function levelMeter(id) {
  const bars = [h('span', { class: 'meter-bar' }), h('span', { class: 'meter-bar' })];
  const root = h('div', { class: 'meter', id, role: 'meter', 'aria-label': 'Level' }, ...bars);
  const shown = [-1, -1];
  return {
    root,
    show(vu) {
      [vu ? vu.peak_l : 0, vu ? vu.peak_r : 0].forEach((peak, i) => {
        const fill = meterFill(peak);
        if (fill === shown[i]) return;
        shown[i] = fill;
        bars[i].style.transform = `scaleX(${fill})`;
        bars[i].classList.toggle('hot', fill >= 0.98);
      });
    },
  };
}

const kFx = [
  { name: 'filter', label: 'Filter', on: 'filterOn', knobs: [
    { key: 'filter', label: 'Low ← → high', min: -1, max: 1, step: 0.01, value: 0 },
    { key: 'filterWet', label: 'Mix', min: 0, max: 1, step: 0.01, value: 1 }] },
  { name: 'delay', label: 'Delay', on: 'delayOn', knobs: [
    { key: 'delayWet', label: 'Mix', min: 0, max: 1, step: 0.01, value: 0.3 },
    { key: 'delayBeats', label: 'Beats', min: 0.125, max: 4, step: 0.125, value: 1 },
    { key: 'delayFeedback', label: 'Feedback', min: 0, max: 1, step: 0.01, value: 0.45 }] },
  { name: 'reverb', label: 'Reverb', on: 'reverbOn', knobs: [
    { key: 'reverbWet', label: 'Mix', min: 0, max: 1, step: 0.01, value: 0.25 },
    { key: 'reverbSize', label: 'Size', min: 0, max: 1, step: 0.01, value: 0.84 }] },
  { name: 'flanger', label: 'Flanger', on: 'flangerOn', knobs: [
    { key: 'flangerWet', label: 'Mix', min: 0, max: 1, step: 0.01, value: 0 },
    { key: 'flangerDepth', label: 'Depth', min: 0, max: 1, step: 0.01, value: 0.65 }] },
];

// The effects: the engine takes all thirteen values at once, so each control sends the
// whole set as the page holds it.
function fxSection(p, deck, send) {
  const ranges = {};
  const switches = {};
  const args = () => {
    const out = { deck };
    for (const fx of kFx) {
      out[fx.on] = switches[fx.on].checked;
      for (const k of fx.knobs) out[k.key] = Number(ranges[k.key].input.value);
    }
    return out;
  };
  const apply = () => send('The effects', 'dj_set_fx', args());
  const rows = kFx.map((fx) => {
    switches[fx.on] = h('input', { type: 'checkbox', id: `${p}-fx-${fx.on}`, onchange: apply });
    const knobs = fx.knobs.map((k) => {
      ranges[k.key] = liveRange(`${p}-fx-${k.key}`, k.label, { min: k.min, max: k.max, step: k.step, value: k.value }, apply,
        { format: (v) => (k.key === 'delayBeats' ? `${v}` : k.key === 'filter' ? v.toFixed(2) : `${Math.round(v * 100)} %`) });
      return ranges[k.key].row;
    });
    return h('div', { class: 'fx-row' }, h('label', { class: 'switch', for: `${p}-fx-${fx.on}` }, switches[fx.on], fx.label), ...knobs);
  });
  return h('details', { class: 'fx', id: `${p}-fx` }, h('summary', {}, 'Effects'), ...rows);
}

function cueSection(p, deck, send, refreshCues) {
  const slots = [0, 1, 2, 3].map((slot) => {
    const at = h('span', { class: 'cue-at muted' }, '—');
    const act = (what, command) => async () => {
      if (await send(what, command, { deck, slot }) !== undefined) refreshCues();
    };
    const jump = h('button', { type: 'button', class: 'cue-jump', disabled: true, onclick: act('Jumping to the cue', 'dj_jump_cue') }, `Cue ${slot + 1}`);
    const clear = h('button', { type: 'button', class: 'cue-clear', disabled: true, title: `Clear cue ${slot + 1}`, 'aria-label': `Clear cue ${slot + 1}`, onclick: act('Clearing the cue', 'dj_clear_cue') }, '×');
    const row = h('div', { class: 'cue-slot', dataset: { slot, set: 'false' } },
      jump, at,
      h('button', { type: 'button', class: 'cue-set', onclick: act('Setting the cue', 'dj_set_cue') }, 'Set'), clear);
    return { row, at, jump, clear };
  });
  return {
    root: h('div', { class: 'cue-points', id: `${p}-cues` }, ...slots.map((s) => s.row)),
    show(list) {
      slots.forEach((s, slot) => {
        const c = list.find((x) => x.slot === slot);
        s.row.dataset.set = String(Boolean(c));
        s.row.dataset.seconds = c ? String(c.position_secs) : '';
        setText(s.at, c ? clock(c.position_secs) + `.${String(Math.floor((c.position_secs % 1) * 10))}` : '—');
        s.jump.disabled = !c;
        s.clear.disabled = !c;
      });
    },
  };
}

function infoSection(p) {
  const el = {
    title: h('span', { id: `${p}-title`, class: 'deck-title' }, 'Empty'),
    artist: h('span', { id: `${p}-artist`, class: 'deck-artist muted' }),
    state: h('span', { id: `${p}-state`, class: 'deck-state' }, 'empty'),
    delay: h('span', { id: `${p}-stretch-delay`, class: 'deck-state deck-delay', hidden: true }),
    bpm: h('span', { id: `${p}-bpm`, class: 'deck-bpm' }, '— BPM'),
    key: h('span', { id: `${p}-key`, class: 'deck-key' }, '—'),
    position: h('span', { id: `${p}-position`, class: 'deck-elapsed', dataset: { seconds: '0' } }, '0:00'),
    remaining: h('span', { id: `${p}-remaining`, class: 'deck-remaining', dataset: { seconds: '0' } }, '-0:00'),
    phase: h('span', { class: 'beat-phase-fill' }),
  };
  el.phaseBox = h('span', { class: 'beat-phase', id: `${p}-phase`, title: 'Beat phase' }, el.phase);
  el.root = h('div', { class: 'deck-info' },
    h('div', { class: 'deck-names' }, el.title, el.artist),
    h('div', { class: 'deck-facts' }, el.state, el.delay, el.bpm, el.key, el.phaseBox, el.position, el.remaining));
  return el;
}

export function deckSection(deck, { send, ctx }) {
  const p = `dj-deck${deck}`;
  const d = { deck, source: '', cues: [], phaseShown: -1 };
  const info = infoSection(p);
  d.info = info;
  d.meter = levelMeter(`${p}-meter`);
  const refreshCues = async () => {
    const file = d.source;
    const list = file ? await ctx.load('The cue points', () => invoke('dj_get_cues', { filepath: file })) : [];
    if (list === undefined || file !== d.source) return;
    d.cueList.show(list);
    d.wave.cues(list);
  };
  d.refreshCues = refreshCues;
  d.wave = waveformStrip(deck, {
    seek: (positionSecs) => send('Jumping', 'dj_seek', { deck, positionSecs }),
    jump: (slot) => send('Jumping to the cue', 'dj_jump_cue', { deck, slot }),
  });
  d.cueList = cueSection(p, deck, send, refreshCues);

  d.path = h('input', { id: `${p}-path`, type: 'text', autocomplete: 'off', spellcheck: 'false', placeholder: 'Path of an audio file', 'aria-label': `Deck ${deckLetter(deck)} file` });
  const loadTyped = (event) => {
    event?.preventDefault();
    const filepath = d.path.value.trim();
    if (!filepath) return ctx.notify(`Loading Deck ${deckLetter(deck)}: choose or type a file first.`, { kind: 'error' });
    return loadOntoDeck(ctx, deck, { filepath });
  };
  const button = (id, label, what, command, extra = {}) =>
    h('button', { type: 'button', id: `${p}-${id}`, onclick: () => send(what, command, { deck }), ...extra }, label);
  d.rate = liveRange(`${p}-rate`, 'Rate', { min: 0.5, max: 2, step: 0.001, value: 1 },
    (rate) => send('The rate', 'dj_set_rate', { deck, rate }), { format: (v) => `${v >= 1 ? '+' : ''}${((v - 1) * 100).toFixed(1)} %` });
  const nudge = (offset) => holdButton({ id: `${p}-nudge-${offset > 0 ? 'up' : 'down'}`, title: offset > 0 ? 'Hold to speed up' : 'Hold to slow down' },
    offset > 0 ? 'Nudge +' : 'Nudge −',
    () => send('Nudging', 'dj_nudge', { deck, offset, active: true }),
    () => send('Nudging', 'dj_nudge', { deck, offset, active: false }));
  d.keylock = h('input', { type: 'checkbox', id: `${p}-keylock`, onchange: () => send('The key lock', 'dj_set_keylock', { deck, on: d.keylock.checked }) });
  d.cue = h('input', { type: 'checkbox', id: `${p}-cue`, onchange: () => send('The cue', 'dj_set_cue_enabled', { deck, on: d.cue.checked }) });

  d.root = h('section', { class: 'panel deck', id: p, dataset: { state: 'empty' } },
    h('h2', {}, `Deck ${deckLetter(deck)}`),
    info.root, d.wave.root,
    h('div', { class: 'deck-transport buttons' },
      button('play', 'Play', 'Playing the deck', 'dj_play', { class: 'primary' }),
      button('pause', 'Pause', 'Pausing the deck', 'dj_pause'),
      button('sync', 'Sync', 'Syncing the deck', 'dj_sync'),
      nudge(-0.05), nudge(0.05), d.meter.root),
    h('div', { class: 'deck-rate' }, d.rate.row,
      h('label', { class: 'switch', for: `${p}-keylock` }, d.keylock, 'Key lock'),
      h('label', { class: 'switch', for: `${p}-cue` }, d.cue, 'Headphones')),
    d.cueList.root,
    fxSection(p, deck, send),
    h('form', { class: 'deck-load actions', onsubmit: loadTyped }, d.path,
      chooser(ctx, d.path, 'plugin:dialog|open', { title: `Choose a track for Deck ${deckLetter(deck)}` },
        { label: 'File…', id: `${p}-choose`, picked: () => loadTyped() }),
      h('button', { id: `${p}-load`, type: 'submit' }, 'Load'),
      button('unload', 'Unload', 'Unloading the deck', 'dj_unload')));
  acceptDrops(d.root, deck, ctx);
  return d;
}

// A track row dragged from a list onto a deck loads it there.
function acceptDrops(root, deck, ctx) {
  const carries = (event) => event.dataTransfer && Array.from(event.dataTransfer.types).includes(kTrackType);
  root.addEventListener('dragover', (event) => {
    if (!carries(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    root.classList.add('drop-target');
  });
  root.addEventListener('dragleave', (event) => { if (!root.contains(event.relatedTarget)) root.classList.remove('drop-target'); });
  root.addEventListener('drop', (event) => {
    root.classList.remove('drop-target');
    if (!carries(event)) return;
    event.preventDefault();
    let track;
    try { track = JSON.parse(event.dataTransfer.getData(kTrackType)); } catch { return; }
    if (track && typeof track.filepath === 'string') loadOntoDeck(ctx, deck, track);
  });
}

function showPhase(d, phase) {
  const step = typeof phase === 'number' ? Math.floor(phase * 8) / 8 : -1;
  if (step === d.phaseShown) return;
  d.phaseShown = step;
  d.info.phaseBox.dataset.known = String(step >= 0);
  d.info.phase.style.transform = `scaleX(${Math.max(0, step + 0.125)})`;
}

// While the deck is stretched (key lock, master tempo or pitch), how far its sound comes
// after its place, and whether the stretch ever fell behind.
function showDelay(el, snap) {
  const ms = Math.round((snap.stretch_delay_secs || 0) * 1000);
  const late = snap.late_frames || 0;
  const shown = `${ms}/${late}`;
  if (shown === el.delayShown) return;
  el.delayShown = shown;
  el.delay.hidden = ms <= 0;
  el.delay.dataset.late = String(late > 0);
  setText(el.delay, `+${ms} ms`);
  el.delay.setAttribute('aria-label', `Key lock delay ${ms} ms`);
  el.delay.title = `Key lock: the stretched sound plays ${ms} ms after the deck's place` +
    (late > 0 ? `; ${late} frames of it came too late and were heard as silence` : '');
}

export function showDeck(d, snap, masterRate) {
  const t = snap.track;
  const el = d.info;
  setText(el.state, snap.state);
  showDelay(el, snap);
  d.root.dataset.state = snap.state;
  d.root.dataset.nudge = String(Boolean(snap.nudge_active));
  const duration = t ? t.duration_secs : 0;
  el.position.dataset.seconds = String(snap.position_secs);
  el.remaining.dataset.seconds = String(Math.max(0, duration - snap.position_secs));
  setText(el.position, clock(snap.position_secs));
  // Rounded up, so the remaining time reads 0:00 only at the very end.
  setText(el.remaining, `-${clock(Math.ceil(Math.max(0, duration - snap.position_secs)))}`);
  setText(el.title, t ? t.title || t.source_key.split('/').pop() : 'Empty');
  setText(el.artist, t ? t.artist || '' : '');
  const bpm = t && typeof t.bpm === 'number' ? t.bpm * snap.rate * (masterRate || 1) : null;
  setText(el.bpm, bpm ? `${bpm.toFixed(1)} BPM` : '— BPM');
  el.bpm.title = t && typeof t.bpm === 'number' ? `The track's own tempo: ${t.bpm.toFixed(1)} BPM${t.grid_manual ? ' (tapped)' : ''}` : '';
  setText(el.key, t && t.key_camelot ? t.key_camelot : '—');
  showPhase(d, snap.beat_phase);
  d.meter.show(snap.vu);
  d.wave.show(t, snap.position_secs);
  const source = t ? t.source_key : '';
  if (source !== d.source) {
    d.source = source;
    d.refreshCues();
  }
  d.rate.show(snap.rate);
  d.keylock.checked = Boolean(snap.keylock);
}
