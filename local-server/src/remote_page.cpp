// The phone remote: one document with its style and script inline, served as it stands.
// It pairs with the token from its address fragment, talks to "/host" and shows the line.
#include "local-server/http_rules.hpp"

namespace tunevane::lan {

namespace {

// A token in the address fragment goes to local storage and is wiped from the address bar;
// connect() reads it from there. A close before the first open drops the token and asks for
// pairing again. Later closes retry after 1, 2, 4, 8 and then 15 seconds, and an open resets the
// delay. connect() detaches the old socket's close handler first, so replacing a socket starts no
// retry. Each "rotation_state" message redraws the whole line through innerHTML, so singer names
// and request ids must pass through esc(). Moves send the neighbour's slot, not its row number:
// with slots 0, 2 and 5, moving the last row up sends 2.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tunevane Remote</title>
<style>
  :root { color-scheme: dark; --bg:#14161c; --panel:#1f232c; --text:#eef0f4; --muted:#9aa3b2; --accent:#5cc8ff; --warn:#ff8a65; }
  * { box-sizing: border-box; }
  body { margin:0; font:16px/1.4 system-ui, sans-serif; background:var(--bg); color:var(--text); }
  header { padding:12px 16px; background:var(--panel); display:flex; justify-content:space-between; align-items:center; }
  h1 { font-size:18px; margin:0; }
  #status { font-size:13px; color:var(--muted); }
  main { padding:12px 16px; max-width:640px; margin:0 auto; }
  .card { background:var(--panel); border-radius:10px; padding:12px; margin-bottom:12px; }
  .label { font-size:12px; color:var(--muted); text-transform:uppercase; letter-spacing:.05em; }
  #current-name { font-size:22px; font-weight:600; }
  .controls { display:flex; gap:8px; margin-bottom:12px; }
  button { font:inherit; border:0; border-radius:8px; padding:10px 12px; background:#2c3340; color:var(--text); }
  button:disabled { opacity:.4; }
  .controls button { flex:1; }
  ol { list-style:none; padding:0; margin:0; }
  li { display:flex; align-items:center; gap:8px; padding:8px 0; border-bottom:1px solid #2c3340; }
  li .pos { width:2em; color:var(--muted); }
  li .name { flex:1; overflow:hidden; text-overflow:ellipsis; white-space:nowrap; }
  li button { padding:6px 10px; }
  li button.armed { background:var(--warn); color:#000; }
  #notice { position:fixed; left:16px; right:16px; bottom:16px; background:var(--warn); color:#000; padding:10px; border-radius:8px; display:none; }
  #pairing input { width:100%; font:inherit; padding:10px; border-radius:8px; border:1px solid #2c3340; background:#0f1115; color:var(--text); margin:8px 0; }
</style>
</head>
<body>
<header><h1>Tunevane Remote</h1><span id="status">Not paired</span></header>
<main>
  <section id="pairing" class="card" hidden>
    <div id="pair-why">Scan the pairing code in Tunevane, or enter the pairing token.</div>
    <input id="token-input" autocomplete="off" placeholder="Pairing token" aria-label="Pairing token">
    <button id="connect">Connect</button>
  </section>
  <section id="remote" hidden>
    <div class="card"><div class="label" id="current-label">Up next</div><div id="current-name">—</div></div>
    <div class="controls">
      <button id="play" data-send>Play</button><button id="stop" data-send>Stop</button><button id="next" data-send>Next</button>
    </div>
    <div class="card"><div class="label">Line</div><div id="waiting">Waiting for the line…</div><ol id="line"></ol></div>
  </section>
</main>
<div id="notice" role="status"></div>
<script>
(() => {
  const KEY = 'tunevane_remote_token';
  const $ = (id) => document.getElementById(id);
  let socket = null, delay = 1000, everConnected = false, retryTimer = null, last = null;
  let armed = null, armTimer = null, noticeTimer = null;

  const esc = (s) => String(s).replace(/[&<>"']/g, (c) => ({'&':'&amp;','<':'&lt;','>':'&gt;','"':'&quot;',"'":'&#39;'}[c]));
  const connected = () => socket && socket.readyState === WebSocket.OPEN;

  function tokenFromFragment() {
    const hash = location.hash || '';
    const at = hash.indexOf('token=');
    if (at < 0) return null;
    const m = hash.slice(at + 6).match(/^[A-Za-z0-9_-]+/);
    history.replaceState(null, '', location.pathname + location.search);
    return m ? m[0] : null;
  }

  function showPairing(why) {
    $('pairing').hidden = false; $('remote').hidden = true;
    $('status').textContent = 'Not paired';
    if (why) $('pair-why').textContent = why;
  }

  function setButtons() {
    document.querySelectorAll('[data-send], #line button').forEach((b) => {
      if (b.dataset.edge === '1') return;
      b.disabled = !connected();
    });
  }

  function notice(text) {
    $('notice').textContent = text; $('notice').style.display = 'block';
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => { $('notice').style.display = 'none'; }, 2500);
  }

  function send(message) {
    if (!connected()) { notice('Not connected to Tunevane'); return; }
    socket.send(JSON.stringify(message));
  }

  function connect() {
    clearTimeout(retryTimer);
    const token = localStorage.getItem(KEY);
    if (!token) { showPairing(); return; }
    if (socket) { socket.onclose = null; socket.close(); }
    $('pairing').hidden = true; $('remote').hidden = false;
    $('status').textContent = 'Connecting…';
    const ws = new WebSocket('ws://' + location.host + '/host?token=' + encodeURIComponent(token));
    socket = ws;
    ws.onopen = () => { everConnected = true; delay = 1000; $('status').textContent = 'Connected'; setButtons(); };
    ws.onmessage = (event) => {
      let msg; try { msg = JSON.parse(event.data); } catch (e) { return; }
      if (msg && msg.type === 'rotation_state') { last = msg; draw(); }
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null; setButtons();
      if (!everConnected) {
        localStorage.removeItem(KEY);
        showPairing('The pairing was refused or has been revoked. Scan the new pairing code.');
        return;
      }
      $('status').textContent = 'Reconnecting…';
      retryTimer = setTimeout(connect, delay);
      delay = Math.min(delay * 2, 15000);
    };
  }

  function disarm() { armed = null; clearTimeout(armTimer); }

  function draw() {
    const slots = (last.host_slots || []).slice().sort((a, b) => a.slot - b.slot);
    let current = null;
    slots.forEach((s) => { if (s.is_current) current = s; });
    // Between turns nobody is current: the one who sings next is the first place whose
    // singer is not paused.
    if (!last.is_playing && !current) {
      const line = last.line || [];
      current = slots.find((s) => !(line[s.slot] && line[s.slot].paused) && s.singer_name) || null;
    }
    $('current-label').textContent = last.is_playing ? 'Singing now' : 'Up next';
    $('current-name').textContent = current ? current.singer_name : '—';
    $('waiting').textContent = slots.length ? '' : 'The line is empty.';
    $('waiting').hidden = slots.length > 0;
    $('line').innerHTML = slots.map((s, i) =>
      '<li data-request="' + esc(s.request_id) + '"><span class="pos">' + (i + 1) + '</span>' +
      '<span class="name">' + esc(s.singer_name) + '</span>' +
      '<button data-act="up" data-i="' + i + '"' + (i === 0 ? ' data-edge="1" disabled' : '') + '>▲</button>' +
      '<button data-act="down" data-i="' + i + '"' + (i === slots.length - 1 ? ' data-edge="1" disabled' : '') + '>▼</button>' +
      '<button data-act="remove" data-i="' + i + '"' + (armed === s.request_id ? ' class="armed">Sure?' : '>Remove') + '</button></li>'
    ).join('');
    $('line').querySelectorAll('button').forEach((b) => b.addEventListener('click', () => onRow(slots, b)));
    setButtons();
  }

  function onRow(slots, button) {
    const i = Number(button.dataset.i), row = slots[i];
    // A singer between songs has no request to name: the desktop knows the row by its singer.
    const moved = row.request_id || row.singer_id;
    if (button.dataset.act === 'up' && i > 0) send({type: 'remote_move_singer', request_id: moved, to_slot: slots[i - 1].slot});
    if (button.dataset.act === 'down' && i < slots.length - 1) send({type: 'remote_move_singer', request_id: moved, to_slot: slots[i + 1].slot});
    if (button.dataset.act === 'remove') {
      if (armed === row.request_id) { disarm(); send({type: 'remote_remove', request_id: row.request_id}); }
      else { disarm(); armed = row.request_id; armTimer = setTimeout(() => { armed = null; if (last) draw(); }, 3500); }
      draw();
    }
  }

  $('play').onclick = () => send({type: 'remote_play'});
  $('stop').onclick = () => send({type: 'remote_stop'});
  $('next').onclick = () => send({type: 'remote_next'});
  $('connect').onclick = () => {
    const entry = $('token-input').value.trim();
    if (!entry) return;
    localStorage.setItem(KEY, entry); delay = 1000; everConnected = false; connect();
  };
  window.addEventListener('hashchange', () => {
    const token = tokenFromFragment();
    if (!token) return;
    localStorage.setItem(KEY, token); everConnected = false; delay = 1000; connect();
  });

  const fromFragment = tokenFromFragment();
  if (fromFragment) localStorage.setItem(KEY, fromFragment);
  setButtons();
  connect();
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// The view covers a string literal, so it stays valid for the whole run and callers need not copy
// it to keep it alive; the "/remote" route copies it because its response owns its body. Nothing
// is filled in on the way out: the script takes the server's address from location.host, so the
// same text works under whatever name or port the phone used. The raw string ends at the first
// closing parenthesis followed by HTML and a quote, so that sequence must not appear inside the
// page.
std::string_view remote_page_html() { return kPage; }

}  // namespace tunevane::lan
