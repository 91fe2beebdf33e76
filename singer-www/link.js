// The phone's one socket to the show, "/singer" on the server that served this page.
// Phones drop off the venue's Wi-Fi all the time: a closed socket comes back after a
// growing pause, and every new socket opens with the same hello so the server knows
// the singer again and greets them with the show as it is now.
const kFirstRetryMs = 1000;
const kLongestRetryMs = 15000;

export function connectSinger({ hello, onMessage, onState }) {
  let socket = null;
  let stopped = false;
  let retryMs = kFirstRetryMs;
  let timer = null;

  function open() {
    if (stopped) return;
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    socket = new WebSocket(`${scheme}://${location.host}/singer`);
    socket.addEventListener('open', () => {
      retryMs = kFirstRetryMs;
      socket.send(JSON.stringify(hello()));
      onState('open');
    });
    socket.addEventListener('message', (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (message && typeof message.type === 'string') onMessage(message);
    });
    socket.addEventListener('close', () => {
      if (stopped) return;
      onState('connecting');
      timer = setTimeout(open, retryMs);
      retryMs = Math.min(retryMs * 2, kLongestRetryMs);
    });
  }

  open();
  return {
    // False when the socket is not open: nothing was sent.
    send(message) {
      if (!socket || socket.readyState !== WebSocket.OPEN) return false;
      socket.send(JSON.stringify(message));
      return true;
    },
    stop() {
      stopped = true;
      clearTimeout(timer);
      socket?.close();
    },
  };
}
