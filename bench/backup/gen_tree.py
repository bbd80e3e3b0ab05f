#!/usr/bin/env python3
"""Writes the benchmark tree: N small files of 1-256 KiB and M large files of
10-100 MiB of random bytes, spread over directories. Deterministic per seed.

  gen_tree.py DIR [--small 20000] [--large 30] [--scale 1.0]
"""
import argparse
import os
import random

p = argparse.ArgumentParser()
p.add_argument("dir")
p.add_argument("--small", type=int, default=20000)
p.add_argument("--large", type=int, default=30)
p.add_argument("--scale", type=float, default=1.0,
               help="multiplies the large files' sizes")
p.add_argument("--seed", type=int, default=1)
a = p.parse_args()
rng = random.Random(a.seed)
for i in range(a.small):
    d = os.path.join(a.dir, "small", "d%03d" % (i % 200))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(rng.randint(1024, 256 * 1024)))
for i in range(a.large):
    d = os.path.join(a.dir, "large")
    os.makedirs(d, exist_ok=True)
    size = int(rng.randint(10 << 20, 100 << 20) * a.scale)
    with open(os.path.join(d, "big%02d.bin" % i), "wb") as f:
        left = size
        while left > 0:
            n = min(left, 8 << 20)
            f.write(os.urandom(n))
            left -= n
