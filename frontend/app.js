// Picks the view by the label of the window the page runs in.
import { openEvents, windowLabel } from './bridge.js';

const views = {
  main: () => import('./views/main/frame.js'),
  lyrics: () => import('./views/lyrics.js'),
  rotation: () => import('./views/rotation.js'),
  preview: () => import('./views/preview.js'),
  shortcuts: () => import('./views/shortcuts.js'),
};

// What a view needs before it can draw, asked for at once: found by following the imports,
// it comes one level of them after another, a round trip to the shell each.
const firstModules = {
  main: ['/ui.js', '/keys.js', ...['frame.js', 'store.js', 'ask.js', 'panels.js', 'show.js', 'line.js',
    'now_playing.js', 'show_rules.js', 'turns.js', 'break_controls.js'].map((name) => `/views/main/${name}`)],
};

function preload(label) {
  for (const href of firstModules[label] ?? []) {
    const link = document.createElement('link');
    link.rel = 'modulepreload';
    link.href = href;
    document.head.append(link);
  }
}

async function start() {
  const label = windowLabel();
  preload(label);
  const root = document.getElementById('app');
  document.body.dataset.window = label;
  const load = views[label];
  if (!load) {
    root.textContent = `This window (${label}) has no view.`;
    openEvents();
    return;
  }
  const view = await load();
  // A view may come up in front of parts that still mount (`rest`); events wait for those
  // too, as a part that subscribes late must still see everything since the page began.
  const mounted = await view.mount(root);
  if (!mounted?.rest) openEvents();
  document.body.dataset.ready = 'true';
  // The program writes the page's console out, so whoever started it sees the view come up.
  console.info(`The ${label} window is ready.`);
  if (!mounted?.rest) return;
  try {
    await mounted.rest;
  } finally {
    openEvents();
  }
}

start().catch((error) => {
  document.getElementById('app').textContent = `The view could not start: ${error.message}`;
  openEvents();
  document.body.dataset.ready = 'error';
  console.error(`The ${windowLabel()} window's view could not start: ${error.message}`);
});
