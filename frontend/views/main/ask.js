// The question asked before anything that cannot be undone: a dialog inside the page
// (a native one would stop the page and the events with it) that answers true only for
// its own yes button. Escape and the other button answer false.
import { h } from '../../ui.js';

let open = null;

export function ask(question, { yes = 'Yes', no = 'Cancel', detail = '' } = {}) {
  if (open) open.finish(false);
  return new Promise((resolve) => {
    const dialog = h('dialog', { id: 'ask', class: 'ask', 'aria-labelledby': 'ask-question' });
    const finish = (answer) => {
      if (open?.dialog !== dialog) return;
      open = null;
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    dialog.append(
      h('p', { id: 'ask-question', class: 'ask-question' }, question),
      detail ? h('p', { class: 'muted' }, detail) : null,
      h('div', { class: 'buttons' },
        h('button', { class: 'ask-no', onclick: () => finish(false) }, no),
        h('button', { class: 'primary danger ask-yes', onclick: () => finish(true) }, yes)));
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      finish(false);
    });
    document.body.append(dialog);
    open = { dialog, finish };
    dialog.showModal();
    dialog.querySelector('.ask-no').focus();
  });
}
