// DJ profiles: the host's name and tip links as the phones show them, kept under the
// host's name so that a new show (which starts with none) gets them back in one press,
// and two hosts who share the machine each get their own. Kept in the "dj_profiles"
// setting as a JSON list of { name, config } with `config` a show configuration.
import { announce, invoke } from '../../bridge.js';
import { h } from '../../ui.js';
import { ask } from './ask.js';

const kKey = 'dj_profiles';
let ctx;
let els;
// The list as stored; null while the stored text cannot be read as one, which is then
// kept as it is until the host chooses to replace it.
let profiles = [];

function parse(text) {
  if (text === null || text === undefined || text.trim() === '') return [];
  try {
    const list = JSON.parse(text);
    if (!Array.isArray(list)) return null;
    return list.filter((p) => p && typeof p.name === 'string' && p.config && typeof p.config === 'object');
  } catch {
    return null;
  }
}

function tips(config) {
  const parts = [
    config.tip_venmo && `Venmo ${config.tip_venmo}`,
    config.tip_paypal && `PayPal ${config.tip_paypal}`,
    config.tip_cashapp && `Cash App ${config.tip_cashapp}`,
    config.tip_custom_url && (config.tip_custom_label || config.tip_custom_url),
  ].filter(Boolean);
  return parts.length ? parts.join(' · ') : 'no tip links';
}

function draw() {
  if (profiles === null) {
    els.list.replaceChildren(h('p', { class: 'notice notice-error', id: 'profiles-unreadable' },
      'The saved profiles cannot be read. Keeping tonight\'s settings as a profile replaces them.'));
    return;
  }
  els.list.replaceChildren(profiles.length === 0
    ? h('p', { class: 'muted', id: 'profiles-empty' }, 'No profile kept yet.')
    : h('ul', { class: 'results', id: 'profile-list' }, profiles.map((profile) =>
      h('li', { class: 'result profile', dataset: { name: profile.name } },
        h('span', { class: 'title' }, profile.name),
        h('span', { class: 'artist' }, tips(profile.config)),
        h('button', { class: 'use-profile', onclick: () => use(profile) }, 'Use tonight'),
        h('button', { class: 'link danger remove-profile', onclick: () => remove(profile) }, 'Remove…')))));
}

async function load() {
  const text = await ctx.load('The DJ profiles', () => invoke('get_app_setting', { key: kKey }));
  if (text === undefined) return;
  profiles = parse(text);
  draw();
}

async function store(list, done) {
  const saved = await ctx.attempt('The DJ profiles', () =>
    invoke('set_app_setting', { key: kKey, value: JSON.stringify(list) }));
  if (saved === undefined) return;
  profiles = list;
  draw();
  ctx.notify(done);
}

// Tonight's host name, on-deck message and tip links, kept under the host's name; a
// profile of that name already kept is replaced.
async function keepTonight() {
  const config = await ctx.attempt('The show settings', () => invoke('get_show_config'));
  if (config === undefined) return;
  const name = (config.kj_name ?? '').trim();
  if (!name) {
    ctx.notify('Type the host name in Tonight\'s show settings first: the profile is kept under it.', { kind: 'error' });
    return;
  }
  if (profiles === null && !await ask('Replace the saved profiles, which cannot be read?', { yes: 'Replace them' })) return;
  const others = (profiles ?? []).filter((p) => p.name.toLowerCase() !== name.toLowerCase());
  await store([...others, { name, config }], `Profile “${name}” kept.`);
}

async function use(profile) {
  const now = await ctx.attempt('The show settings', () => invoke('get_show_config'));
  if (now === undefined) return;
  // The singer limit is the night's, not the host's.
  const config = { ...now, ...profile.config, max_singers: now.max_singers };
  const done = await ctx.attempt('The show settings', () => invoke('set_show_config', { config }));
  if (done === undefined) return;
  announce('show-config-changed');
  ctx.notify(`Tonight's host is ${profile.name}: the phones show the name and tip links now.`);
}

async function remove(profile) {
  if (!await ask(`Remove the profile “${profile.name}”?`, { yes: 'Remove' })) return;
  await store(profiles.filter((p) => p !== profile), `Profile “${profile.name}” removed.`);
}

export function djProfiles(frame) {
  ctx = frame;
  els = { list: h('div', { id: 'profiles' }) };
  load();
  return h('section', { class: 'panel', id: 'settings-profiles' },
    h('h2', {}, 'DJ profiles'),
    h('p', { class: 'muted' }, 'A new show starts without a host name or tip links: keep them here and put them back with one press.'),
    els.list,
    h('div', { class: 'actions' },
      h('button', { id: 'keep-profile', onclick: keepTonight }, 'Keep tonight\'s host and tips as a profile')));
}
