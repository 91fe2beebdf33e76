// The rotation screen for the room: the line as it stands. Read again at every event
// after which the line may read differently, and every two seconds while the screen is
// shown (the host's own changes come without an event, and the waits shrink as a song
// plays); read at once when the screen comes up, and drawn only when what it shows changed.
import { invoke, listen } from '../bridge.js';
import { bindKeys, screenKeys } from '../keys.js';
import { h, failureText, notice, lineTable, nowPlaying } from '../ui.js';
import { kLineEvents } from './main/store.js';

const kRefreshMs = 2000;
let body;
let drawn = null;
let timer = null;

function draw(...children) {
  const next = h('div', {}, ...children);
  if (next.innerHTML === drawn) return;
  drawn = next.innerHTML;
  body.replaceChildren(...next.childNodes);
}

async function refresh() {
  try {
    const view = await invoke('get_line_view');
    draw(nowPlaying(view), lineTable(view));
  } catch (error) {
    draw(notice(failureText(error, 'The line'), 'error'));
  }
}

function followVisibility(readNow = true) {
  const shown = document.visibilityState === 'visible';
  if (shown && timer === null) {
    if (readNow) refresh();
    timer = setInterval(refresh, kRefreshMs);
  } else if (!shown && timer !== null) {
    clearInterval(timer);
    timer = null;
  }
}

export async function mount(root) {
  body = h('div', { id: 'rotation' });
  root.replaceChildren(h('header', { class: 'bar' }, h('h1', {}, 'Up next')), body);
  for (const event of kLineEvents) listen(event, refresh);
  bindKeys(screenKeys, { fullscreen: () => invoke('toggle_window_fullscreen', { label: 'rotation' }).catch(() => {}) });
  await refresh();
  document.addEventListener('visibilitychange', () => followVisibility());
  followVisibility(false);
}
