#!/usr/bin/env python3
"""An independent reading of the automix planner and the pairwise transition, written
from their description rather than from the C++ code, so that the golden test compares
two implementations. Single-precision steps are rounded explicitly with f32().

Usage: automix_reference.py FIXTURE.json > plans.json
The fixture lists candidates (rms given as run-length [level, bins] pairs) and the
seeds; the output holds, per seed and mode, the order and the transitions."""

import json
import math
import struct
import sys

MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def finaliser(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


class Rng:
    def __init__(self, seed):
        self.state = (seed + GAMMA) & MASK

    def draw(self):
        self.state = (self.state + GAMMA) & MASK
        return finaliser(self.state)


# ---- pairwise transition ----

TINY = 2.0 ** -150


def middle_mean(levels):
    n = len(levels)
    lo, hi = n // 4, (3 * n) // 4
    if hi <= lo:
        lo, hi = 0, n
    part = levels[lo:hi]
    if not part:
        return 0.0
    total = 0.0
    for b in part:
        total += float(b)
    return total / len(part)


def smooth(levels, window):
    n = len(levels)
    prefix = [0] * (n + 1)
    for i, b in enumerate(levels):
        prefix[i + 1] = prefix[i] + b
    half = window // 2
    out = []
    for k in range(n):
        lo = k - min(k, half)
        hi = min(n, k + half + 1)
        out.append(f32((prefix[hi] - prefix[lo]) / (hi - lo)))
    return out


def mix_in(levels, bps):
    if not levels or bps == 0:
        return 0.0
    mean = middle_mean(levels)
    if mean <= TINY:
        return 0.0
    sm = smooth(levels, 5 * bps)
    threshold = f32(f32(0.25) * f32(mean))
    for k, v in enumerate(sm):
        if v >= threshold:
            return k / bps
    return 0.0


def mix_out(c):
    d = c['duration_secs']
    out = max(d - 30, d / 2)
    levels, bps = c['rms'], c['bins']
    if levels and bps != 0 and not d < 60:
        mean = middle_mean(levels)
        if mean > TINY:
            sm = smooth(levels, 5 * bps)
            n = len(sm)
            tail = [0.0] * n
            run = 0.0
            for i in range(n - 1, -1, -1):
                if not math.isnan(sm[i]):
                    run = max(run, sm[i])
                tail[i] = run
            m32 = f32(mean)
            quiet = f32(f32(0.65) * m32)
            loud = f32(f32(0.8) * m32)
            for j in range((2 * n) // 3, n):
                if sm[j] <= quiet and tail[j] <= loud:
                    return j / bps
    return out


def transition(a, b):
    d = a['duration_secs']
    mo = mix_out(a)
    ok = (a['bpm'] is not None and b['bpm'] is not None and a['interval'] is not None and a['interval'] > 0
          and a['bpm'] > 0 and b['bpm'] > 0 and a['grid_usable'] and b['grid_usable']
          and abs(f32(f32(a['bpm'] / b['bpm']) - 1.0)) <= f32(0.06))
    if ok:
        i = a['interval']
        beats = 32 if d - 2 >= 32 * i + mo else 16
        dur = beats * i
        start = min(mo, d - dur - 2)
        bar = 4 * i
        if bar > 0:
            anchor = a['anchor'] if a['anchor'] is not None else 0.0
            start = math.floor((start - anchor) / bar) * bar + anchor
        entry = mix_in(b['rms'], b['bins'])
        if b['interval'] is not None and b['interval'] > 0:
            o = b['interval']
            ain = b['anchor'] if b['anchor'] is not None else 0.0
            entry = max(math.floor((entry - ain) / (4 * o)) * (4 * o) + ain, 0.0)
        return dict(kind='beatlocked', beats=beats, start=max(start, 0.0), duration=dur, entry=entry,
                    ratio=f32(a['bpm'] / b['bpm']), swap=True)
    inner = min(mo, d - 10)
    return dict(kind='plain_fade', beats=None, start=min(max(d, 0.0), max(inner, 0.0)), duration=8.0,
                entry=mix_in(b['rms'], b['bins']), ratio=1.0, swap=False)


# ---- planner ----

SEPARATORS = {'ft', 'ft.', 'feat', 'feat.', 'featuring', 'vs', 'vs.', 'x', '\u00d7', '&'}


def artist_key(text):
    s = text.lower()
    for ch in '()[]':
        s = s.replace(ch, ' ')
    tokens = s.split()
    if not tokens:
        return None
    taken = []
    first = tokens[0]
    if first == ',':
        return None
    if first.endswith(',') and len(first) > 1:
        return first[:-1] or None
    taken.append(first)
    for idx in range(1, len(tokens)):
        t = tokens[idx]
        last = idx == len(tokens) - 1
        if t in SEPARATORS and not last:
            break
        if t == ',':
            if not last:
                break
            continue
        if t.endswith(',') and len(t) > 1:
            taken.append(t[:-1])
            break
        taken.append(t)
    key = ' '.join(taken)
    return key or None


def camelot(text):
    if text is None:
        return None
    t = text.strip()
    if len(t.encode()) not in (2, 3):
        return None
    letter = t[-1].upper() if t[-1].isascii() and t[-1].isalpha() else t[-1]
    if letter not in ('A', 'B'):
        return None
    num = t[:-1]
    if num.startswith('+'):
        num = num[1:]
    if not num or not all('0' <= ch <= '9' for ch in num):
        return None
    v = int(num)
    if v < 1 or v > 12:
        return None
    return v, letter


def key_score(a, b):
    ka, kb = camelot(a), camelot(b)
    if ka is None or kb is None:
        return f32(0.12)
    if ka[0] == kb[0]:
        return f32(0.3) if ka[1] == kb[1] else f32(0.24)
    if ka[1] == kb[1] and (ka[0] - kb[0]) % 12 in (1, 11):
        return f32(0.24)
    return 0.0


def energy(levels):
    n = len(levels)
    if n == 0:
        return f32(0.5)
    lo, hi = n // 4, (3 * n) // 4
    part = levels[lo:hi] if lo < hi else levels
    total = 0.0
    for b in part:
        total += float(b)
    return f32(f32(total / len(part)) / f32(255.0))


def mid_ranks(values):
    # Rank 0 for the least to 1 for the greatest; equal values take the mean of the ranks
    # they span; fewer than two values: 0.5 each.
    if len(values) < 2:
        return [f32(0.5)] * len(values)
    out = []
    for v in values:
        below = sum(1 for w in values if w < v)
        same = sum(1 for w in values if w == v)
        out.append(f32(f32((below + (below + same - 1)) / 2.0) / f32(len(values) - 1)))
    return out


def positions(cands):
    # Tracks without levels stand at 0.5 and take no part in the ranking.
    ranked = iter(mid_ranks([energy(c['rms']) for c in cands if c['rms']]))
    return [next(ranked) if c['rms'] else f32(0.5) for c in cands]


def slot_targets(n):
    curve = [target(0.0)] + [target(min(1.0, f32(f32(s) / f32(n - 1)))) for s in range(1, n)]
    return mid_ranks(curve)


def target(p):
    pts = [(0.0, 0.35), (0.35, 0.85), (0.7, 0.85), (1.0, 0.25)]
    pts = [(f32(x), f32(y)) for x, y in pts]
    for k in range(1, 4):
        if p <= pts[k][0]:
            (x0, y0), (x1, y1) = pts[k - 1], pts[k]
            return f32(f32(f32(f32(p - x0) / f32(x1 - x0)) * f32(y1 - y0)) + y0)
    return f32(0.25)


def tempo(a, b):
    if a['bpm'] is None or b['bpm'] is None or not a['bpm'] > 0 or not b['bpm'] > 0:
        return 0.0
    ratio = abs(a['bpm'] / b['bpm'] - 1.0)
    lim = f32(0.06)
    if ratio < lim:
        return f32(f32(1.0 - ratio / lim) * f32(0.5))
    return 0.0


def plan(cands, seed, mode, start_with=None):
    n = len(cands)
    if mode == 2:
        idx = next((i for i, c in enumerate(cands) if c['filepath'] == start_with), None)
        if idx:
            cands = cands[idx:] + cands[:idx]
        return cands, list(range(len(cands))), ''
    if n == 0:
        return cands, [], str(seed)
    en = positions(cands)
    targets = slot_targets(n)
    keys = {}
    group = []
    for c in cands:
        k = artist_key(c['artist'])
        if k is None:
            group.append(None)
        else:
            if k not in keys:
                keys[k] = len(keys)
            group.append(keys[k])
    total = [group.count(g) for g in range(len(keys))]
    remaining = list(total)
    lastpos = [None] * len(keys)
    used = [False] * n
    order = []
    rng = Rng(seed)

    def place(i, slot):
        used[i] = True
        order.append(i)
        g = group[i]
        if g is not None:
            remaining[g] -= 1
            lastpos[g] = slot

    def filt(pool, counts, slots, prev_g):
        dom = [g for g in range(len(keys)) if 2 * counts[g] + 2 >= slots]
        if not dom and prev_g is None:
            return pool
        def cost(i):
            c = sum(max(0, 2 * counts[g] - (1 if group[i] == g else 0) - slots) for g in dom)
            if prev_g is not None and group[i] is not None and group[i] == prev_g:
                c += 1
            return c
        costs = [cost(i) for i in pool]
        least = min(costs)
        return [i for i, c in zip(pool, costs) if c == least]

    first = next((i for i, c in enumerate(cands) if start_with is not None and c['filepath'] == start_with), None)
    if first is not None:
        place(first, 0)
    else:
        pool = list(range(n))
        if mode == 0:
            pool = filt(pool, total, n, None)
        pool.sort(key=lambda i: abs(f32(en[i] - targets[0])))
        z = rng.draw()
        place(pool[z % min(len(pool), 3)], 0)

    w = f32(0.6) if mode == 0 else f32(0.3)
    for s in range(1, n):
        prev = order[-1]
        t = targets[s]
        pool = [i for i in range(n) if not used[i]]
        if mode == 0:
            pool = filt(pool, remaining, n - s, group[prev])
        scores = []
        for i in pool:
            pen = 0.0
            g = group[i]
            if g is not None and total[g] >= 2 and lastpos[g] is not None:
                gap = f32(s - lastpos[g])
                ideal = f32(f32(n) / f32(total[g]))
                if ideal > gap:
                    pen = f32(f32(f32(ideal - gap) * w) / ideal)
            base = f32(tempo(cands[prev], cands[i]) + key_score(cands[prev]['key'], cands[i]['key']))
            closeness = f32(f32(1.0 - abs(f32(en[i] - t))) * f32(0.2))
            scores.append(f32(f32(base + closeness) - pen))
        best = max((x for x in scores if not math.isnan(x)), default=float('-inf'))
        thr = f32(best - f32(0.1))
        near = []
        tot = 0.0
        for i, sc in zip(pool, scores):
            if sc >= thr:
                wt = f32(f32(sc - thr) + f32(0.01))
                near.append((i, wt))
                tot = f32(tot + wt)
        if not near:
            rng.state = (rng.state + GAMMA) & MASK
            place(pool[0], s)
            continue
        z = rng.draw()
        u = f32(float(z >> 40) * 2.0 ** -24)
        x = f32(u * tot)
        chosen = near[-1][0]
        for i, wt in near:
            if wt > x:
                chosen = i
                break
            x = f32(x - wt)
        place(chosen, s)
    return cands, order, str(seed)


def expand(runs):
    out = []
    for level, count in runs:
        out.extend([level] * count)
    return out


def main():
    fixture = json.load(open(sys.argv[1]))
    cands = []
    for c in fixture['candidates']:
        c = dict(c)
        c['rms'] = expand(c.get('rms_runs', []))
        cands.append(c)
    results = []
    for seed in fixture['seeds']:
        for mode in (0, 1, 2):
            cs, order, seed_text = plan(cands, seed, mode, fixture.get('start_with'))
            trans = []
            for a, b in zip(order, order[1:]):
                t = transition(cs[a], cs[b])
                trans.append(dict(from_filepath=cs[a]['filepath'], to_filepath=cs[b]['filepath'],
                                  start_at_secs=t['start'], duration_secs=t['duration'],
                                  duration_beats=t['beats'], transition=t['kind'], eq_bass_swap=t['swap']))
            results.append(dict(seed=str(seed), mode=mode, seed_text=seed_text,
                                order=[cs[i]['filepath'] for i in order],
                                energy=[energy(cs[i]['rms']) for i in order],
                                transitions=trans))
    json.dump(results, sys.stdout, indent=1)


if __name__ == '__main__':
    main()
