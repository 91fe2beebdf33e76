// The karaoke player by hand: play a catalog song, pause, resume, stop, the volume, the
// key and the speed, a jump to a time, and the output device; the player's state, its
// position and its last error, as the player reports them (the same reports the Show
// screen draws from, so the two never disagree), and who sings next between turns. A
// song can also be previewed privately on the headphone output (or silently, graphics
// only) in the preview window.
import { invoke, listen } from '../../bridge.js';
import { h, setData, setProp, setText } from '../../ui.js';
import { clock, nextUpText, songLength } from './now_playing.js';
import { outputOptions } from './output_devices.js';
import { readPlayer, store, upNext, watchLine, watchPlayer } from './store.js';

const kPollMs = 250;
let ctx;
let els;
let timer = null;

function showInfo(info) {
  if (!info) return;
  const stopped = info.state === 'stopped';
  const length = stopped ? null : songLength(info);
  const position = stopped ? 0 : Number(info.position) || 0;
  setText(els.state, info.state);
  setText(els.position, clock(position));
  setData(els.position, 'seconds', String(position));
  setText(els.length, length === null ? '' : ` of ${clock(length)}`);
  setText(els.error, info.last_error || '');
  setProp(els.error, 'hidden', !info.last_error);
  // What the output's audio thread was granted: under load one without real-time
  // scheduling is where clicks come from.
  const thread = info.scheduling && info.scheduling.text ? `Audio thread: ${info.scheduling.text}` : '';
  setText(els.thread, thread);
  setProp(els.thread, 'hidden', !thread);
  setData(document.body, 'playerState', info.state);
  // The volume, key and speed follow the player whoever changed them (the Show screen, the
  // remote, a singer's saved key), but only when the player's value changes: a value the
  // host has typed and not yet set stays until they press Set.
  follow(els.volume, info.volume ?? 1);
  follow(els.pitch, stopped ? 0 : Math.round(Number(info.pitch) || 0));
  follow(els.tempo, stopped ? 1 : info.tempo ?? 1);
}

const reported = new WeakMap();
function follow(field, value) {
  const text = String(value);
  if (reported.get(field) === text) return;
  reported.set(field, text);
  if (document.activeElement !== field) setProp(field, 'value', text);
}

function showNext() {
  const next = store.view?.in_progress ? null : upNext();
  setText(els.next, nextUpText(next));
}

async function refreshInfo() {
  await ctx.load('The player', () => readPlayer());
}

// The preview's position is read only while a preview plays and the panel is in front:
// nothing else moves it, and its end comes as an event.
function followPreview(playing) {
  if (playing && timer === null) {
    timer = setInterval(() => {
      if (els.root.isConnected && !els.root.closest('[hidden]')) refreshPreview();
    }, kPollMs);
  } else if (!playing && timer !== null) {
    clearInterval(timer);
    timer = null;
  }
}

// What the command changed comes back in the player's next report: a read here could
// answer before the player has taken the command in, and show the state it just left.
async function send(what, command, args = {}) {
  await ctx.attempt(what, () => invoke(command, args));
}

async function search(event) {
  event.preventDefault();
  const query = els.query.value.trim();
  const page = await ctx.attempt('Searching the catalog', () =>
    invoke('search_songs_cmd', { query, page: 1, pageSize: 20 }));
  if (page === undefined) return;
  const songs = page.songs || [];
  els.results.replaceChildren(...songs.map((song) => h('li', { class: 'result' },
    h('span', { class: 'title' }, song.title), h('span', { class: 'artist' }, song.artist),
    h('button', { class: 'primary', onclick: () => send('Playing the song', 'audio_play_file', { filePath: song.filepath }) },
      'Play'),
    h('button', { class: 'preview', onclick: () => startPreview(song) }, 'Preview'))));
  if (songs.length === 0) els.results.append(h('li', { class: 'muted' }, query ? `No songs match “${query}”.` : 'The catalog is empty.'));
}

function describePreview(status) {
  if (status.error) return status.error;
  if (!status.playing) return 'Nothing is being previewed.';
  const where = status.silent ? 'silently (no headphone cue device)' : `on ${status.device}`;
  return `Previewing ${status.file} ${where} · ${clock(status.position)}`;
}

async function refreshPreview() {
  const status = await ctx.load('The preview', () => invoke('preview_status'));
  if (status === undefined) return;
  setText(els.preview, describePreview(status));
  if (els.preview.dataset.playing !== String(status.playing)) els.preview.dataset.playing = String(status.playing);
  followPreview(status.playing);
}

async function startPreview(song) {
  const pitch = Number(els.pitch.value) || 0;
  const silent = await ctx.attempt('Previewing the song', () =>
    invoke('preview_start', { filePath: song.filepath, pitch }));
  if (silent === true) ctx.notify('No headphone cue device is set apart from the show outputs: the preview is silent.');
  await refreshPreview();
}

// Read again each time the panel comes up: a device plugged in since shows.
async function loadDevices() {
  const options = await outputOptions(ctx, 'System default');
  if (options === undefined) return;
  const chosen = els.device.value;
  els.device.replaceChildren(...options);
  if (options.some((o) => o.value === chosen)) els.device.value = chosen;
}

function numberField(id, label, attrs, apply) {
  const input = h('input', { id, type: 'number', ...attrs });
  const set = h('button', { id: `${id}-set`, onclick: () => apply(Number(input.value)) }, 'Set');
  return h('div', { class: 'setting' }, h('label', { for: id }, label), input, set);
}

function layout() {
  const query = h('input', { id: 'transport-query', type: 'search', placeholder: 'Artist or title' });
  const volume = h('input', { id: 'transport-volume', type: 'range', min: 0, max: 1, step: 0.05, value: 1 });
  volume.addEventListener('change', () => send('The volume', 'audio_set_volume', { volume: Number(volume.value) }));
  const device = h('select', { id: 'transport-device' });
  device.addEventListener('change', () =>
    send('The output device', 'audio_set_output_device', { device: device.value === '' ? null : device.value }));
  els = {
    query, device, volume,
    results: h('ul', { id: 'transport-results', class: 'results' }),
    state: h('span', { id: 'transport-state' }, 'stopped'),
    position: h('span', { id: 'transport-position', dataset: { seconds: '0' } }, '0:00'),
    length: h('span', { id: 'transport-length' }),
    next: h('p', { id: 'transport-next', class: 'muted' }),
    error: h('p', { id: 'transport-error', class: 'field-error', role: 'alert', hidden: true }),
    thread: h('p', { id: 'transport-thread', class: 'muted', hidden: true }),
    preview: h('p', { id: 'transport-preview', dataset: { playing: 'false' } }, 'Nothing is being previewed.'),
  };
  const button = (id, label, what, command) => h('button', { id, onclick: () => send(what, command) }, label);
  const pitch = numberField('transport-pitch', 'Key change (semitones, −6 to 6)', { min: -6, max: 6, step: 1, value: 0 },
    (semitones) => send('The key change', 'audio_set_pitch', { semitones }));
  const tempo = numberField('transport-tempo', 'Speed (0.5 to 2)', { min: 0.5, max: 2, step: 0.05, value: 1 },
    (value) => send('The speed', 'audio_set_tempo', { tempo: value }));
  els.pitch = pitch.querySelector('input');
  els.tempo = tempo.querySelector('input');
  els.root = h('div', { class: 'columns' },
    h('section', { class: 'panel' }, h('h2', {}, 'Player'),
      h('p', {}, els.state, ' · ', els.position, els.length), els.next, els.error, els.thread,
      h('div', { class: 'buttons' },
        button('transport-pause', 'Pause', 'Pausing', 'audio_pause'),
        button('transport-resume', 'Resume', 'Resuming', 'audio_resume'),
        button('transport-stop', 'Stop', 'Stopping', 'audio_stop')),
      h('div', { class: 'setting' }, h('label', { for: 'transport-volume' }, 'Volume'), volume),
      pitch, tempo,
      numberField('transport-seek', 'Jump to (seconds)', { min: 0, step: 1, value: 0 },
        (position) => send('Jumping', 'audio_seek', { position })),
      h('div', { class: 'setting' }, h('label', { for: 'transport-device' }, 'Output device'), device)),
    h('section', { class: 'panel catalog' }, h('h2', {}, 'Play a song'),
      h('form', { onsubmit: search }, query, h('button', { id: 'transport-search', type: 'submit' }, 'Search')),
      els.results,
      h('h3', {}, 'Preview'), els.preview,
      h('div', { class: 'buttons' },
        h('button', { id: 'transport-preview-stop', onclick: () => ctx.attempt('Stopping the preview', () => invoke('preview_stop')).then(refreshPreview) }, 'Stop preview'),
        h('button', { id: 'transport-preview-window', onclick: () => ctx.attempt('The preview window', () => invoke('preview_show_window')) }, 'Show preview window'))));
  return els.root;
}

export function mount(root, context) {
  ctx = context;
  root.append(layout());
  loadDevices();
  // The player reports itself many times a second, whichever panel is in front.
  watchPlayer(showInfo);
  watchLine(showNext);
  refreshInfo();
  refreshPreview();
  listen('preview-ended', refreshPreview);
  return { shown: () => Promise.all([refreshInfo(), loadDevices(), refreshPreview()]) };
}
