// The page side of the command bridge and of events.
//
// A command call is one POST to the shell's own scheme, "/ipc/<command>", with the
// arguments as a JSON object (or raw bytes); the answer comes back in the response:
// status 200 carries the value, any other status the error text as a JSON string.
// Events arrive from the shell through `window.__tunevane.deliver`, in the order the
// core emitted them.

const listeners = new Map();
let nextCallback = 1;

export class CommandError extends Error {
  constructor(command, message) {
    super(message);
    this.name = 'CommandError';
    this.command = command;
  }
}

// True when the error says that the command's part of the program is not built yet.
export function isNotAvailable(error) {
  return error instanceof CommandError && / is not available in this build$/.test(error.message);
}

// True when the error says that no keyring runs to keep the API keys in: the key fields
// are then disabled with the error's own words, which say how to start one.
export function isNoKeyring(error) {
  return error instanceof CommandError && error.message.startsWith('No keyring is running');
}

// The missing keyring's error when the key `key` cannot be had for that reason, else
// null (a key there or not, or any other trouble, which its own command reports).
export async function keyringProblem(key) {
  try {
    await invoke('get_app_setting', { key });
    return null;
  } catch (error) {
    return isNoKeyring(error) ? error : null;
  }
}

function encodeBody(args) {
  if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
    return { body: args, type: 'application/octet-stream' };
  }
  return { body: JSON.stringify(args ?? {}), type: 'application/json' };
}

async function decodeAnswer(response) {
  const type = response.headers.get('Content-Type') || '';
  if (type.startsWith('application/octet-stream')) {
    return new Uint8Array(await response.arrayBuffer());
  }
  const text = await response.text();
  return text === '' ? null : JSON.parse(text);
}

// Calls a command of the program ("add_singer") or of the shell ("plugin:window|hide").
export async function invoke(command, args = {}, headers = {}) {
  const { body, type } = encodeBody(args);
  const callback = nextCallback;
  nextCallback += 2;
  const response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
    method: 'POST',
    body,
    headers: {
      ...headers,
      'Content-Type': type,
      'Tunevane-Callback': String(callback),
      'Tunevane-Error': String(callback + 1),
    },
  });
  const value = await decodeAnswer(response);
  if (!response.ok) {
    throw new CommandError(command, typeof value === 'string' ? value : JSON.stringify(value));
  }
  return value;
}

// A read a view makes as it comes up (or on an event every view hears at once): while the
// same command with the same arguments is on its way, that answer serves this caller too,
// each with its own copy. Not for a read after a change of one's own, which must be asked
// after the change.
const sharedReads = new Map();

export function readShared(command, args = {}) {
  const key = `${command}\n${JSON.stringify(args)}`;
  let answer = sharedReads.get(key);
  if (!answer) {
    answer = invoke(command, args).finally(() => sharedReads.delete(key));
    sharedReads.set(key, answer);
  }
  return answer.then((value) => structuredClone(value));
}

// Subscribes to an event by its exact name; returns the function that unsubscribes.
export function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  return () => listeners.get(event)?.delete(handler);
}

// Events that arrive before the view has subscribed wait here, in order, until
// `openEvents` runs once the view is mounted; those sent before this module ran were kept
// by the shell's delivery script.
let pending = Array.isArray(window.__tunevaneEarly) ? window.__tunevaneEarly : [];
delete window.__tunevaneEarly;

export function openEvents() {
  if (!pending) return;
  const held = pending;
  pending = null;
  for (const [name, payload] of held) dispatch(name, payload);
}

function deliver(name, payload) {
  if (pending) pending.push([name, payload]);
  else dispatch(name, payload);
}

function dispatch(name, payload) {
  for (const handler of listeners.get(name) ?? []) {
    try {
      handler(payload, name);
    } catch (error) {
      console.error(`listener of ${name} failed`, error);
    }
  }
  for (const handler of listeners.get('*') ?? []) handler(payload, name);
}

// Tells this page's own listeners of something that happened in the page itself (a
// change one view made that another shows); it goes through the same listeners.
export function announce(name, payload = null) {
  deliver(name, payload);
}

// The label of the window this page runs in; the shell writes it into the document.
export function windowLabel() {
  const meta = document.querySelector('meta[name="tunevane-window"]');
  return meta ? meta.content : 'main';
}

Object.defineProperty(window, '__tunevane', {
  value: Object.freeze({ deliver }),
  writable: false,
  configurable: false,
});
