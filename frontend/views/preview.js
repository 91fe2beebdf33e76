// The preview player's window: its CD+G frame, full window with its shape kept, and a
// line of status.
import { invoke, listen } from '../bridge.js';
import { h, failureText, notice } from '../ui.js';

let frame;
let status;

function setStatus(text, kind) {
  status.replaceChildren(notice(text, kind));
}

function showFrame(base64) {
  frame.src = `data:image/jpeg;base64,${base64}`;
  frame.hidden = false;
}

export async function mount(root) {
  frame = h('img', { id: 'preview-frame', class: 'cdg', alt: '', hidden: true });
  status = h('div', { id: 'preview-status', class: 'preview-status' });
  root.replaceChildren(h('div', { class: 'stage' }, frame), status);
  listen('preview-cdg-frame', (base64) => {
    showFrame(base64);
    status.replaceChildren();
  });
  listen('preview-error', (text) => setStatus(text, 'error'));
  listen('preview-window-error', (text) => setStatus(text, 'error'));
  listen('preview-ended', () => {
    frame.hidden = true;
    setStatus('Preview ended.');
  });
  try {
    const info = await invoke('preview_status');
    if (info.frame) showFrame(info.frame);
    if (info.error) setStatus(info.error, 'error');
    else if (!info.playing) setStatus('Nothing is being previewed.');
  } catch (error) {
    setStatus(failureText(error, 'The preview player'), 'error');
  }
}
