// A deck's waveform strip: the whole track's peaks and RMS, the playhead, and the cue
// points as marks on it. A click on the strip seeks there; a click on a cue mark jumps
// to that cue. The waveform is drawn once per track and size; the playhead moves only
// when it moves by a pixel, so a paused deck costs nothing.
import { invoke } from '../../bridge.js';
import { h } from '../../ui.js';

const kHeight = 56;

export function waveformStrip(deck, { seek, jump }) {
  const canvas = h('canvas', { class: 'wave-canvas', height: kHeight });
  const playhead = h('div', { class: 'wave-playhead' });
  const marks = h('div', { class: 'wave-marks' });
  const state = h('p', { class: 'wave-state muted' });
  const root = h('div', { class: 'wave-strip', id: `dj-deck${deck}-wave`, dataset: { filepath: '' } }, canvas, playhead, marks, state);
  let file = '';
  let duration = 0;
  let position = 0;
  let wave = null;
  let drawnWidth = 0;
  let playheadPx = -1;
  let asked = 0;  // the newest waveform request, so a slow answer for an older track is dropped

  const width = () => Math.max(1, Math.round(root.clientWidth));

  function draw() {
    const w = width();
    drawnWidth = w;
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(kHeight * ratio);
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, canvas.width, canvas.height);
    if (!wave || !wave.peaks.length) return;
    const n = wave.peaks.length, ch = canvas.height;
    for (let x = 0; x < canvas.width; x++) {
      const from = Math.floor((x * n) / canvas.width), to = Math.max(from + 1, Math.floor(((x + 1) * n) / canvas.width));
      let peak = 0, rms = 0;
      for (let i = from; i < to && i < n; i++) { peak = Math.max(peak, wave.peaks[i]); rms = Math.max(rms, wave.rms[i]); }
      const p = (peak / 255) * ch, r = (rms / 255) * ch;
      g.fillStyle = '#4f7d8c'; g.fillRect(x, (ch - p) / 2, 1, p);
      g.fillStyle = '#8fd3e8'; g.fillRect(x, (ch - r) / 2, 1, r);
    }
  }

  function movePlayhead() {
    const px = duration > 0 ? Math.round((Math.min(position, duration) / duration) * drawnWidth) : 0;
    if (px === playheadPx) return;
    playheadPx = px;
    playhead.style.transform = `translateX(${px}px)`;
  }

  async function fetchWave(forFile) {
    const mine = ++asked;
    state.textContent = 'Reading the waveform…';
    let reply;
    try {
      reply = await invoke('dj_get_waveform', { filepath: forFile });
    } catch (error) {
      if (mine === asked) state.textContent = `No waveform: ${error.message || error}`;
      return;
    }
    if (mine !== asked || forFile !== file) return;
    if (reply.pending) {
      state.textContent = 'Waiting for the analysis…';
      return;
    }
    wave = reply;
    state.textContent = '';
    draw();
    movePlayhead();
  }

  // Where a press on the strip is, as a time in the track.
  root.addEventListener('click', (event) => {
    if (!file || duration <= 0 || event.target.closest('.wave-cue')) return;
    const box = root.getBoundingClientRect();
    const at = Math.min(1, Math.max(0, (event.clientX - box.left) / box.width));
    seek(at * duration);
  });
  new ResizeObserver(() => {
    if (width() === drawnWidth) return;
    draw();
    playheadPx = -1;
    movePlayhead();
  }).observe(root);

  return {
    root,
    // The deck's track and playhead, from each "dj-state".
    show(track, positionSecs) {
      const next = track ? track.source_key : '';
      if (next !== file) {
        file = next;
        root.dataset.filepath = file;
        wave = null;
        draw();
        state.textContent = file ? '' : 'No track';
        if (file) fetchWave(file);
      }
      duration = track ? track.duration_secs : 0;
      position = positionSecs || 0;
      movePlayhead();
    },
    // The cue points of the track on show, as `dj_get_cues` answers them.
    cues(list) {
      marks.replaceChildren(...list.filter(() => duration > 0).map((c) => h('button', {
        type: 'button', class: 'wave-cue', title: `Cue ${c.slot + 1}: ${c.position_secs.toFixed(2)} s`,
        dataset: { slot: c.slot, seconds: c.position_secs },
        style: `left: ${Math.min(100, (c.position_secs / duration) * 100)}%`,
        onclick: () => jump(c.slot),
      }, String(c.slot + 1))));
    },
    analysed(filepath) { if (filepath === file) fetchWave(file); },
  };
}
