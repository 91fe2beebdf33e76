// The room: what the phones, the phone remote and the sound device do between the host
// and the show. Whatever panel is in front, the main window here
// - tells the phones a finished song's end, so they follow the line without a button;
// - carries out what the phone remote asks for, and says what it did;
// - offers to resume a turn a crash interrupted, or to start it over;
// - shows the karaoke output's state in the title bar.
// Its own panel holds the singers' messages and group answers, and the host's words to
// the singers: a direct message, a turned-down request, a thank-you for a tip.
import { announce, invoke, listen, readShared } from '../../bridge.js';
import { h } from '../../ui.js';

const kKeptEntries = 50;
let ctx;
let els;
const state = { resumable: null, outputText: '', playState: '' };

export function clock(secs) {
  const s = Math.max(0, Math.floor(Number(secs) || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function turnLabel(turn) {
  return `${(turn.singer_names ?? []).join(' & ')} — ${turn.song_title}`;
}

// ---- The end of a song reaches the phones ----

// An empty payload is a song that never started: there is nothing to tell the phones.
async function songCompleted(payload) {
  if (!payload || !Array.isArray(payload.singer_names)) return;
  await ctx.load('Telling the phones the song ended', () => invoke('broadcast_song_completed', {
    singerNames: payload.singer_names, artist: payload.artist ?? '', title: payload.title ?? '',
    applause: payload.applause ?? 0, wasBand: Boolean(payload.was_band),
  }));
}

// ---- The phone remote ----

function remoteSaid(text, kind = 'info') {
  ctx.notify(`Phone remote: ${text}`, { kind });
  els.remoteLog.prepend(h('li', { class: kind === 'error' ? 'field-error' : '' }, text));
  while (els.remoteLog.children.length > kKeptEntries) els.remoteLog.lastChild.remove();
}

// Runs what the remote asked for; its failure is the host's to read, as it would be had
// they pressed the button themselves.
async function remoteAct(what, work) {
  try {
    const said = await work();
    if (said) remoteSaid(said);
  } catch (error) {
    remoteSaid(`${what} failed: ${error.message}`, 'error');
  }
  announce('line-changed');
}

async function singerName(id) {
  const singers = await invoke('get_singers').catch(() => []);
  return singers.find((s) => s.id === id)?.name ?? 'a singer';
}

async function startNext() {
  const view = await invoke('get_line_view');
  if (view && view.in_progress) await invoke('complete_current');
  const turn = await invoke('start_playing');
  return `started the next turn: ${turnLabel(turn)}.`;
}

async function play() {
  const info = await invoke('audio_get_info');
  if (info.state === 'paused') {
    await invoke('audio_resume');
    return 'the song goes on.';
  }
  if (info.state === 'playing') return 'Play pressed; a song is already playing.';
  const turn = await invoke('start_playing');
  return `started ${turnLabel(turn)}.`;
}

const remoteActions = {
  'remote-play': () => remoteAct('Play', play),
  'remote-stop': () => remoteAct('Stop', async () => { await invoke('audio_stop'); return 'stopped the song.'; }),
  'remote-next': () => remoteAct('Next', startNext),
  'remote-move-singer': (p) => remoteAct('Moving a singer', async () => {
    await invoke('move_singer', { singerId: p.singer_id, toSlot: p.to_slot });
    return `moved ${await singerName(p.singer_id)} to place ${Number(p.to_slot) + 1}.`;
  }),
  'remote-remove-request': (p) => remoteAct('Removing a song', async () =>
    `${await invoke('delete_request', { requestId: p.request_id })}`),
  'remote-delete-singer': (p) => remoteAct('Removing a singer', async () =>
    `${await invoke('delete_singer', { singerId: p.singer_id })}`),
  'remote-play-break': () => remoteAct('Break music', async () => { await invoke('automix_start', {}); return 'started the break music.'; }),
  'remote-stop-break': () => remoteAct('Break music', async () => { await invoke('automix_stop'); return 'stopped the break music.'; }),
  'remote-skip-break': () => remoteAct('Break music', async () => { await invoke('automix_skip_next'); return 'skipped to the next break track.'; }),
};

// ---- The turn a crash interrupted ----

async function refreshResumable() {
  const turn = await ctx.load('The interrupted turn', () => invoke('get_resumable_turn'));
  if (turn === undefined) return;
  state.resumable = turn;
  els.recovery.hidden = !turn;
  if (!turn) return els.recovery.replaceChildren();
  const at = clock(turn.position_secs);
  const names = (turn.singer_names ?? []).join(' & ');
  els.recovery.replaceChildren(h('p', { class: 'notice notice-info', role: 'status' },
    h('span', { class: 'notice-text', id: 'recovery-offer' },
      `The show was restored; ${names}'s turn was interrupted at ${at}.`),
    h('button', { class: 'notice-action', id: 'recovery-resume', onclick: resume }, `Resume at ${at}`),
    h('button', { class: 'notice-action', id: 'recovery-start-over', onclick: startOver }, 'Start over'),
    h('button', { class: 'link notice-close', id: 'recovery-forget', 'aria-label': 'Forget the interrupted turn',
      onclick: forget }, '×')));
}

async function resume() {
  const turn = await ctx.attempt('Resuming the turn', () => invoke('resume_turn'));
  if (turn) ctx.notify(`Resumed: ${turnLabel(turn)}`);
  await refreshResumable();
  announce('line-changed');
}

// The same turn from the top: the saved place is forgotten, and the turn the line holds
// next (the interrupted one, which the restore put back in front) starts.
async function startOver() {
  const started = await ctx.attempt('Starting the turn over', async () => {
    await invoke('dismiss_resumable_turn');
    return invoke('start_playing');
  });
  if (started) ctx.notify(`Now singing: ${turnLabel(started)}`);
  await refreshResumable();
  announce('line-changed');
}

async function forget() {
  await ctx.attempt('Forgetting the turn', () => invoke('dismiss_resumable_turn'));
  await refreshResumable();
}

// ---- The karaoke output ----

function outputWords(info) {
  const error = typeof info.last_error === 'string' ? info.last_error : '';
  if (error.startsWith('Audio device unavailable')) return { kind: 'none', text: 'Output: no device' };
  if (error.startsWith('Audio output failed') || error.startsWith('Could not switch audio output')) {
    return { kind: 'failed', text: 'Output: failed' };
  }
  if (info.state === 'playing') return { kind: 'playing', text: 'Output: playing' };
  if (info.state === 'paused') return { kind: 'paused', text: 'Output: paused' };
  return { kind: 'ready', text: 'Output: ready' };
}

function followOutput(info) {
  if (!info) return;
  const { kind, text } = outputWords(info);
  const title = info.last_error || text;
  if (state.outputText === `${kind}|${title}`) return;
  state.outputText = `${kind}|${title}`;
  for (const place of [els.outputPill, els.outputLine]) {
    place.textContent = text;
    place.dataset.state = kind;
    place.title = title;
  }
  els.outputError.textContent = info.last_error || '';
  els.outputError.hidden = !info.last_error;
}

// ---- What singers say, and what the host says to them ----

function entry(list, item) {
  list.prepend(item);
  while (list.children.length > kKeptEntries) list.lastChild.remove();
}

function messageReceived(m) {
  const tip = m.kind === 'tip' || m.tip_amount;
  const song = m.title ? ` (${m.artist ? `${m.title} by ${m.artist}` : m.title})` : '';
  let said = `${m.singer_name}${song}: ${m.text}`;
  if (tip) said = `${m.singer_name} sent a tip${m.tip_amount ? ` of ${m.tip_amount}` : ''}${song}: ${m.text}`;
  else if (m.kind === 'reply') said = `${m.singer_name} replied: ${m.text}`;
  ctx.notify(`Message from ${said}`);
  entry(els.messages, h('li', { class: 'result singer-message', dataset: { messageId: m.message_id, kind: m.kind ?? '' } },
    h('span', { class: 'text' }, said),
    h('button', { class: 'link reply', onclick: () => replyTo(m.singer_name) }, 'Reply'),
    tip ? h('button', { class: 'link thank', onclick: () => thank(m.singer_name, m.tip_amount ?? '') }, 'Say thank you') : null));
}

function inviteAnswered(p) {
  const said = `${p.singer_name} ${p.accept ? 'accepted' : 'turned down'} the group song invitation.`;
  ctx.notify(said);
  entry(els.invites, h('li', { class: 'result invite-answer', dataset: { requestId: p.request_id ?? '', accept: String(Boolean(p.accept)) } },
    said));
}

function replyTo(name) {
  els.dmName.value = name;
  els.dmText.focus();
}

async function sendMessage(event) {
  event.preventDefault();
  const singerName = els.dmName.value.trim();
  const text = els.dmText.value.trim();
  if (!singerName || !text) return ctx.notify('Type the singer\'s name and the message.', { kind: 'error' });
  const sent = await ctx.attempt('Sending the message', () =>
    invoke('send_direct_message_cmd', { singerName, text, allowReply: els.dmReply.checked }));
  if (sent === undefined) return;
  els.dmText.value = '';
  ctx.notify(`Message sent to ${singerName}.`);
}

async function thank(singerName, amount) {
  const sent = await ctx.attempt('Thanking for the tip', () => invoke('broadcast_tip_thank_you_cmd', { singerName, amount }));
  if (sent !== undefined) ctx.notify(`${singerName} is thanked for the tip.`);
}

async function refreshRequests() {
  const list = await ctx.load('Requests from phones', () => invoke('get_persisted_pending_requests'));
  if (list === undefined) return;
  els.requests.replaceChildren(...list.map(requestRow));
  if (list.length === 0) els.requests.append(h('li', { class: 'muted' }, 'No request is waiting.'));
}

// Turning a request down asks for the words the singer reads first; only the second
// press sends them.
function requestRow(request) {
  const name = request.singer_name || (request.singer_names ?? [])[0] || '';
  const reason = h('input', { class: 'reject-reason', maxlength: 200, value: `Sorry, “${request.title}” can't be sung tonight.`,
    'aria-label': `What ${name} reads` });
  const confirm = h('form', { class: 'row reject-confirm', hidden: true,
    onsubmit: (e) => { e.preventDefault(); turnDown(request, name, reason.value.trim()); } },
  reason, h('button', { type: 'submit', class: 'reject-send' }, 'Turn down'),
  h('button', { type: 'button', class: 'link', onclick: () => { confirm.hidden = true; ask.hidden = false; } }, 'Keep it'));
  const ask = h('button', { class: 'link reject', onclick: () => { confirm.hidden = false; ask.hidden = true; reason.focus(); } },
    'Turn down…');
  return h('li', { class: 'result phone-request', dataset: { key: request.key } },
    h('span', { class: 'names' }, name), h('span', { class: 'title' }, request.title),
    h('span', { class: 'artist' }, request.artist), ask, confirm);
}

async function turnDown(request, singerName, reason) {
  if (!reason) return ctx.notify('Say why, so the singer knows.', { kind: 'error' });
  const done = await ctx.attempt('Turning the request down', async () => {
    await invoke('release_incoming_request', { token: request.key });
    return invoke('reject_singer_request', { singerName, reason });
  });
  if (done !== undefined) ctx.notify(`${singerName} is told: ${reason}`);
  await refreshRequests();
  announce('line-changed');
}

// ---- Layout ----

function layout() {
  els = {
    recovery: h('div', { class: 'notice-place recovery-offer', id: 'recovery', hidden: true }),
    outputPill: h('span', { id: 'output-status', class: 'output-status', dataset: { state: 'ready' } }, 'Output: ready'),
    outputLine: h('p', { id: 'room-output', class: 'output-status', dataset: { state: 'ready' } }, 'Output: ready'),
    outputError: h('p', { id: 'room-output-error', class: 'field-error', role: 'alert', hidden: true }),
    remoteLog: h('ul', { id: 'remote-log', class: 'results' }),
    messages: h('ul', { id: 'singer-messages', class: 'results' }),
    invites: h('ul', { id: 'invite-answers', class: 'results' }),
    requests: h('ul', { id: 'room-requests', class: 'results' }),
    dmName: h('input', { id: 'dm-name', placeholder: 'Singer', autocomplete: 'off', maxlength: 80 }),
    dmText: h('input', { id: 'dm-text', placeholder: 'Message', autocomplete: 'off', maxlength: 500 }),
    dmReply: h('input', { id: 'dm-allow-reply', type: 'checkbox', checked: true }),
  };
  return h('div', { class: 'columns' },
    h('section', { class: 'panel' },
      h('h2', {}, 'Sound'), els.outputLine, els.outputError,
      h('h2', {}, 'Message a singer'),
      h('form', { class: 'row', id: 'dm-form', onsubmit: sendMessage }, els.dmName, els.dmText,
        h('label', {}, els.dmReply, ' may reply'), h('button', { type: 'submit', id: 'dm-send' }, 'Send')),
      h('h2', {}, 'Requests from phones'), els.requests,
      h('h2', {}, 'Phone remote'), els.remoteLog),
    h('section', { class: 'panel' },
      h('h2', {}, 'From the singers'), els.messages,
      h('h2', {}, 'Group song answers'), els.invites));
}

// The offer and the output's state belong to the whole window, not to this panel.
function placeWindowParts() {
  document.getElementById('notices')?.before(els.recovery);
  document.querySelector('header.bar nav:last-of-type')?.before(els.outputPill);
}

export async function mount(root, frame) {
  ctx = frame;
  root.replaceChildren(layout());
  placeWindowParts();
  listen('song-completed', songCompleted);
  for (const [event, act] of Object.entries(remoteActions)) listen(event, act);
  listen('singer-message-received', messageReceived);
  listen('group-invite-response', inviteAnswered);
  listen('playback-info', followOutput);
  for (const event of ['singer-request', 'singer-cancelled', 'session-reset', 'line-changed']) listen(event, refreshRequests);
  // Another panel may resume or forget the turn: once something plays, look again.
  listen('playback-info', (info) => {
    const was = state.playState;
    state.playState = info?.state ?? '';
    if (state.resumable && state.playState === 'playing' && was !== 'playing') refreshResumable();
  });
  listen('session-reset', refreshResumable);
  readShared('audio_get_info').then(followOutput).catch(() => {});
  await Promise.all([refreshResumable(), refreshRequests()]);
  return { shown: refreshRequests };
}
