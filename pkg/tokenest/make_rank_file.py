#!/usr/bin/env python3
"""Writes the plain cl100k_base rank file from the npm tiktoken package's
encoder file, and checks its size so a changed upstream file cannot slip in.

The package keeps ranks compactly: lines of "<name> <first rank> <base64
token> <base64 token> ...", each token one rank after the previous. The plain
file has one "<base64 token> <rank>" line per token.
"""
import json
import sys

EXPECTED_BYTES = 1681126
EXPECTED_LINES = 100256


def main(source, target):
    with open(source, encoding="utf-8") as f:
        compact = json.load(f)["bpe_ranks"]
    lines = []
    for line in compact.split("\n"):
        if not line:
            continue
        parts = line.split(" ")
        first = int(parts[1])
        lines.extend(f"{token} {first + i}\n" for i, token in enumerate(parts[2:]))
    data = "".join(lines).encode("ascii")
    if len(data) != EXPECTED_BYTES or len(lines) != EXPECTED_LINES:
        sys.exit(f"{source}: rank file has {len(data)} bytes and {len(lines)} lines; "
                 f"expected {EXPECTED_BYTES} and {EXPECTED_LINES}")
    with open(target, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
