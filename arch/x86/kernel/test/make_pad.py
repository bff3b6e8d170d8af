#!/usr/bin/env python3
"""Filler for the padded test kernels: SIZE bytes, the first half random
(incompressible, fixed seed so builds repeat), the second half repetitive
text (compressible). Usage: make_pad.py SIZE OUTPUT"""
import random
import sys

size = int(sys.argv[1])
half = size // 2
rng = random.Random(0x0B5E)
text = b"".join(b"line %06d of the compressible filler of the test kernel\n" % i
                for i in range(half // 50 + 1))
with open(sys.argv[2], "wb") as out:
    out.write(rng.randbytes(half))
    out.write(text[: size - half])
