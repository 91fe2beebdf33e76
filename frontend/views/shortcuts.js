// The keyboard shortcuts sheet: the keys the views bind, and nothing else.
import { invoke } from '../bridge.js';
import { bindKeys, djKeys, mainKeys, screenKeys, sheetKeys } from '../keys.js';
import { h } from '../ui.js';

function group(title, entries) {
  return h('tbody', {},
    h('tr', {}, h('th', { colspan: 2, scope: 'colgroup' }, title)),
    entries.map(({ keys, what }) => h('tr', {}, h('td', {}, h('kbd', {}, keys)), h('td', {}, what))));
}

export async function mount(root) {
  root.replaceChildren(
    h('header', { class: 'bar' }, h('h1', {}, 'Keyboard shortcuts')),
    h('table', { class: 'shortcuts' }, group('In the main window', mainKeys), group('In the DJ panel', djKeys),
      group('On the lyrics and rotation screens', screenKeys), group('In this sheet', sheetKeys)));
  bindKeys(sheetKeys, { close: () => invoke('plugin:window|hide').catch(() => {}) });
}
