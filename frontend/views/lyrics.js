// The singers' screen: the current CD+G frame, or the current video.
import { invoke, listen } from '../bridge.js';
import { h } from '../ui.js';

let frame;
let video;
let shownVideoUrl = null;
let blobUrl = null;

function showFrame(base64) {
  video.hidden = true;
  frame.hidden = false;
  frame.src = `data:image/jpeg;base64,${base64}`;
}

// The web view's media player cannot read the app's own schemes, so the video is
// fetched through "kjvideo" and played from a blob of the answer.
async function showVideo(url) {
  if (url === shownVideoUrl) return;
  shownVideoUrl = url;
  if (blobUrl) URL.revokeObjectURL(blobUrl);
  blobUrl = null;
  if (!url) {
    video.removeAttribute('src');
    video.hidden = true;
    return;
  }
  const response = await fetch(url);
  if (!response.ok || url !== shownVideoUrl) return;
  const blob = await response.blob();
  // The whole video takes a while to arrive; a turn that ended or changed meanwhile
  // must not bring it back on the singers' screen.
  if (url !== shownVideoUrl) return;
  blobUrl = URL.createObjectURL(blob);
  frame.hidden = true;
  video.hidden = false;
  video.src = blobUrl;
  await video.play().catch(() => {});
}

function onInfo(info) {
  if (info && 'video_url' in info) showVideo(info.video_url).catch(() => {});
}

export async function mount(root) {
  frame = h('img', { id: 'cdg-frame', class: 'cdg', alt: '', hidden: true });
  video = h('video', { id: 'video', class: 'video', hidden: true, playsinline: true });
  root.replaceChildren(h('div', { class: 'stage' }, frame, video, h('div', { class: 'brand' }, 'Tunevane')));
  listen('cdg-frame', showFrame);
  listen('playback-info', onInfo);
  try {
    onInfo(await invoke('audio_get_info'));
  } catch {
    // Nothing plays yet; the events bring the picture once something does.
  }
}
