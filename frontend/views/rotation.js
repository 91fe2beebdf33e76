// The rotation screen for the room: the line as it stands.
import { invoke, listen } from '../bridge.js';
import { bindKeys, screenKeys } from '../keys.js';
import { h, failureText, notice, lineTable, nowPlaying } from '../ui.js';

const kRefreshMs = 2000;
let body;

async function refresh() {
  try {
    const view = await invoke('get_line_view');
    body.replaceChildren(nowPlaying(view), lineTable(view));
  } catch (error) {
    body.replaceChildren(notice(failureText(error, 'The line'), 'error'));
  }
}

export async function mount(root) {
  body = h('div', { id: 'rotation' });
  root.replaceChildren(h('header', { class: 'bar' }, h('h1', {}, 'Up next')), body);
  for (const event of ['song-completed', 'song-start-failed', 'session-reset']) listen(event, refresh);
  bindKeys(screenKeys, { fullscreen: () => invoke('toggle_window_fullscreen', { label: 'rotation' }).catch(() => {}) });
  await refresh();
  setInterval(refresh, kRefreshMs);
}
