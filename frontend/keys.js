// The keyboard shortcuts: the keys each view answers, kept in one list that the views bind
// and the shortcuts sheet shows, so the sheet never names a key that does nothing.
// A key is added here only once the command it runs works in this build.

const noModifiers = (event) => !event.ctrlKey && !event.altKey && !event.metaKey;
// Shift is let through: with Caps Lock on, "L" is the same key as "l".
const letter = (name) => (event) => noModifiers(event) && event.key.toLowerCase() === name;

// `whileTyping` marks the keys that still act while a text field or a menu has the focus:
// they put no character into it, so the host loses nothing of what they type. The others,
// single letters, act only when nothing takes letters: no field, no open question or menu.
const fullScreen = {
  keys: 'F11', what: 'Full screen', action: 'fullscreen', whileTyping: true,
  matches: (event) => noModifiers(event) && event.key === 'F11',
};

export const mainKeys = [
  { keys: 'L', what: 'Show or hide the lyrics screen', action: 'lyrics', matches: letter('l') },
  { keys: 'R', what: 'Show or hide the rotation screen', action: 'rotation', matches: letter('r') },
  fullScreen,
  {
    keys: 'Ctrl+F', what: 'Search the catalog', action: 'search', whileTyping: true,
    matches: (event) => event.ctrlKey && !event.altKey && !event.metaKey && event.key.toLowerCase() === 'f',
  },
];

// The DJ console's keys act only while the DJ panel is in front, so a letter pressed on
// another panel never starts or cuts off a deck. Deck A's keys sit under the left hand,
// Deck B's under the right.
const inDjPanel = () => document.body.dataset.panel === 'dj';
const djKey = (name) => (event) => inDjPanel() && noModifiers(event) && event.key.toLowerCase() === name;

export const djKeys = [
  { keys: 'Z', what: 'Play or pause Deck A', action: 'playA', matches: djKey('z') },
  { keys: 'X', what: 'Deck A to its cue 1', action: 'cueA', matches: djKey('x') },
  { keys: 'C', what: 'Sync Deck A to Deck B', action: 'syncA', matches: djKey('c') },
  { keys: 'M', what: 'Play or pause Deck B', action: 'playB', matches: djKey('m') },
  { keys: 'N', what: 'Deck B to its cue 1', action: 'cueB', matches: djKey('n') },
  { keys: 'B', what: 'Sync Deck B to Deck A', action: 'syncB', matches: djKey('b') },
  { keys: '[', what: 'Crossfader a step towards Deck A', action: 'faderToA', matches: djKey('[') },
  { keys: ']', what: 'Crossfader a step towards Deck B', action: 'faderToB', matches: djKey(']') },
  { keys: '1', what: 'Load the selected track onto Deck A', action: 'loadA', matches: djKey('1') },
  { keys: '2', what: 'Load the selected track onto Deck B', action: 'loadB', matches: djKey('2') },
];

// The room's screens, the lyrics and the rotation windows.
export const screenKeys = [{ ...fullScreen, what: 'Full screen (this screen)' }];

export const sheetKeys = [
  { keys: 'Esc', what: 'Close this sheet', action: 'close', whileTyping: true, matches: (event) => event.key === 'Escape' },
];

const nonTextInputs = new Set(['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file', 'image']);

// True while a key pressed on `target` would go into a field: a letter there is typing.
function typingIn(target) {
  if (!(target instanceof Element)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  return target instanceof HTMLInputElement && !nonTextInputs.has(target.type);
}

// True while a menu is open: its keys are its own, and a window that opened over it would
// take the host's next keys away from it.
function menuOpen(target) {
  if (document.querySelector('details.menu[open]')) return true;
  return target instanceof Element && target.closest('[role="menu"], [role="listbox"]') !== null;
}

// Runs `actions[entry.action]` for the entry a key press matches. Every entry must have
// its action: a listed key without one would be the very fault this list prevents.
export function bindKeys(entries, actions) {
  for (const entry of entries) {
    if (typeof actions[entry.action] !== 'function') throw new Error(`The key ${entry.keys} has nothing to do.`);
  }
  document.addEventListener('keydown', (event) => {
    if (event.defaultPrevented || event.isComposing) return;
    const entry = entries.find((candidate) => candidate.matches(event));
    // A question in the page holds every key until it is answered.
    if (!entry || document.querySelector('dialog[open]')) return;
    if (!entry.whileTyping && (typingIn(event.target) || menuOpen(event.target))) return;
    event.preventDefault();
    // A held key toggles once, not on every repeat.
    if (!event.repeat) actions[entry.action]();
  });
}
