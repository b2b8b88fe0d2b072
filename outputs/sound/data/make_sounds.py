#!/usr/bin/env python3
"""Makes the installation's four sounds (8 kHz, 8-bit mono tones) into the
folder given, or beside this script. Run once; the files are committed."""
import math
import os
import struct
import sys
import wave

RATE = 8000


def tone(parts):
    """parts: (frequency in Hz, seconds) pieces, 0 Hz for silence."""
    samples = bytearray()
    for frequency, seconds in parts:
        count = int(RATE * seconds)
        for i in range(count):
            # A short fade at both ends keeps the loop free of clicks.
            fade = min(1.0, i / 80, (count - i) / 80)
            value = math.sin(2 * math.pi * frequency * i / RATE) if frequency else 0.0
            samples.append(128 + int(100 * fade * value))
    return bytes(samples)


SOUNDS = {
    "Alert.wav": [(880, 0.15), (0, 0.1), (880, 0.15), (0, 0.6)],
    "Ding.wav": [(1320, 0.25), (0, 0.75)],
    "Bad.wav": [(220, 0.4), (0, 0.2)],
    "Siren.wav": [(600 + 300 * k / 9, 0.05) for k in range(10)] + [(900 - 300 * k / 9, 0.05) for k in range(10)],
}

folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
for name, parts in SOUNDS.items():
    with wave.open(os.path.join(folder, name), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(1)
        out.setframerate(RATE)
        out.writeframes(tone(parts))
