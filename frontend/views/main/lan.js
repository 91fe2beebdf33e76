// The singers' network: the LAN server started and stopped by hand, the network phones
// join on, the join address with its QR code, how many phones are connected, whether
// requests are taken, the remote's pairing link, and the state of the host links.
// Other link controls (the cloud relay) add their sections to `els.links`.
import { invoke, listen } from '../../bridge.js';
import { h } from '../../ui.js';
import { cloudSection } from './cloud_link.js';

const kAcceptingKey = 'tunevane_accepting_requests';
const kPortKey = 'tunevane_lan_port';
const kPollMs = 3000;
const linkWords = {
  connected: 'connected',
  disconnected: 'disconnected, retrying',
  'connection-failed': 'cannot connect, retrying',
  'connection-fatal': 'refused: start again',
};

let ctx;
let els;
let timer = null;
let server = null;  // the last ServerInfo, null while stopped

const accepting = () => localStorage.getItem(kAcceptingKey) !== 'false';

// The program draws the codes (a page has no QR encoder); they come with the answers.
function qrInto(target, svg, text) {
  if (!svg) return target.replaceChildren();
  target.innerHTML = svg;  // our own SVG, made by the program from an address
  target.dataset.text = text;
}

function joinUrl(info) {
  return info && info.addr ? `http://${info.addr}/` : '';
}

function render() {
  const running = server !== null;
  document.body.dataset.lanServer = running ? 'running' : 'stopped';
  els.start.hidden = running;
  els.stop.hidden = !running;
  els.port.disabled = running;
  els.network.disabled = running;
  els.kiosk.disabled = running;
  els.running.hidden = !running;
  els.status.textContent = running ? `Running on ${server.addr}` : 'Stopped: phones cannot join.';
  if (!running) {
    els.joinLink.textContent = '';
    els.joinQr.replaceChildren();
    els.pairLink.textContent = '';
    els.pairQr.replaceChildren();
    els.singers.textContent = '0';
    return;
  }
  const url = joinUrl(server);
  els.joinLink.textContent = url;
  els.joinLink.href = url;
  els.joinHint.hidden = server.qr_data !== '';
  qrInto(els.joinQr, server.join_qr_svg, url);
}

async function refresh() {
  const info = await ctx.load('The singer server', () => invoke('get_server_info'));
  if (info === undefined) return;
  server = info;
  render();
  if (server) {
    await refreshSingers();
    await showPairing(false);
  }
}

async function refreshSingers() {
  if (!server) return;
  const count = await ctx.load('Connected phones', () => invoke('get_connected_singers'));
  if (count !== undefined) els.singers.textContent = String(count);
}

async function loadNetworks() {
  const list = await ctx.load('The networks', () => invoke('list_network_interfaces'));
  if (list === undefined) return;
  const keep = els.network.value;
  els.network.replaceChildren(h('option', { value: '' }, 'Automatic'),
    ...list.map((entry) => h('option', { value: entry.ip }, `${entry.name} — ${entry.ip}`)));
  if ([...els.network.options].some((o) => o.value === keep)) els.network.value = keep;
}

async function start() {
  const port = Number(els.port.value || 0);
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    ctx.notify('The port is a whole number from 0 to 65535 (0 lets the system pick one).', { kind: 'error' });
    return;
  }
  localStorage.setItem(kPortKey, String(port));
  const info = await ctx.attempt('Starting the singer server', () => invoke('start_local_server', {
    port, preferredIp: els.network.value || null, forceKiosk: els.kiosk.checked }));
  if (info === undefined) return;
  server = info;
  render();
  await showPairing(false);
  ctx.notify(`Phones join at ${joinUrl(info)}`);
}

async function stop() {
  await ctx.attempt('Stopping the singer server', () => invoke('stop_local_server'));
  server = null;
  setLink('lan', 'stopped');
  render();
}

async function showPairing(regenerate) {
  const command = regenerate ? 'regenerate_remote_token' : 'get_remote_pairing_info';
  const what = regenerate ? 'A new pairing link' : 'The pairing link';
  const pairing = await (regenerate ? ctx.attempt : ctx.load)(what, () => invoke(command));
  if (pairing === undefined) return;
  els.pairLink.textContent = pairing.url;
  qrInto(els.pairQr, pairing.qr_svg, pairing.url);
  if (regenerate) ctx.notify('Remotes paired before must scan the new link.');
}

async function setAccepting() {
  const value = els.accepting.checked;
  localStorage.setItem(kAcceptingKey, String(value));
  await ctx.attempt('Opening or closing requests', () => invoke('toggle_requests_accepting', { accepting: value }));
}

// A link that (re)connects finds a server without the show: the whole state goes again.
async function resend(what = 'Sending the show to phones') {
  await ctx.load(what, () => invoke('resend_show_state', { accepting: accepting() }));
}

function setLink(which, word) {
  const cell = which === 'lan' ? els.lanLink : els.cloudLink;
  cell.textContent = word;
  cell.dataset.state = word;
}

function listenLinks() {
  for (const status of Object.keys(linkWords)) {
    listen(`local-host-${status}`, () => {
      setLink('lan', linkWords[status]);
      if (status === 'connected') resend();
    });
    listen(`host-${status}`, () => {
      setLink('cloud', linkWords[status]);
      if (status === 'connected') resend();
    });
  }
}

async function hotspot() {
  const status = await ctx.attempt('The hotspot', () => invoke('hotspot_control', { action: 'status' }));
  if (status !== undefined) els.hotspot.textContent = status.message;
}

function layout() {
  const port = h('input', { id: 'lan-port', type: 'number', min: 0, max: 65535,
    value: localStorage.getItem(kPortKey) ?? '8080' });
  const acceptingBox = h('input', { id: 'lan-accepting', type: 'checkbox' });
  acceptingBox.checked = accepting();
  acceptingBox.addEventListener('change', setAccepting);
  els = {
    port,
    network: h('select', { id: 'lan-network' }, h('option', { value: '' }, 'Automatic')),
    kiosk: h('input', { id: 'lan-kiosk', type: 'checkbox' }),
    start: h('button', { id: 'lan-start', class: 'primary', onclick: start }, 'Start the singer server'),
    stop: h('button', { id: 'lan-stop', onclick: stop, hidden: true }, 'Stop'),
    status: h('p', { id: 'lan-status', class: 'now' }),
    running: h('div', { id: 'lan-running' }),
    joinLink: h('a', { id: 'lan-join-link', class: 'join-link', target: '_blank' }),
    joinHint: h('p', { class: 'muted', hidden: true },
      'This address is not one phones can reach: choose the venue network and start again.'),
    joinQr: h('div', { id: 'lan-join-qr', class: 'qr' }),
    singers: h('strong', { id: 'lan-singers' }, '0'),
    accepting: acceptingBox,
    pairLink: h('code', { id: 'lan-pair-link', class: 'join-link' }),
    pairQr: h('div', { id: 'lan-pair-qr', class: 'qr qr-small' }),
    lanLink: h('span', { id: 'lan-link-state', dataset: { state: 'stopped' } }, 'stopped'),
    cloudLink: h('span', { id: 'cloud-link-state', dataset: { state: 'not connected' } }, 'not connected'),
    hotspot: h('p', { id: 'lan-hotspot', class: 'muted' }),
  };
  els.running.append(
    h('h2', {}, 'Phones join here'), els.joinLink, els.joinHint, els.joinQr,
    h('p', {}, 'Phones connected: ', els.singers),
    h('label', { class: 'row' }, els.accepting, 'Take song requests from phones'),
    h('div', { class: 'actions' },
      h('button', { id: 'lan-resend', onclick: () => resend() }, 'Send the show to phones again')),
    h('h2', {}, 'Remote control'),
    h('p', { class: 'muted' }, 'Open this link on your own phone to run the line from it.'),
    els.pairLink, els.pairQr,
    h('div', { class: 'actions' },
      h('button', { id: 'lan-new-pairing', onclick: () => showPairing(true) }, 'New pairing link')));
  els.links = h('section', { class: 'panel', id: 'lan-links' },
    h('h2', {}, 'Host links'),
    h('p', {}, 'This desktop on its server: ', els.lanLink),
    h('p', {}, 'Cloud relay: ', els.cloudLink));
  return h('div', { class: 'columns lan' },
    h('section', { class: 'panel', id: 'lan-server' },
      h('h2', {}, 'Singer server'),
      h('div', { class: 'setting' }, h('label', { for: 'lan-port' }, 'Port (0: any free port)'), els.port),
      h('div', { class: 'setting' }, h('label', { for: 'lan-network' }, 'Network phones join on'), els.network),
      h('label', { class: 'row' }, els.kiosk, 'Kiosk: the page asks who sings with every request'),
      h('div', { class: 'actions' }, els.start, els.stop),
      els.status, els.running),
    h('div', {}, els.links,
      h('section', { class: 'panel', id: 'lan-hotspot-panel' },
        h('h2', {}, 'Wi-Fi hotspot'),
        h('button', { id: 'lan-hotspot-status', onclick: hotspot }, 'Can this computer open one?'), els.hotspot)));
}

export async function mount(root, frame) {
  ctx = frame;
  root.replaceChildren(layout());
  els.links.append(cloudSection(frame, () => setLink('cloud', 'not connected')));
  listenLinks();
  await loadNetworks();
  await refresh();
  return {
    shown() {
      loadNetworks();
      refresh();
      if (timer === null) {
        timer = setInterval(() => { if (!root.closest('[hidden]')) refreshSingers(); }, kPollMs);
      }
    },
  };
}
