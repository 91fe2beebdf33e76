// The pieces that the library-care panels share: a card with its buttons, progress bar
// and summary, a table whose rows can be ticked, and a list of findings.
import { failureText, h } from '../../ui.js';

export function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// Runs `work` with the card's progress bar showing; a bar without value reads as busy.
// A failure takes the place of the "…" line, so the card never looks busy once done.
export async function busy(ctx, card, what, work) {
  card.progress.hidden = false;
  card.progress.removeAttribute('value');
  card.summary.textContent = `${what}…`;
  card.buttons.forEach((b) => { b.disabled = true; });
  let failure = null;
  try {
    return await ctx.attempt(what, async () => {
      try {
        return await work();
      } catch (error) {
        failure = error;
        throw error;
      }
    });
  } finally {
    card.progress.hidden = true;
    card.buttons.forEach((b) => { b.disabled = false; });
    if (failure) card.summary.textContent = `${what}: ${failureText(failure, what)}`;
  }
}

export function card(id, title, intro, buttons) {
  const c = {
    progress: h('progress', { id: `${id}-progress`, hidden: true }),
    summary: h('p', { class: 'summary', id: `${id}-summary`, role: 'status' }),
    body: h('div', { id: `${id}-results` }),
    buttons,
  };
  c.section = h('section', { class: 'panel maintenance', id },
    h('h2', {}, title), h('p', { class: 'muted' }, intro),
    h('div', { class: 'actions' }, buttons), c.progress, c.summary, c.body);
  return c;
}

// A table whose rows can be ticked; `columns` pick the cells of a row.
export function checkTable(id, rows, columns) {
  const boxes = rows.map((row, i) => h('input', { type: 'checkbox', dataset: { index: i } }));
  const all = h('input', { type: 'checkbox', 'aria-label': 'All', onchange: () => boxes.forEach((b) => { b.checked = all.checked; }) });
  const table = h('table', { class: 'line', id },
    h('thead', {}, h('tr', {}, h('th', {}, all), columns.map((c) => h('th', {}, c.title)))),
    h('tbody', {}, rows.map((row, i) => h('tr', {}, h('td', {}, boxes[i]), columns.map((c) => h('td', {}, c.cell(row)))))));
  return { table, picked: () => rows.filter((_, i) => boxes[i].checked) };
}

export function lines(id, texts) {
  return texts.length ? h('ul', { class: 'findings', id }, texts.map((t) => h('li', {}, t))) : null;
}

export function button(id, label, onclick, primary = false) {
  return h('button', { id, onclick, class: primary ? 'primary' : null }, label);
}
