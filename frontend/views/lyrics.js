// The singers' screen: the current CD+G frame, or the current video, full window with
// its shape kept.
import { invoke, listen } from '../bridge.js';
import { h } from '../ui.js';

let frame;
let video;
let shownVideoUrl = null;
let showingFrames = false;

// How far the picture may drift from the karaoke audio before it is put back in place.
const DRIFT_SECONDS = 0.25;

function showFrame(base64) {
  if (shownVideoUrl) return;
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
  if (info.state === 'playing') {
    if (Number.isFinite(position) && Math.abs(video.currentTime - position) > DRIFT_SECONDS) {
      video.currentTime = position;
    }
    if (video.paused) video.play().catch(() => {});
  } else {
    if (!video.paused) video.pause();
    if (Number.isFinite(position) && Math.abs(video.currentTime - position) > DRIFT_SECONDS) {
      video.currentTime = position;
    }
  }
}

function onInfo(info) {
  if (!info) return;
  if ('video_url' in info) showVideo(info.video_url);
  if (!info.video_url && info.has_cdg === false && info.state === 'stopped' && showingFrames) {
    showingFrames = false;
    frame.hidden = true;
  }
  followAudio(info);
}

export async function mount(root) {
  frame = h('img', { id: 'cdg-frame', class: 'cdg', alt: '', hidden: true });
  video = h('video', { id: 'video', class: 'video', hidden: true, playsinline: true, preload: 'auto' });
  video.muted = true;
  root.replaceChildren(h('div', { class: 'stage' }, frame, video, h('div', { class: 'brand' }, 'Tunevane')));
  listen('cdg-frame', showFrame);
  listen('playback-info', onInfo);
  try {
    onInfo(await invoke('audio_get_info'));
    const current = await invoke('audio_get_cdg_frame');
    if (current) showFrame(current);
  } catch {
    // Nothing plays yet; the events bring the picture once something does.
  }
}
