// The karaoke outputs as the host chooses them: by the words the system gives each device
// ("HDA Intel PCH, ALC892 Analog — Front speakers"), its ALSA name on hover, and beside
// the words where two devices share them or the system gives none.
import { invoke } from '../../bridge.js';
import { h } from '../../ui.js';

// `only`: the names to offer, in their order (a part that lists its own devices); the
// system's words are looked up for them.
export async function outputOptions(ctx, defaultLabel, only = null) {
  const devices = await ctx.load('The output devices', () => invoke('audio_describe_output_devices'));
  if (devices === undefined) return undefined;
  const described = Array.isArray(devices) ? devices : [];
  const words = new Map(described.map((d) => [d.name, d.description]));
  const list = only ? only.map((name) => ({ name, description: words.get(name) ?? '' })) : described;
  const uses = new Map();
  for (const d of list) uses.set(d.description, (uses.get(d.description) ?? 0) + 1);
  const label = (d) => {
    if (!d.description) return d.name;
    return uses.get(d.description) > 1 ? `${d.description} (${d.name})` : d.description;
  };
  return [h('option', { value: '' }, defaultLabel),
    ...list.map((d) => h('option', { value: d.name, title: d.name }, label(d)))];
}
