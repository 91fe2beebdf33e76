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

// The page's type is the first of these families that the system has (styles.css). WebKit
// looks up each family of a list anew for every size and weight a page uses, one that is
// not installed as dearly as one that is: where the first two are missing, some 40 ms of
// the main window's first drawing, for some 10 ms of looking here. The page's list names
// only the families found, in their order, so the font chosen for every character is the
// one the whole list gives.
const kTypeFamilies = ['Cantarell', 'Noto Sans', 'DejaVu Sans'];

function keepInstalledFamilies() {
  const context = document.createElement('canvas').getContext('2d');
  if (!context) return;
  const width = (font) => {
    context.font = font;
    return context.measureText('mmmmwwwwlllliiii').width;
  };
  // A missing family gives way to the generic one after it, and the two generics differ.
  const found = kTypeFamilies.filter((family) => width(`16px "${family}", serif`) === width(`16px "${family}", monospace`));
  if (found.length) document.documentElement.style.setProperty('--type-families', found.map((f) => `"${f}"`).join(', '));
}

async function start() {
  const label = windowLabel();
  preload(label);
  keepInstalledFamilies();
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
