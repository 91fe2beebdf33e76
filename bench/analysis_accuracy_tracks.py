#!/usr/bin/env python3
"""Break tracks of known tempo and key for the analysis accuracy report and benchmark.

Writes fixed MIDI files (drums, a pad, a bass line and an arpeggio over a four-chord
progression), renders each with fluidsynth and the FluidR3 GM soundfont to a 44.1 kHz
WAV file, encodes that WAV with ffmpeg's libmp3lame, and lists what it made in
OUTDIR/tracks.tsv: name, tempo, key, Camelot code, written beats, WAV path, MP3 path.

    analysis_accuracy_tracks.py OUTDIR            the accuracy set, about a minute each
    analysis_accuracy_tracks.py OUTDIR --long     one four-minute track for the benchmarks

Nothing here is random: the same files come out on every run.
"""

import argparse
import os
import struct
import subprocess
import sys

SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
RATE = 44100
TICKS_PER_QUARTER = 480
SIXTEENTH = TICKS_PER_QUARTER // 4

PITCH_CLASSES = {"C": 0, "C#": 1, "Db": 1, "D": 2, "D#": 3, "Eb": 3, "E": 4, "F": 5,
                 "F#": 6, "Gb": 6, "G": 7, "G#": 8, "Ab": 8, "A": 9, "A#": 10, "Bb": 10, "B": 11}

# The Camelot wheel by tonic pitch class, written out here rather than derived so that the
# report checks the analysis against a second, independent table.
CAMELOT_MAJOR = {0: "8B", 1: "3B", 2: "10B", 3: "5B", 4: "12B", 5: "7B",
                 6: "2B", 7: "9B", 8: "4B", 9: "11B", 10: "6B", 11: "1B"}
CAMELOT_MINOR = {0: "5A", 1: "12A", 2: "7A", 3: "2A", 4: "9A", 5: "4A",
                 6: "11A", 7: "6A", 8: "1A", 9: "8A", 10: "3A", 11: "10A"}

# Semitones above the tonic. Major: I V vi IV. Minor: i VI iv V, the V with the raised
# leading tone, so that the minor key and not its relative major is the clear reading.
PROGRESSIONS = {
    "major": [[0, 4, 7], [7, 11, 14], [9, 12, 16], [5, 9, 12]],
    "minor": [[0, 3, 7], [8, 12, 15], [5, 8, 12], [7, 11, 14]],
}

# Sixteenth steps of one 4/4 bar per drum voice (GM channel 10 notes).
KICK, SNARE, CLOSED_HAT, OPEN_HAT, CRASH = 36, 38, 42, 46, 49
DRUM_STYLES = {
    "four": {KICK: [0, 4, 8, 12], SNARE: [4, 12], CLOSED_HAT: [0, 4, 8, 12], OPEN_HAT: [2, 6, 10, 14]},
    "backbeat": {KICK: [0, 7, 8, 10], SNARE: [4, 12], CLOSED_HAT: [0, 2, 4, 6, 8, 10, 12, 14]},
    "break": {KICK: [0, 10], SNARE: [4, 12], CLOSED_HAT: [0, 2, 4, 6, 8, 10, 12, 14]},
}

# name, BPM, tonic, mode, drum style, seconds
ACCURACY_SET = [
    ("hiphop_90_C", 90, "C", "major", "backbeat", 64),
    ("pop_100_Bb", 100, "Bb", "major", "backbeat", 64),
    ("house_120_Am", 120, "A", "minor", "four", 64),
    ("house_128_Fs", 128, "F#", "major", "four", 64),
    ("garage_140_Ebm", 140, "Eb", "minor", "backbeat", 64),
    ("dnb_174_Dm", 174, "D", "minor", "break", 64),
]
LONG_SET = [("long_124_Gm", 124, "G", "minor", "four", 240)]


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def note(events, tick, length, channel, pitch, velocity):
    events.append((tick, 1, bytes([0x90 | channel, pitch, velocity])))
    # Offs sort before ons at the same tick so that a repeated note is not cut short.
    events.append((tick + length, 0, bytes([0x80 | channel, pitch, 0])))


def bars_for(bpm, seconds):
    # Whole four-bar phrases, as a DJ track is built.
    phrases = max(1, round(seconds * bpm / 60.0 / 16.0))
    return 4 * phrases


def song_events(bpm, tonic, mode, style, seconds):
    base = 55 + (PITCH_CLASSES[tonic] - 55) % 12  # the tonic's pitch within G3..F#4
    bar = 16 * SIXTEENTH
    events = []
    for channel, program in ((0, 89), (1, 38), (2, 4)):  # warm pad, synth bass, e-piano
        events.append((0, 1, bytes([0xC0 | channel, program])))
    bars = bars_for(bpm, seconds)
    for b in range(bars):
        start = b * bar
        chord = PROGRESSIONS[mode][b % 4]
        for offset in chord:
            note(events, start, bar - SIXTEENTH // 2, 0, base + offset, 58)
        for step in range(0, 16, 2):
            note(events, start + step * SIXTEENTH, SIXTEENTH * 2 - 20, 1, base - 24 + chord[0], 92)
        arpeggio = chord + [chord[0] + 12]
        for step in range(8):
            pitch = base + 12 + arpeggio[step % 4 if step < 4 else 7 - step]
            note(events, start + step * 2 * SIXTEENTH, SIXTEENTH * 2 - 30, 2, pitch, 64)
        for drum, steps in DRUM_STYLES[style].items():
            for step in steps:
                velocity = 112 if drum in (KICK, SNARE) else (84 if step % 4 == 0 else 62)
                note(events, start + step * SIXTEENTH, SIXTEENTH, 9, drum, velocity)
        if b % 16 == 0:
            note(events, start, bar, 9, CRASH, 90)
    return events


def midi_file(bpm, events):
    micros = round(60_000_000 / bpm)
    track = bytearray(b"\x00\xFF\x51\x03" + micros.to_bytes(3, "big"))
    track += b"\x00\xFF\x58\x04\x04\x02\x18\x08"  # 4/4
    last = 0
    for tick, _, data in sorted(events, key=lambda e: (e[0], e[1])):
        track += vlq(tick - last) + data
        last = tick
    track += b"\x00\xFF\x2F\x00"
    header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, TICKS_PER_QUARTER)
    return header + b"MTrk" + struct.pack(">I", len(track)) + bytes(track)


def run(command):
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"{command[0]} failed: {done.stderr.strip()}")


def render(outdir, name, bpm, tonic, mode, style, seconds):
    mid = os.path.join(outdir, name + ".mid")
    wav = os.path.join(outdir, name + ".wav")
    mp3 = os.path.join(outdir, name + ".mp3")
    with open(mid, "wb") as f:
        f.write(midi_file(bpm, song_events(bpm, tonic, mode, style, seconds)))
    run(["fluidsynth", "-ni", "-q", "-g", "0.5", "-r", str(RATE), "-F", wav, SOUNDFONT, mid])
    run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", wav, "-c:a", "libmp3lame", "-b:a", "192k", mp3])
    camelot = (CAMELOT_MAJOR if mode == "major" else CAMELOT_MINOR)[PITCH_CLASSES[tonic]]
    beats = 4 * bars_for(bpm, seconds)
    return [name, str(bpm), f"{tonic} {mode}", camelot, str(beats), wav, mp3]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("outdir")
    parser.add_argument("--long", action="store_true", help="one four-minute track instead of the set")
    args = parser.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    rows = [render(args.outdir, *track) for track in (LONG_SET if args.long else ACCURACY_SET)]
    with open(os.path.join(args.outdir, "tracks.tsv"), "w") as f:
        for row in rows:
            f.write("\t".join(row) + "\n")


if __name__ == "__main__":
    main()
