// The desktop's file chooser beside a typed path: the same button wherever the host saves
// or opens a file. A save proposes a file name (the one typed, else `name()`, inside a
// typed folder), so the host only has to pick the folder; and a save writes only where
// the host said: a path picked in the chooser (which asks before replacing a file), or a
// typed one the host confirms.
import { invoke } from '../../bridge.js';
import { h } from '../../ui.js';
import { ask } from './ask.js';

function proposal(typed, name) {
  const proposed = name ? name() : '';
  if (!typed) return proposed;
  return typed.endsWith('/') && proposed ? `${typed}${proposed}` : typed;
}

async function choose(ctx, input, command, options, name) {
  const save = command === 'plugin:dialog|save';
  const proposed = save ? proposal(input.value.trim(), name) : input.value.trim();
  const args = save && proposed ? { ...options, defaultPath: proposed } : options;
  const picked = await ctx.attempt('The file chooser', () => invoke(command, args));
  if (typeof picked !== 'string' || picked === '') return false;
  input.value = picked;
  if (save) input.dataset.confirmed = picked;
  return true;
}

// `picked()` runs once the host has picked a file, for a choice that acts at once.
export function chooser(ctx, input, command, options, { label = 'Choose…', name = null, id = null, picked = null } = {}) {
  return h('button', {
    id, type: 'button',
    onclick: async () => { if (await choose(ctx, input, command, options, name) && picked) picked(); },
  }, label);
}

// Where a save may write: the path in `input` once the host has chosen or confirmed it,
// else '' (nothing typed, or the host said no). `what` names the file in the words the
// host reads ("the show report").
export async function confirmedSavePath(ctx, input, what) {
  const path = input.value.trim();
  if (!path) {
    ctx.notify(`Choose or type where ${what} goes first.`, { kind: 'error' });
    return '';
  }
  if (input.dataset.confirmed === path) return path;
  const yes = await ask(`Save ${what} as “${path}”?`, {
    yes: 'Save', no: 'Cancel', detail: 'A file of that name already there is replaced.',
  });
  if (!yes) return '';
  input.dataset.confirmed = path;
  return path;
}
