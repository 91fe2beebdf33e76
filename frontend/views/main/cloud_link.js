// The cloud relay section of the Phones panel: connecting to the relay for remote
// singers and leaving it, with why a link stopped or cannot connect. The relay's address
// is kept with the page's other settings (the program's own settings take only their
// fixed keys); the sign-in token is asked for each time and never stored.
import { invoke, listen } from '../../bridge.js';
import { h } from '../../ui.js';

const kRelayKey = 'tunevane_cloud_relay_url';

let ctx;
let els;
let stopped;  // tells the panel's link cell that the host ended the link

async function connect() {
  const baseUrl = els.url.value.trim();
  const token = els.token.value;
  if (!baseUrl || !token) {
    ctx.notify('The cloud relay: give its address and your sign-in token.', { kind: 'error' });
    return;
  }
  const gigId = els.gig.value.trim() || null;
  // Said before asking: on loopback the link's first event may come before the answer.
  const before = els.detail.textContent;
  els.detail.textContent = 'Connecting…';
  if ((await ctx.attempt('The cloud relay', () => invoke('connect_cloud_server', { baseUrl, token, gigId }))) === undefined) {
    els.detail.textContent = before;
    return;
  }
  els.token.value = '';
  localStorage.setItem(kRelayKey, baseUrl);
}

async function disconnect() {
  if ((await ctx.attempt('The cloud relay', () => invoke('disconnect_cloud_server'))) === undefined) return;
  els.detail.textContent = 'Not connected';
  els.show.textContent = '';
  // A link the host ends sends no event of its own.
  stopped();
}

function follow() {
  listen('host-connected', (url) => { els.detail.textContent = `Connected to ${url}`; });
  // The show a relay named holds for its connection only.
  listen('host-disconnected', () => {
    els.detail.textContent = 'Connection lost, reconnecting…';
    els.show.textContent = '';
  });
  listen('host-connection-failed', (why) => {
    els.detail.textContent = `Cannot connect: ${why}`;
    els.show.textContent = '';
  });
  listen('host-connection-fatal', (why) => {
    els.detail.textContent = `Stopped: ${why}`;
    els.show.textContent = '';
  });
  listen('show-connected', (show) => {
    els.show.textContent = show?.show_code ? `Show code ${show.show_code}` : `Show ${show?.show_id ?? ''}`;
  });
}

// The section, ready to be placed in the panel; `onStopped` runs when the host ends the link.
export function cloudSection(frame, onStopped) {
  ctx = frame;
  stopped = onStopped;
  els = {
    detail: h('output', { id: 'cloud-link-detail' }, 'Not connected'),
    show: h('output', { id: 'cloud-link-show' }, ''),
    url: h('input', { id: 'cloud-relay-url', type: 'url', placeholder: 'wss://relay.example', autocomplete: 'off',
      spellcheck: 'false' }),
    token: h('input', { id: 'cloud-relay-token', type: 'password', autocomplete: 'off' }),
    gig: h('input', { id: 'cloud-relay-gig', type: 'text', autocomplete: 'off', placeholder: 'optional' }),
  };
  follow();
  els.url.value = localStorage.getItem(kRelayKey) ?? '';
  return h('div', { id: 'cloud-relay' },
    h('h3', {}, 'Remote singers through the cloud relay'),
    h('div', { class: 'setting' }, h('label', { for: 'cloud-relay-url' }, 'Relay address'), els.url),
    h('div', { class: 'setting' }, h('label', { for: 'cloud-relay-token' }, 'Sign-in token'), els.token),
    h('div', { class: 'setting' }, h('label', { for: 'cloud-relay-gig' }, 'Gig id'), els.gig),
    h('div', { class: 'actions' },
      h('button', { id: 'cloud-connect', onclick: connect }, 'Connect to cloud'),
      h('button', { id: 'cloud-disconnect', onclick: disconnect }, 'Disconnect')),
    h('p', {}, els.detail, ' ', els.show));
}
