// The keyboard shortcuts sheet.
import { invoke } from '../bridge.js';
import { h } from '../ui.js';

const shortcuts = [
  ['Space', 'Pause or resume the song'],
  ['N', 'Start the next turn'],
  ['S', 'Stop the song'],
  ['L', 'Show or hide the lyrics screen'],
  ['R', 'Show or hide the rotation screen'],
  ['F11', 'Full screen'],
  ['Ctrl+F', 'Search the catalog'],
  ['+ / −', 'Pitch up or down a semitone'],
  ['Esc', 'Close this sheet'],
];

export async function mount(root) {
  root.replaceChildren(
    h('header', { class: 'bar' }, h('h1', {}, 'Keyboard shortcuts')),
    h('table', { class: 'shortcuts' },
      h('tbody', {}, shortcuts.map(([key, what]) => h('tr', {}, h('td', {}, h('kbd', {}, key)), h('td', {}, what))))));
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') invoke('plugin:window|hide').catch(() => {});
  });
}
