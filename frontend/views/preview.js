// The preview player's window: its CD+G frame and status.
import { invoke, listen } from '../bridge.js';
import { h, failureText, notice } from '../ui.js';

let frame;
let status;

function setError(text) {
  status.replaceChildren(notice(text, 'error'));
}

export async function mount(root) {
  frame = h('img', { id: 'preview-frame', class: 'cdg', alt: '' });
  status = h('div', { id: 'preview-status' });
  root.replaceChildren(frame, status);
  listen('preview-cdg-frame', (base64) => { frame.src = `data:image/jpeg;base64,${base64}`; });
  listen('preview-error', setError);
  listen('preview-window-error', setError);
  listen('preview-ended', () => status.replaceChildren(notice('Preview ended.')));
  try {
    const info = await invoke('preview_status');
    if (info.frame) frame.src = `data:image/jpeg;base64,${info.frame}`;
    status.replaceChildren(notice(info.playing ? `Previewing ${info.file}` : 'Nothing is being previewed.'));
  } catch (error) {
    status.replaceChildren(notice(failureText(error, 'The preview player'), 'error'));
  }
}
