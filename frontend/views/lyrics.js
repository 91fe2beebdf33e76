// The singers' screen: the current CD+G frame, or the current video, full window with
// its shape kept. Between turns, and while a song without graphics plays, it is black
// with the program's mark: never the page of another song.
import { invoke, listen } from '../bridge.js';
import { bindKeys, screenKeys } from '../keys.js';
import { h } from '../ui.js';

let frame;
let video;
let shownVideoUrl = null;
let showingFrames = false;
// Whether the player's last word was that a song with graphics is on: a frame that
// arrives otherwise belongs to a song that is over.
let graphicsOn = false;

// How far the picture may drift from the karaoke audio before it is put back in place.
// The picture runs at the song's speed, so only a jump (a seek) or a stall parts the two
// for long; a position that came a little late parts them once, so a small drift must be
// seen twice in a row, a large one only once.
const DRIFT_SECONDS = 0.25;
const JUMP_SECONDS = 1.0;
let drifted = false;

function realDrift(position) {
  if (!Number.isFinite(position)) return false;
  const off = Math.abs(video.currentTime - position);
  const was = drifted;
  drifted = off > DRIFT_SECONDS;
  return off > JUMP_SECONDS || (drifted && was);
}

// The speed the karaoke audio really plays at for a tempo, as the pitch and tempo stage
// makes it: limited to 0.5..2, in steps of whole samples of its 128-sample hop.
function playedSpeed(tempo) {
  const t = Number(tempo);
  if (!Number.isFinite(t)) return 1;
  const hop = Math.min(1000, Math.max(64, Math.round(128 / Math.min(2, Math.max(0.5, t)))));
  return 128 / hop;
}

function showFrame(base64) {
  if (shownVideoUrl || !graphicsOn) return;
  frame.src = `data:image/jpeg;base64,${base64}`;
  if (!showingFrames) {
    showingFrames = true;
    frame.hidden = false;
  }
}

// The program streams the current video from its loopback server, whose address the
// shell gives every page; the media player then reads it by byte ranges as it plays, so a
// long video starts at once and is never held whole in memory.
function streamUrl(url) {
  const base = window.__tunevaneVideoBase;
  if (!base || !url) return null;
  const gen = new URL(url).searchParams.get('gen') ?? '0';
  return `${base}/current?gen=${encodeURIComponent(gen)}`;
}

function showVideo(url) {
  if (url === shownVideoUrl) return;
  shownVideoUrl = url;
  const src = streamUrl(url);
  if (!src) {
    video.pause();
    video.removeAttribute('src');
    video.load();
    video.hidden = true;
    return;
  }
  showingFrames = false;
  frame.hidden = true;
  frame.removeAttribute('src');
  video.hidden = false;
  video.src = src;
}

// The sound comes from the karaoke player; the picture follows its position and state.
function followAudio(info) {
  if (!shownVideoUrl || video.hidden) return;
  const position = Number(info.position);
  const speed = playedSpeed(info.tempo);
  if (video.playbackRate !== speed) video.playbackRate = speed;
  if (info.state === 'playing') {
    if (realDrift(position)) video.currentTime = position;
    if (video.paused) video.play().catch(() => {});
  } else {
    if (!video.paused) video.pause();
    if (realDrift(position)) video.currentTime = position;
  }
}

function clearFrame() {
  showingFrames = false;
  frame.hidden = true;
  frame.removeAttribute('src');
}

// After a natural end the player still says it has graphics (the last page stays in it),
// so the state decides too: only a playing or paused song shows its page.
function onInfo(info) {
  if (!info) return;
  if ('video_url' in info) showVideo(info.video_url);
  graphicsOn = info.has_cdg === true && (info.state === 'playing' || info.state === 'paused');
  if (!graphicsOn && showingFrames) clearFrame();
  followAudio(info);
}

function onTurnOver() {
  graphicsOn = false;
  clearFrame();
}

export async function mount(root) {
  frame = h('img', { id: 'cdg-frame', class: 'cdg', alt: '', hidden: true });
  video = h('video', { id: 'video', class: 'video', hidden: true, playsinline: true, preload: 'auto' });
  video.muted = true;
  root.replaceChildren(h('div', { class: 'stage' }, frame, video, h('div', { class: 'brand' }, 'Tunevane')));
  listen('cdg-frame', showFrame);
  listen('playback-info', onInfo);
  listen('song-completed', onTurnOver);
  listen('session-reset', onTurnOver);
  bindKeys(screenKeys, { fullscreen: () => invoke('toggle_window_fullscreen', { label: 'lyrics' }).catch(() => {}) });
  try {
    onInfo(await invoke('audio_get_info'));
    const current = await invoke('audio_get_cdg_frame');
    if (current) showFrame(current);
  } catch {
    // Nothing plays yet; the events bring the picture once something does.
  }
}
