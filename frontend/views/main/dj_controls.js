// The console's hand controls: sliders that act while they move and buttons that act while
// they are held. A DJ mixes by ear, so a fader must be heard as it travels, not when the
// mouse lets go, and a held nudge must never outlive the hand that holds it.
import { h } from '../../ui.js';

// A range input whose `send(value)` runs while it moves: at most once a frame, one call in
// flight at a time (answers may come back out of order, so the next value waits for the
// last one's answer), and the last value is always sent. `show(value)` sets it from the
// engine, except while the hand has it or the engine has not yet shown what was sent.
export function liveRange(id, label, attrs, send, { format = null } = {}) {
  const input = h('input', { id, type: 'range', ...attrs });
  const readout = format ? h('output', { for: id, class: 'readout' }, format(Number(input.value))) : null;
  let pending = null;   // the value still to send
  let frame = 0;
  let inFlight = false;
  let held = false;
  let sent = null;      // the value last sent, until a snapshot shows it
  let snapshotsSince = 0;

  const flush = async () => {
    frame = 0;
    if (inFlight || pending === null) return;
    const value = pending;
    pending = null;
    inFlight = true;
    sent = value;
    snapshotsSince = 0;
    try {
      await send(value);
      acknowledged = value;
    } finally {
      inFlight = false;
      if (pending !== null) schedule();
    }
  };
  const schedule = () => { if (!frame) frame = requestAnimationFrame(flush); };
  let acknowledged = null;  // the value the engine took last, so a change after its input sends nothing twice
  const moved = () => {
    const value = Number(input.value);
    if (pending === null && !inFlight && value === acknowledged) return;
    pending = value;
    if (readout) readout.textContent = format(pending);
    schedule();
  };
  input.addEventListener('input', moved);
  input.addEventListener('change', moved);
  // The hand may let go anywhere, off the slider too.
  const letGo = () => {
    held = false;
    for (const end of ['pointerup', 'pointercancel', 'blur']) window.removeEventListener(end, letGo, true);
  };
  input.addEventListener('pointerdown', () => {
    held = true;
    for (const end of ['pointerup', 'pointercancel', 'blur']) window.addEventListener(end, letGo, true);
  });

  // A value near what was sent counts as shown: the engine keeps 32-bit floats.
  const near = (a, b) => Math.abs(a - b) <= 1e-4 * Math.max(1, Math.abs(b));
  function show(value) {
    if (typeof value !== 'number' || !Number.isFinite(value)) return;
    if (held || pending !== null || inFlight) return;
    if (sent !== null) {
      // A snapshot taken before the engine took the command still has the old value;
      // one that shows it, or a few later ones, say the engine is where it is.
      snapshotsSince += 1;
      if (!near(value, sent) && snapshotsSince < 8) return;
      sent = null;
    }
    acknowledged = null;
    const text = String(value);
    if (input.value !== text && !near(Number(input.value), value)) input.value = text;
    if (readout) readout.textContent = format(value);
  }
  const row = h('div', { class: 'live-range' }, h('label', { for: id }, label), input, readout);
  return { input, row, show, set: (value) => { input.value = String(value); moved(); } };
}

// A button that acts while it is held: `start()` on the press, `end()` once on the first of
// the release (anywhere: the pointer is captured), a cancelled pointer, the window losing
// the focus or the pointer leaving the window.
export function holdButton(attrs, label, start, end) {
  const button = h('button', { type: 'button', ...attrs }, label);
  let holding = false;
  const stop = () => {
    if (!holding) return;
    holding = false;
    button.classList.remove('held');
    end();
  };
  button.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || holding) return;
    holding = true;
    button.classList.add('held');
    try { button.setPointerCapture(event.pointerId); } catch { /* the pointer is already gone */ }
    start();
  });
  for (const ending of ['pointerup', 'pointercancel', 'lostpointercapture']) button.addEventListener(ending, stop);
  window.addEventListener('blur', stop);
  document.documentElement.addEventListener('pointerleave', stop);
  document.addEventListener('visibilitychange', () => { if (document.hidden) stop(); });
  return button;
}
