// The desktop's file chooser beside a typed path: the same button wherever the host saves
// or opens a file. A save proposes a file name (the one typed, else `name()`), so the host
// only has to pick the folder.
import { invoke } from '../../bridge.js';
import { h } from '../../ui.js';

async function choose(ctx, input, command, options, name) {
  const typed = input.value.trim();
  const proposed = typed || (name ? name() : '');
  const args = command === 'plugin:dialog|save' && proposed ? { ...options, defaultPath: proposed } : options;
  const picked = await ctx.attempt('The file chooser', () => invoke(command, args));
  if (typeof picked === 'string' && picked !== '') input.value = picked;
}

export function chooser(ctx, input, command, options, { label = 'Choose…', name = null, id = null } = {}) {
  return h('button', { id, type: 'button', onclick: () => choose(ctx, input, command, options, name) }, label);
}
