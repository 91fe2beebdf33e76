// Tonight: the turn on stage finished by hand or the interrupted one resumed, the show's
// settings the phones show, the gig with its blocked songs, the checklist before the
// doors open, how the show is going, and ending the show to start the next.
import { invoke, listen } from '../../bridge.js';
import { h, notice } from '../../ui.js';

let ctx;
let els;
const state = { gig: null, accepting: true };

// ---- Turns ----

async function completeTurn() {
  const said = await ctx.attempt('Finishing the turn', () => invoke('complete_current'));
  if (said !== undefined) ctx.notify(said);
  await Promise.all([refreshResumable(), refreshAnalytics()]);
}

function describeTurn(turn) {
  const mm = Math.floor(turn.position_secs / 60);
  const ss = String(Math.floor(turn.position_secs % 60)).padStart(2, '0');
  return `${turn.singer_names.join(' + ')} — ${turn.song_title}${turn.song_artist ? ` by ${turn.song_artist}` : ''}, `
    + `stopped at ${mm}:${ss}`;
}

async function refreshResumable() {
  const turn = await ctx.load('The interrupted turn', () => invoke('get_resumable_turn'));
  els.resume.replaceChildren();
  if (!turn) return;
  els.resume.append(h('p', { id: 'resumable-turn' }, 'Interrupted when the program last ended: ', describeTurn(turn)),
    h('div', { class: 'actions' },
      h('button', { id: 'resume-turn', class: 'primary', onclick: resumeTurn }, 'Resume it'),
      h('button', { id: 'dismiss-turn', onclick: dismissTurn }, 'Forget it')));
}

async function resumeTurn() {
  const turn = await ctx.attempt('Resuming the turn', () => invoke('resume_turn'));
  if (turn) ctx.notify(`Resumed: ${turn.singer_names.join(' & ')} — ${turn.song_title}`);
  await refreshResumable();
}

async function dismissTurn() {
  await ctx.attempt('Forgetting the turn', () => invoke('dismiss_resumable_turn'));
  await refreshResumable();
}

// ---- Ending the show ----

function askReset() {
  els.resetConfirm.hidden = false;
  els.resetAsk.hidden = true;
}

function cancelReset() {
  els.resetConfirm.hidden = true;
  els.resetAsk.hidden = false;
}

async function resetShow() {
  cancelReset();
  const done = await ctx.attempt('Ending the show', () => invoke('reset_session'));
  if (done === undefined) return;
  ctx.notify('The show has ended; a new one has started with an empty line.');
}

async function showRecoveryNote() {
  const note = await ctx.load('The recovery note', () => invoke('take_session_recovery_note'));
  if (!note) return;
  els.recovery.replaceChildren(notice(note, 'error'));
  ctx.notify(note, { kind: 'error', key: 'recovery-note' });
}

// ---- Show settings ----

const configFields = [
  ['kj_name', 'Host name shown to singers'],
  ['on_deck_message', 'On-deck message'],
  ['tip_venmo', 'Venmo user name'],
  ['tip_paypal', 'PayPal user name'],
  ['tip_cashapp', 'Cash App cashtag'],
  ['tip_custom_url', 'Custom tip link'],
  ['tip_custom_label', 'Custom tip label'],
];

async function refreshConfig() {
  const config = await ctx.load('The show settings', () => invoke('get_show_config'));
  if (config === undefined) return;
  for (const [key] of configFields) els.config[key].value = config[key];
  els.config.max_singers.value = String(config.max_singers);
}

async function saveConfig(event) {
  event.preventDefault();
  const config = { max_singers: Number(els.config.max_singers.value) };
  for (const [key] of configFields) config[key] = els.config[key].value;
  const saved = await ctx.attempt('The show settings', () => invoke('set_show_config', { config }));
  if (saved === undefined) return;
  ctx.notify('Show settings saved; the phones show them now.');
  await refreshConfig();
}

async function setApplause() {
  const stored = await ctx.attempt('The applause switch', () =>
    invoke('set_show_applause', { showApplause: els.applause.checked }));
  if (stored !== undefined) els.applause.checked = stored;
}

async function setAccepting() {
  const accepting = els.accepting.checked;
  const done = await ctx.attempt('Requests', () => invoke('toggle_requests_accepting', { accepting }));
  if (done !== undefined) state.accepting = accepting;
  else els.accepting.checked = state.accepting;
}

// ---- Gig and blocked songs ----

async function refreshBlocked() {
  const list = await ctx.load('The blocked songs', () => invoke('get_gig_blocklist'));
  if (list === undefined) return;
  els.blocked.replaceChildren(...(list.length === 0
    ? [h('li', { class: 'muted' }, 'No songs are blocked for this gig.')]
    : list.map((song) => h('li', { class: 'result' },
      h('span', { class: 'title' }, song.title), h('span', { class: 'artist' }, song.artist),
      h('button', { class: 'link', onclick: () => unblock(song) }, 'Unblock')))));
}

// The catalog's ids of the gig's songs, so the LAN server refuses them too.
async function refreshBlockCache() {
  const list = await ctx.load('The blocked songs', () => invoke('get_gig_blocklist'));
  if (!list) return;
  const pairs = list.map((s) => [s.artist, s.title]);
  const ids = pairs.length ? await ctx.load('Finding the blocked songs', () => invoke('resolve_song_ids_by_meta', { pairs })) : [];
  if (ids === undefined) return;
  const entries = [];
  ids.forEach((found, i) => found.forEach((id) => entries.push({ id, artist: list[i].artist, title: list[i].title })));
  await ctx.load('The blocked songs', () => invoke('cache_gig_blocklist', { entries }));
}

function showGig(label) {
  state.gig = label;
  els.gigNow.textContent = label === null ? 'No gig selected.' : `Hosting: ${label}`;
}

// The gig the program holds selected, as a restart brought it back with the show.
async function refreshGig() {
  const gig = await ctx.load('The gig', () => invoke('get_active_gig'));
  if (gig !== undefined) showGig(gig ? gig.gig_label : null);
}

async function selectGig(event) {
  event?.preventDefault();
  const gigId = els.gigId.value.trim() ? els.gigId.value : null;
  const gigLabel = els.gigLabel.value.trim() ? els.gigLabel.value : null;
  const done = await ctx.attempt('Choosing the gig', () => invoke('set_active_gig', { gigId, gigLabel }));
  if (done === undefined) return;
  showGig(gigId === null ? null : (gigLabel ?? gigId));
  await refreshBlockCache();
  await refreshBlocked();
}

async function clearGig() {
  els.gigId.value = '';
  els.gigLabel.value = '';
  await selectGig();
}

async function unblock(song) {
  const left = await ctx.attempt('Unblocking a song', () =>
    invoke('remove_blocked_song', { artist: song.artist, title: song.title }));
  if (left === undefined) return;
  await refreshBlockCache();
  await refreshBlocked();
}

// ---- Pre-show check ----

// Where each of the checklist's actions takes the host.
const checkActions = {
  'scan-library': { label: 'Library settings', run: () => ctx.show('settings') },
  'relink-library': { label: 'Library care', run: () => ctx.show('maintenance') },
  'library-missing': { label: 'Library care', run: () => ctx.show('maintenance') },
  'library-audit': { label: 'Library care', run: () => ctx.show('maintenance') },
  'audio-device': { label: 'Player', run: () => ctx.show('transport') },
  'gig': { label: 'Choose the gig', run: () => els.gigId.focus() },
  'dj-profile': { label: 'Host name', run: () => els.config.kj_name.focus() },
  'tips': { label: 'Tip links', run: () => els.config.tip_venmo.focus() },
  'requests': { label: 'Open requests', run: () => els.accepting.focus() },
  'screens': { label: 'Open the lyrics screen', run: () => invoke('toggle_lyrics_window').then(runCheck) },
};

async function windowOpen(command) {
  try {
    return Boolean(await invoke(command));
  } catch {
    return false;
  }
}

async function runCheck() {
  els.checkList.replaceChildren(h('li', { class: 'muted' }, 'Checking…'));
  const frontend = {
    savedKaraokeDevice: document.getElementById('transport-device')?.value || null,
    selectedGig: state.gig,
    acceptingRequests: state.accepting,
    rotationWindowOpen: await windowOpen('get_rotation_window_visible'),
    lyricsWindowOpen: await windowOpen('get_lyrics_window_visible'),
    updateAvailable: null,
    updateCheckError: null,
  };
  const items = await ctx.attempt('The pre-show check', () => invoke('run_preshow_check', { frontend }));
  if (items === undefined) {
    els.checkList.replaceChildren();
    return;
  }
  els.checkList.replaceChildren(...items.map((item) => {
    const action = item.action && checkActions[item.action];
    return h('li', { class: `check check-${item.status}`, dataset: { id: item.id, status: item.status } },
      h('span', { class: 'check-status' }, item.status), h('strong', {}, item.label), ' ',
      h('span', { class: 'check-detail' }, item.detail),
      action ? h('button', { class: 'link check-action', onclick: action.run }, action.label) : null);
  }));
}

// ---- Live analytics ----

function minutes(secs) {
  return secs === null ? 'no one waiting' : `about ${Math.round(secs / 60)} min`;
}

function table(headings, rows) {
  return h('table', { class: 'history-table' },
    h('tr', {}, headings.map((t) => h('th', {}, t))),
    rows.map((cells) => h('tr', {}, cells.map((c) => h('td', {}, String(c))))));
}

async function refreshAnalytics() {
  const a = await ctx.load('How the show is going', () => invoke('get_show_analytics'));
  if (a === undefined) return;
  const s = a.summary;
  els.summary.textContent = `${s.total_singers} singers (${s.paused_singers} paused), ${s.songs_completed} songs sung, `
    + `${s.queued_requests} waiting, ${Math.round(s.completion_rate * 100)}% done; average wait ${minutes(s.average_wait_secs)}; `
    + `busiest hour ${s.peak_hour ?? 'not yet'}; applause ${s.total_applause}.`;
  els.topSingers.replaceChildren(a.top_singers.length
    ? table(['Singer', 'Songs', 'Group songs', 'Applause'],
      a.top_singers.map((r) => [r.name, r.songs_completed, r.group_songs_completed, r.applause]))
    : h('p', { class: 'muted' }, 'Nobody has sung yet.'));
  els.topSongs.replaceChildren(a.top_songs.length
    ? table(['Song', 'Artist', 'Times', 'Sung by'],
      a.top_songs.map((r) => [r.song_title, r.song_artist, r.times_sung, r.singer_names.join(', ')]))
    : h('p', { class: 'muted' }, 'No songs sung yet.'));
  els.hourly.textContent = a.hourly.map((b) => `${b.hour_label}: ${b.performances}`).join(' · ');
}

// ---- Layout ----

function field(key, label) {
  const input = h('input', { id: `config-${key}`, type: 'text', autocomplete: 'off', maxlength: 500 });
  els.config[key] = input;
  return h('label', { class: 'setting' }, label, input);
}

function layout() {
  els = {
    config: {},
    resume: h('div', { id: 'resume-area' }),
    recovery: h('div', { id: 'recovery-note' }),
    applause: h('input', { id: 'show-applause', type: 'checkbox', onchange: setApplause }),
    accepting: h('input', { id: 'accepting-requests', type: 'checkbox', checked: true, onchange: setAccepting }),
    gigId: h('input', { id: 'gig-id', type: 'text', autocomplete: 'off', placeholder: 'Gig id', maxlength: 200 }),
    gigLabel: h('input', { id: 'gig-label', type: 'text', autocomplete: 'off', placeholder: 'Venue and night', maxlength: 200 }),
    gigNow: h('p', { id: 'gig-now', class: 'muted' }, 'No gig selected.'),
    blocked: h('ul', { id: 'blocked-songs', class: 'results' }),
    checkList: h('ul', { id: 'check-list', class: 'checks' }),
    summary: h('p', { id: 'analytics-summary' }),
    topSingers: h('div', { id: 'analytics-singers' }),
    topSongs: h('div', { id: 'analytics-songs' }),
    hourly: h('p', { id: 'analytics-hourly', class: 'muted' }),
  };
  els.config.max_singers = h('select', { id: 'config-max_singers' },
    [1, 2, 3, 4].map((n) => h('option', { value: String(n) }, n === 1 ? '1 singer' : `${n} singers`)));
  els.resetAsk = h('button', { id: 'reset-show', onclick: askReset }, 'End the show…');
  els.resetConfirm = h('div', { id: 'reset-confirm', class: 'notice notice-error', hidden: true },
    'This clears the line, every singer\'s songs and tonight\'s saved show. The history stays. ',
    h('button', { id: 'reset-show-confirm', class: 'primary', onclick: resetShow }, 'End it and start the next show'),
    ' ', h('button', { id: 'reset-show-cancel', onclick: cancelReset }, 'Keep the show'));
  return h('div', { class: 'maintenance-grid tonight' },
    h('section', { class: 'panel', id: 'tonight-turn' },
      h('h2', {}, 'The turn'),
      h('div', { class: 'actions' },
        h('button', { id: 'complete-turn', class: 'primary', onclick: completeTurn }, 'Song done'),
        h('button', { id: 'reset-applause', onclick: () => ctx.attempt('The applause', () => invoke('reset_applause')) },
          'Reset applause')),
      els.resume, els.recovery,
      h('h2', {}, 'The show'),
      h('div', { class: 'actions' }, els.resetAsk), els.resetConfirm),
    h('section', { class: 'panel', id: 'tonight-config' },
      h('h2', {}, 'What the phones show'),
      h('form', { id: 'config-form', onsubmit: saveConfig },
        configFields.map(([key, label]) => field(key, label)),
        h('label', { class: 'setting' }, 'Singers per request', els.config.max_singers),
        h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary', id: 'config-save' }, 'Save settings'))),
      h('label', { class: 'row' }, els.applause, 'Phones offer applause'),
      h('label', { class: 'row' }, els.accepting, 'Requests open')),
    h('section', { class: 'panel', id: 'tonight-gig' },
      h('h2', {}, 'Gig'),
      h('form', { class: 'row', onsubmit: selectGig }, els.gigId, els.gigLabel,
        h('button', { type: 'submit', id: 'gig-select' }, 'Select')),
      h('div', { class: 'actions' }, h('button', { id: 'gig-clear', onclick: clearGig }, 'No gig')),
      els.gigNow,
      h('h2', {}, 'Blocked songs'), els.blocked),
    h('section', { class: 'panel', id: 'tonight-check' },
      h('h2', {}, 'Before the doors open'),
      h('div', { class: 'actions' }, h('button', { id: 'run-check', class: 'primary', onclick: runCheck }, 'Run the check')),
      els.checkList),
    h('section', { class: 'panel', id: 'tonight-analytics' },
      h('h2', {}, 'How the show is going'),
      h('div', { class: 'actions' }, h('button', { id: 'analytics-refresh', onclick: refreshAnalytics }, 'Refresh')),
      els.summary, els.hourly, h('h2', {}, 'Singers'), els.topSingers, h('h2', {}, 'Songs'), els.topSongs));
}

async function refreshAll() {
  await Promise.all([refreshResumable(), refreshConfig(), refreshGig(), refreshBlocked(), refreshAnalytics()]);
}

export async function mount(root, frame) {
  ctx = frame;
  root.replaceChildren(layout());
  for (const event of ['song-completed', 'song-start-failed', 'session-reset']) listen(event, () => refreshAll());
  // A DJ profile put to use in Settings.
  listen('show-config-changed', () => refreshConfig());
  // The average wait is made of the songs' lengths, some measured after the first read.
  listen('song-lengths-known', () => refreshAnalytics());
  await Promise.all([refreshAll(), showRecoveryNote()]);
  return { shown: () => Promise.all([refreshResumable(), refreshAnalytics()]) };
}
