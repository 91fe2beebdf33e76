// The DJ console: break music first, then the two decks side by side with the mixer
// between them, and the track list under them. Everything a deck and the mixer show
// follows "dj-state" (and `dj_get_snapshot` when the panel opens), so after a reload the
// console shows what the engine is doing. Engine and cue failures show in the panel's own
// error line until the engine runs again.
import { invoke, listen } from '../../bridge.js';
import { bindKeys, djKeys } from '../../keys.js';
import { h, setText } from '../../ui.js';
import { mountAutomix } from './automix.js';
import { trackBrowser } from './dj_browser.js';
import { deckSection, showDeck } from './dj_deck.js';
import { mixerSection } from './dj_mixer.js';

let ctx;
let els;
let latest = null;

function send(what, command, args = {}) {
  return ctx.attempt(what, () => invoke(command, args));
}

function showError(text) {
  els.error.textContent = text || '';
  els.error.hidden = !text;
}

// What the output's audio thread was granted: a host whose mix clicks under load sees at
// once whether it runs in real time.
function threadWords(scheduling) {
  return scheduling && scheduling.text ? `, audio thread ${scheduling.text}` : '';
}

function cueWords(cue) {
  if (!cue.configured) return 'No cue device';
  return cue.active ? `Cue on ${cue.device_name} at ${cue.sample_rate} Hz` : `Cue unavailable: ${cue.error || 'stopped'}`;
}

function showSnapshot(snap) {
  latest = snap;
  els.root.dataset.engine = snap ? 'running' : 'stopped';
  setText(els.engine, snap
    ? `Engine running at ${snap.sample_rate} Hz on ${snap.device_name || 'the system default'}${threadWords(snap.scheduling)}`
    : 'Engine stopped');
  if (!snap) return;
  snap.decks.forEach((deck, i) => {
    showDeck(els.decks[i], deck, snap.master_rate);
    els.decks[i].cue.checked = Boolean(snap.cue.deck_enabled?.[i]);
  });
  els.mixer.show(snap);
  setText(els.cue, cueWords(snap.cue));
}

async function refresh() {
  const snap = await ctx.load('The DJ engine', () => invoke('dj_get_snapshot'));
  if (snap !== undefined) showSnapshot(snap);
}

// The keys act on the console only while it is in front.
function keyActions() {
  const playPause = (deck) => () => {
    const playing = latest?.decks[deck].state === 'playing';
    send(playing ? 'Pausing the deck' : 'Playing the deck', playing ? 'dj_pause' : 'dj_play', { deck });
  };
  const step = (by) => () => els.mixer.crossfader.set(Math.min(1, Math.max(0, Number(els.mixer.crossfader.input.value) + by)));
  return {
    playA: playPause(0), playB: playPause(1),
    syncA: () => send('Syncing the deck', 'dj_sync', { deck: 0 }), syncB: () => send('Syncing the deck', 'dj_sync', { deck: 1 }),
    cueA: () => send('Jumping to the cue', 'dj_jump_cue', { deck: 0, slot: 0 }), cueB: () => send('Jumping to the cue', 'dj_jump_cue', { deck: 1, slot: 0 }),
    faderToA: step(-0.1), faderToB: step(0.1),
    loadA: () => els.browser.loadSelected(0), loadB: () => els.browser.loadSelected(1),
  };
}

function layout() {
  els = {
    engine: h('p', { id: 'dj-engine', class: 'muted' }, 'Engine stopped'),
    error: h('p', { id: 'dj-error', class: 'field-error', role: 'alert', hidden: true }),
    cue: h('p', { id: 'dj-cue', class: 'muted' }, 'No cue device'),
  };
  els.decks = [deckSection(0, { send, ctx }), deckSection(1, { send, ctx })];
  els.mixer = mixerSection({ send, ctx, els, refresh });
  els.browser = trackBrowser(ctx);
  els.root = h('div', { class: 'dj-console', id: 'dj-panel' },
    h('div', { class: 'dj-decks' }, els.decks[0].root, els.mixer.root, els.decks[1].root), els.browser.root);
  return els.root;
}

export function mount(root, context) {
  ctx = context;
  const automix = mountAutomix(root, context);
  root.append(layout());
  bindKeys(djKeys, keyActions());
  listen('dj-state', showSnapshot);
  listen('dj-engine-error', (e) => { showError(`DJ engine: ${e.message}`); refresh(); });
  listen('dj-cue-error', (e) => showError(`Headphone cue: ${e.message}`));
  listen('dj-analysis-ready', (ready) => els.decks.forEach((d) => d.wave.analysed(ready.filepath)));
  els.mixer.loadDevices();
  refresh();
  els.browser.refreshSources().then(() => els.browser.refresh());
  return {
    shown: () => {
      refresh();
      els.mixer.loadDevices();
      els.browser.refreshSources().then(() => els.browser.refresh());
      els.decks.forEach((d) => d.refreshCues());
      automix.shown();
    },
  };
}
