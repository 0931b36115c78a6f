#!/usr/bin/env python3
"""Builds the benchmark's web site tree (about 1 GiB) in the given folder.

    make_site.py FOLDER [SCALE]

SCALE (default 1) multiplies the logs and the media, not the source files:
1.6 makes a tree whose archive is about 1 GiB.

Roughly what a real site holds: many small source files in nested folders,
large text logs, and incompressible media. Content is pseudo-random with a
fixed seed, so every build of the tree compresses alike.
"""
import os
import random
import sys

root = sys.argv[1]
scale = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
rng = random.Random(20240131)
vocabulary = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(2, 12)))
              for _ in range(3000)]


def text(size):
    lines = []
    total = 0
    while total < size:
        line = " ".join(rng.choices(vocabulary, k=rng.randint(4, 18))) + ";\n"
        lines.append(line)
        total += len(line)
    return "".join(lines)[:size].encode()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# ~110 MiB of source files, 4 to 40 KiB each, in 50 nested folders.
for i in range(5000):
    folder = os.path.join(root, "app", f"module{i % 50:02d}", f"part{i % 7}")
    write(os.path.join(folder, f"file{i:04d}.php"), text(rng.randint(4 << 10, 40 << 10)))
# ~500 MiB of logs.
block = text(1 << 20)
os.makedirs(os.path.join(root, "logs"), exist_ok=True)
for i in range(round(20 * scale)):
    with open(os.path.join(root, "logs", f"access-{i:02d}.log"), "wb") as f:
        for _ in range(25):
            # Each MiB shuffled a little so the logs do not repeat exactly.
            cut = rng.randint(0, len(block) - 1)
            f.write(block[cut:] + block[:cut])
# 400 MiB of media that does not compress.
for i in range(round(40 * scale)):
    write(os.path.join(root, "uploads", f"{2020 + i % 5}", f"{i % 12 + 1:02d}", f"img{i:02d}.jpg"),
          os.urandom(10 << 20))
