#!/usr/bin/env python3
"""Prints the allocated total of an ncdu JSON export read from stdin, in
bytes, with each hard-linked inode counted once (as du does): the figure a
benchmark compares with the other tools' totals of the same tree.

Entries excluded by ncdu (another file system, a pattern) carry no size.
"""

import json
import sys


def main():
    data = json.load(sys.stdin.buffer)
    seen = set()
    total = 0
    # [major, minor, metadata, root]; a directory is a list whose first item
    # is its own entry, the rest its children.
    stack = [(data[3], 0)]
    while stack:
        node, dev = stack.pop()
        if isinstance(node, list):
            head = node[0]
            dev = head.get("dev", dev)
            total += head.get("dsize", 0)
            for child in node[1:]:
                stack.append((child, dev))
            continue
        dev = node.get("dev", dev)
        if node.get("hlnkc"):
            key = (dev, node.get("ino"))
            if key in seen:
                continue
            seen.add(key)
        total += node.get("dsize", 0)
    print(total)


if __name__ == "__main__":
    main()
