// The host's window: the title bar, the panel bar, one place for notices, and the panels
// listed in panels.js, each in a scrolling area of its own.
import { invoke } from '../../bridge.js';
import { bindKeys, mainKeys } from '../../keys.js';
import { h, failureText } from '../../ui.js';
import { panels } from './panels.js';

const mounted = new Map();  // id -> { section, tab, hooks }
let noticeArea;
let noticeKey = null;
let current = null;

function notify(text, { kind = 'info', action = null, key = null } = {}) {
  noticeKey = key;
  const button = action ? h('button', { class: 'notice-action', onclick: action.run }, action.label) : null;
  noticeArea.replaceChildren(
    h('p', { class: `notice notice-${kind}`, role: kind === 'error' ? 'alert' : 'status', title: text },
      h('span', { class: 'notice-text' }, text), button,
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

function header(version, tabs) {
  return h('header', { class: 'bar' },
    h('img', { src: '/logo.svg', alt: '', class: 'logo' }),
    h('h1', {}, 'Tunevane'), h('span', { class: 'version' }, version ? `v${version}` : ''),
    h('nav', { class: 'panel-bar', role: 'tablist' }, tabs),
    h('nav', {},
      h('button', { id: 'toggle-lyrics', onclick: () => toggle('toggle_lyrics_window') }, 'Lyrics screen'),
      h('button', { id: 'toggle-rotation', onclick: () => toggle('toggle_rotation_window') }, 'Rotation screen'),
      h('button', { id: 'show-shortcuts', onclick: showShortcuts }, 'Shortcuts')));
}

// A panel that fails to load says so in its own place; the others still work.
async function mountPanel(entry, section) {
  try {
    const module = await entry.load();
    return (await module.mount(section, ctx)) || null;
  } catch (error) {
    section.replaceChildren(h('p', { class: 'notice notice-error' }, `The ${entry.title} panel could not start: ${error.message}`));
    return null;
  }
}

export async function mount(root) {
  let version = '';
  try {
    version = await invoke('plugin:app|version');
  } catch {
    version = '';
  }
  noticeArea = h('div', { class: 'notice-place', id: 'notices', 'aria-live': 'polite' });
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
  root.replaceChildren(header(version, tabs), noticeArea, h('div', { class: 'panels' }, sections));
  bindKeys(mainKeys, keyActions);
  await Promise.all(panels.map(async (entry) => {
    mounted.get(entry.id).hooks = await mountPanel(entry, mounted.get(entry.id).section);
  }));
  show(panels[0].id);
}
