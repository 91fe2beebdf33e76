// The host's window: the title bar, the panel bar, one place for notices, and the panels
// listed in panels.js, each in a scrolling area of its own.
import { invoke, listen } from '../../bridge.js';
import { bindKeys, mainKeys } from '../../keys.js';
import { closeMenusAfterUse, h, failureText } from '../../ui.js';
import { panels } from './panels.js';
import { ask } from './ask.js';
import { store } from './store.js';

const mounted = new Map();  // id -> { section, tab, hooks }
let noticeArea;
let noticeKey = null;
let current = null;

function notify(text, { kind = 'info', action = null, actions = [], key = null } = {}) {
  noticeKey = key;
  const buttons = [...(action ? [action] : []), ...actions].map((a) =>
    h('button', { class: 'notice-action', id: a.id, onclick: a.run }, a.label));
  noticeArea.replaceChildren(
    h('p', { class: `notice notice-${kind}`, role: kind === 'error' ? 'alert' : 'status', title: text },
      h('span', { class: 'notice-text' }, text), buttons,
      h('button', { class: 'link notice-close', 'aria-label': 'Dismiss', onclick: () => clear(key) }, '×')));
}

// Without a key only a notice without one goes; with a key, only a notice of that key.
function clear(key = null) {
  if (noticeKey !== key) return;
  noticeKey = null;
  noticeArea.replaceChildren();
}

async function run(what, work, clearOnSuccess) {
  try {
    const value = await work();
    if (clearOnSuccess) clear();
    return value;
  } catch (error) {
    notify(`${what}: ${failureText(error, what)}`, { kind: 'error' });
    return undefined;
  }
}

const attempt = (what, work) => run(what, work, true);
const load = (what, work) => run(what, work, false);

function show(id) {
  const entry = mounted.get(id);
  if (!entry) return;
  current = id;
  for (const [other, { section, tab }] of mounted) {
    section.hidden = other !== id;
    tab.setAttribute('aria-selected', String(other === id));
  }
  document.body.dataset.panel = id;
  bar.more.open = false;
  fitPanelBar();
  entry.hooks?.shown?.();
}

const ctx = { attempt, load, notify, clear, show, current: () => current };

async function toggle(command) {
  await attempt('That window', () => invoke(command));
}

async function showShortcuts() {
  // Show, restore and focus, in this order, so a minimised window comes back on top.
  await attempt('The shortcuts window', async () => {
    await invoke('plugin:window|show', { label: 'shortcuts' });
    await invoke('plugin:window|unminimize', { label: 'shortcuts' });
    await invoke('plugin:window|set_focus', { label: 'shortcuts' });
  });
}

function focusSearch() {
  show('show');
  const query = document.getElementById('query');
  query?.focus();
  query?.select();
}

const keyActions = {
  lyrics: () => toggle('toggle_lyrics_window'),
  rotation: () => toggle('toggle_rotation_window'),
  fullscreen: () => attempt('Full screen', () => invoke('toggle_window_fullscreen', { label: 'main' })),
  search: focusSearch,
};

// The karaoke output's trouble is the show's, whatever panel is in front: it has a strip
// of its own above the notices, so that it neither hides nor is hidden by the passing
// notices, and it stays until the output sounds again (the player then clears its error).
const kOutputTrouble = ['Audio device unavailable', 'Audio output failed'];
let outputArea;
let shownOutputTrouble = null;

function followOutput(info) {
  const error = info && typeof info.last_error === 'string' ? info.last_error : null;
  const trouble = error && kOutputTrouble.some((start) => error.startsWith(start)) ? error : null;
  if (trouble === shownOutputTrouble) return;
  shownOutputTrouble = trouble;
  outputArea.hidden = !trouble;
  outputArea.replaceChildren(...(trouble ? [
    h('p', { class: 'notice notice-error', role: 'alert', title: trouble }, h('span', { class: 'notice-text' }, trouble)),
  ] : []));
}

// The header fits any window from 1024 px up: the panel tabs that do not fit go, last
// first, into the "More" menu beside them, which offers exactly those; the panel in front
// keeps its tab. The window's own buttons stay where they are.
const bar = { tabs: [], more: null, items: new Map(), fitting: false };

function fitPanelBar() {
  if (bar.fitting || !bar.more?.isConnected) return;
  bar.fitting = true;
  const strip = bar.tabs[0].parentElement;
  for (const tab of bar.tabs) tab.hidden = false;
  bar.more.hidden = true;
  if (strip.scrollWidth > strip.clientWidth) {
    bar.more.hidden = false;
    for (let i = bar.tabs.length - 1; i >= 0 && strip.scrollWidth > strip.clientWidth; i -= 1) {
      if (bar.tabs[i].getAttribute('aria-selected') !== 'true') bar.tabs[i].hidden = true;
    }
  }
  for (const tab of bar.tabs) bar.items.get(tab).hidden = !tab.hidden;
  bar.fitting = false;
}

function moreMenu(tabs) {
  const items = tabs.map((tab) => {
    const id = tab.id.replace(/^tab-/, '');
    const item = h('button', { class: 'menu-item', id: `more-${id}`, role: 'menuitem', hidden: true,
      onclick: () => show(id) }, tab.textContent);
    bar.items.set(tab, item);
    return item;
  });
  return h('details', { class: 'menu more-panels', id: 'more-panels', hidden: true },
    h('summary', { 'aria-label': 'More panels', 'aria-haspopup': 'menu' }, 'More'),
    h('div', { class: 'menu-list', role: 'menu' }, items));
}

// The logo is drawn as part of the page, not as an image: WebKit sets an SVG image up as a
// page of its own, some 10 ms of the start before the Show screen could be drawn. It takes
// its place when it comes, in a box of its size.
function logo() {
  const place = h('span', { class: 'logo', 'aria-hidden': 'true' });
  fetch('/logo.svg').then((answer) => {
    if (!answer.ok) throw new Error(`status ${answer.status}`);
    return answer.text();
  }).then((text) => {
    const svg = document.importNode(new DOMParser().parseFromString(text, 'image/svg+xml').documentElement, true);
    if (svg.localName !== 'svg') throw new Error('it is not an SVG picture');
    svg.setAttribute('class', 'logo');
    svg.setAttribute('aria-hidden', 'true');
    place.replaceWith(svg);
  }).catch((error) => console.error('the logo could not be read', error));
  return place;
}

function header(version, tabs) {
  bar.tabs = tabs;
  bar.more = moreMenu(tabs);
  const head = h('header', { class: 'bar' },
    logo(),
    h('h1', {}, 'Tunevane'), version,
    h('nav', { class: 'panel-bar', role: 'tablist' }, tabs),
    bar.more,
    h('nav', { class: 'window-tools' },
      h('button', { id: 'toggle-lyrics', onclick: () => toggle('toggle_lyrics_window') }, 'Lyrics screen'),
      h('button', { id: 'toggle-rotation', onclick: () => toggle('toggle_rotation_window') }, 'Rotation screen'),
      h('button', { id: 'show-shortcuts', onclick: showShortcuts }, 'Shortcuts')));
  // The strip changes width with the window and with what sits beside it (the version
  // as it comes, the output's state as it changes). Fitted at the next frame: a fit inside
  // the observer's call changes the size it watches.
  new ResizeObserver(() => requestAnimationFrame(fitPanelBar)).observe(head.querySelector('.panel-bar'));
  return head;
}

// A panel that fails to load says so in its own place; the others still work.
async function mountPanel(entry, section) {
  try {
    const module = await entry.load();
    section.replaceChildren();
    return (await module.mount(section, ctx)) || null;
  } catch (error) {
    section.replaceChildren(h('p', { class: 'notice notice-error' }, `The ${entry.title} panel could not start: ${error.message}`));
    return null;
  }
}

// Closing the window ends the show: while one runs (someone on stage or in the line) the
// shell waits for the host's answer before it closes.
function showRunning() {
  const view = store.view;
  const playing = store.info && store.info.state && store.info.state !== 'stopped';
  return Boolean(playing || view?.in_progress || view?.slots?.length || view?.pause_queue?.length);
}

async function mayClose() {
  if (!showRunning()) return true;
  return ask('Close Tunevane and end tonight\'s show?', {
    yes: 'Close Tunevane', no: 'Keep the show running',
    detail: 'The line is saved and comes back at the next start; the phones are told the show ended.',
  });
}

// The first panel of the bar is mounted and brought to the front alone, so the host has
// the show as soon as it can be drawn; the others mount right after it, all of them, as
// the hidden ones raise notices of their own. The answer's `rest` settles once every
// panel has mounted: events are held until then (see app.js), so none of them misses one.
export async function mount(root) {
  window.__tunevaneMayClose = mayClose;
  panels[0].load().catch(() => {});
  // The version fills its place when it comes; the show does not wait for it.
  const version = h('span', { class: 'version' }, '');
  invoke('plugin:app|version').then((v) => { version.textContent = v ? `v${v}` : ''; }, () => {});
  noticeArea = h('div', { class: 'notice-place', id: 'notices', 'aria-live': 'polite' });
  outputArea = h('div', { class: 'notice-place output-trouble', id: 'output-trouble', hidden: true });
  const tabs = [];
  const sections = [];
  for (const entry of panels) {
    const section = h('section', { class: 'panel-area', id: `panel-${entry.id}`, role: 'tabpanel', hidden: true });
    const tab = h('button', { class: 'panel-tab', id: `tab-${entry.id}`, role: 'tab', onclick: () => show(entry.id) },
      entry.title);
    mounted.set(entry.id, { section, tab, hooks: null });
    tabs.push(tab);
    sections.push(section);
  }
  root.replaceChildren(header(version, tabs), outputArea, noticeArea, h('div', { class: 'panels' }, sections));
  listen('playback-info', followOutput);
  bindKeys(mainKeys, keyActions);
  closeMenusAfterUse();
  const [first, ...others] = panels;
  await mountInPlace(first);
  show(first.id);
  const rest = Promise.all(others.map(mountInPlace)).then(() => {
    document.body.dataset.panels = 'mounted';
  });
  return { rest };
}

async function mountInPlace(entry) {
  const place = mounted.get(entry.id);
  place.section.replaceChildren(h('p', { class: 'notice panel-loading' }, `The ${entry.title} panel is starting…`));
  place.hooks = await mountPanel(entry, place.section);
  // The host may have brought it to the front while it mounted: it then runs what a
  // panel coming to the front runs, now that there is a panel to run it.
  if (current !== entry.id || entry === panels[0] || !place.hooks?.shown) return;
  Promise.resolve().then(() => place.hooks.shown())
    .catch((error) => console.error(`the ${entry.title} panel failed to come to the front`, error));
}
