// The time left until automix's next transition, counted down from the playing deck's
// position in "dj-state" (the status names the transition's start in the current track's
// time; a deck faster or slower than its track reaches it sooner or later).
import { listen } from '../../bridge.js';
import { h, setText } from '../../ui.js';
import { clock } from './dj_deck.js';

export function transitionCountdown() {
  const root = h('span', { id: 'automix-countdown', class: 'countdown', dataset: { seconds: '' } });
  let status = null;
  let last = null;
  const draw = () => {
    const deck = status && status.running && Number.isInteger(status.current_deck) ? last?.decks?.[status.current_deck] : null;
    const start = status?.transition_start_secs;
    if (!deck || typeof start !== 'number' || deck.track?.source_key !== status.current_filepath) {
      root.dataset.seconds = '';
      setText(root, '');
      return;
    }
    if (status.phase === 'transitioning') {
      root.dataset.seconds = '0';
      setText(root, '— mixing now');
      return;
    }
    const speed = (deck.rate || 1) * (last.master_rate || 1);
    const left = Math.max(0, Math.ceil((start - deck.position_secs) / speed));
    root.dataset.seconds = String(left);
    setText(root, `— in ${clock(left)}`);
  };
  listen('dj-state', (snap) => { last = snap; if (status?.running) draw(); });
  return { root, status: (s) => { status = s; draw(); } };
}
