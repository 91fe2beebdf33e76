// The rules of the night, at hand on the Show screen: what happens when a song ends
// (the completion mode, its delay and the crossfade length) and how the line places
// people (join policy, alternation, guest tax, removing singers whose songs ran out,
// the duplicate rule). Each field shows the value the core holds.
import { invoke } from '../../bridge.js';
import { h } from '../../ui.js';
import { completion, loadCompletion } from './turns.js';
import { refreshLine, store, watchLine } from './store.js';

let ctx;
let els;

const kModes = [
  ['silence', 'Stop and wait for me'],
  ['auto_crossfade_break', 'Crossfade into break music'],
  ['delay_then_auto_play', 'Start the next turn after a countdown'],
];
const kJoin = [
  ['end-of-line', 'At the end of the line'],
  ['end-of-lap', 'After those who have not sung this round'],
  ['alternate-new-returning', 'New and returning singers take turns'],
];
const kDuplicates = [
  ['session', 'Each song once tonight'],
  ['cooldown:60', 'Again after an hour'],
  ['cooldown:120', 'Again after two hours'],
  ['off', 'Songs may repeat'],
];

// Closed, the rules still say what they are: the three that shape the night, in a line.
function drawSummary() {
  const chosen = (select) => select.selectedOptions[0]?.textContent ?? '';
  els.summary.textContent = [chosen(els.mode), `new singers: ${chosen(els.join).toLowerCase()}`, chosen(els.duplicates)]
    .filter(Boolean).join(' · ');
}

function options(select, list) {
  select.replaceChildren(...list.map(([value, label]) => h('option', { value }, label)));
}

function field(id, label, input, hint = '') {
  return h('div', { class: 'field' }, h('label', { for: id }, label), input, hint ? h('span', { class: 'muted hint' }, hint) : null);
}

// A number the host typed: inside its bounds, or a clear word and nothing sent.
function numberFrom(input, { min, max, what }) {
  const value = Number(input.value);
  if (input.value.trim() === '' || !Number.isFinite(value) || value < min || value > max) {
    input.setAttribute('aria-invalid', 'true');
    ctx.notify(`${what} is a number from ${min} to ${max}.`, { kind: 'error' });
    return null;
  }
  input.setAttribute('aria-invalid', 'false');
  return value;
}

async function setMode() {
  const mode = els.mode.value;
  if (await ctx.attempt('What happens after a song', () => invoke('set_completion_mode', { mode })) === undefined) return;
  // The player's own switch says the same, for whoever reads the player's state.
  await ctx.attempt('Auto-advance', () => invoke('audio_set_auto_advance', { enabled: mode === 'delay_then_auto_play' }));
  await showCompletion();
}

async function setDelay() {
  const delaySecs = numberFrom(els.delay, { min: 0, max: 600, what: 'The countdown' });
  if (delaySecs === null) return;
  await ctx.attempt('The countdown', () => invoke('set_auto_advance_delay', { delaySecs }));
  await showCompletion();
}

async function setCrossfade() {
  const secs = numberFrom(els.crossfade, { min: 0, max: 30, what: 'The crossfade' });
  if (secs === null) return;
  await ctx.attempt('The crossfade', () => invoke('set_crossfade_secs', { secs }));
  await showCompletion();
}

async function showCompletion() {
  await loadCompletion();
  els.mode.value = completion.mode;
  els.delay.value = String(completion.delay);
  els.crossfade.value = String(completion.crossfade);
  els.delayRow.hidden = completion.mode !== 'delay_then_auto_play';
  drawSummary();
}

async function setJoin() {
  const policy = els.join.value;
  await ctx.attempt('Where new singers go', () => invoke('set_join_policy', { policy }));
  await showLineRules();
}

async function setAlternation() {
  const ratio = numberFrom(els.ratio, { min: 1, max: 4, what: 'The run of singers' });
  if (ratio === null) return;
  const config = { ratio, new_per_returning: els.favour.value === 'new' };
  await ctx.attempt('The alternation', () => invoke('set_alternation', { config }));
  await showLineRules();
}

async function setGuestTax() {
  const percent = numberFrom(els.guestTax, { min: 1, max: 100, what: 'The guest tax' });
  if (percent === null) return;
  await ctx.attempt('The guest tax', () => invoke('set_guest_tax', { percent }));
  await showLineRules();
}

async function setAutoRemove() {
  await ctx.attempt('Removing singers without songs', () => invoke('set_auto_remove_empty', { enabled: els.autoRemove.checked }));
  await refreshLine();
}

async function setDuplicates() {
  const [mode, minutes] = els.duplicates.value.split(':');
  const args = minutes ? { mode, minutes: Number(minutes) } : { mode };
  await ctx.attempt('The duplicate rule', () => invoke('set_duplicate_policy', args));
  await showDuplicates();
}

// The stored duplicate rule is read from the pre-show check, the one place that tells it.
function duplicateValue(detail) {
  if (/repeats allowed/.test(detail)) return 'off';
  const cooldown = /cooldown, (\d+) min/.exec(detail);
  if (cooldown) return `cooldown:${cooldown[1]}`;
  return 'session';
}

async function showDuplicates() {
  const items = await ctx.load('The duplicate rule', () => invoke('run_preshow_check', { frontend: {
    selectedGig: null, acceptingRequests: false, lyricsWindowOpen: false, rotationWindowOpen: false,
    updateAvailable: null, updateCheckError: null, savedKaraokeDevice: null } }));
  const item = Array.isArray(items) ? items.find((i) => i.id === 'duplicate-policy') : null;
  if (!item) return;
  const value = duplicateValue(item.detail || '');
  if (!kDuplicates.some(([v]) => v === value)) {
    els.duplicates.append(h('option', { value }, `Again after ${value.split(':')[1]} minutes`));
  }
  els.duplicates.value = value;
  drawSummary();
}

async function showLineRules() {
  const [join, alternation, tax] = await Promise.all([
    ctx.load('Where new singers go', () => invoke('get_join_policy')),
    ctx.load('The alternation', () => invoke('get_alternation')),
    ctx.load('The guest tax', () => invoke('get_guest_tax')),
  ]);
  if (join !== undefined) els.join.value = join;
  if (alternation) {
    els.ratio.value = String(alternation.ratio);
    els.favour.value = alternation.new_per_returning ? 'new' : 'returning';
  }
  if (tax !== undefined) els.guestTax.value = String(tax);
  els.alternationRow.hidden = els.join.value !== 'alternate-new-returning';
  drawSummary();
}

export function mountRules(frame) {
  ctx = frame;
  els = {
    mode: h('select', { id: 'completion-mode', onchange: setMode }),
    delay: h('input', { id: 'auto-advance-delay', type: 'number', min: 0, max: 600, step: 1, onchange: setDelay }),
    crossfade: h('input', { id: 'crossfade-secs', type: 'number', min: 0, max: 30, step: 0.5, onchange: setCrossfade }),
    join: h('select', { id: 'join-policy', onchange: setJoin }),
    ratio: h('input', { id: 'alternation-ratio', type: 'number', min: 1, max: 4, step: 1, onchange: setAlternation }),
    favour: h('select', { id: 'alternation-favour', onchange: setAlternation },
      h('option', { value: 'new' }, 'new singers per returning one'),
      h('option', { value: 'returning' }, 'returning singers per new one')),
    guestTax: h('input', { id: 'guest-tax', type: 'number', min: 1, max: 100, step: 1, onchange: setGuestTax }),
    autoRemove: h('input', { id: 'auto-remove-empty', type: 'checkbox', role: 'switch', onchange: setAutoRemove }),
    duplicates: h('select', { id: 'duplicate-policy', onchange: setDuplicates }),
    summary: h('span', { id: 'rules-summary', class: 'muted rules-summary' }),
  };
  options(els.mode, kModes);
  options(els.join, kJoin);
  options(els.duplicates, kDuplicates);
  els.delayRow = field('auto-advance-delay', 'Countdown (seconds)', els.delay);
  els.alternationRow = field('alternation-ratio', 'Run of', h('span', { class: 'row' }, els.ratio, els.favour));
  watchLine(() => { els.autoRemove.checked = Boolean(store.view?.auto_remove_empty); });
  showCompletion();
  showLineRules();
  showDuplicates();
  return h('details', { class: 'panel rules', id: 'show-rules' },
    h('summary', {}, h('h2', {}, 'Rules of the night'), els.summary),
    h('h3', {}, 'When a song ends'),
    field('completion-mode', 'Then', els.mode),
    els.delayRow,
    field('crossfade-secs', 'Crossfade (seconds)', els.crossfade, 'also the fade of Stop'),
    h('h3', {}, 'The line'),
    field('join-policy', 'New singers join', els.join),
    els.alternationRow,
    field('guest-tax', 'Guest tax (%)', els.guestTax, 'how far back a group song\'s guests go'),
    h('label', { class: 'switch', for: 'auto-remove-empty' }, els.autoRemove, ' Remove a singer whose songs ran out'),
    field('duplicate-policy', 'Repeated songs', els.duplicates));
}
