#!/usr/bin/env python3
"""Resets a Docker store between compose runs of compare.sh.

    clean.py DOCKER-STORE

Removes every composite view (a snapshot whose current manifest names
"docker-scope-*": its whole snapshot directory, every generation), the
views files and the view catalogue, and every generation of the other
snapshots (the directory snapshots) but the current one: a refresh run
publishes a new directory generation each time, and the replaced ones
would otherwise pile up and lengthen the store footprint walk of every
later build. Snapshot directories are named by a digest of the snapshot's
name, so the name is read from each one's current.json.
"""
import json
import os
import shutil
import sys


def main():
    store = sys.argv[1]
    for entry in os.listdir(store):
        snap = os.path.join(store, entry)
        try:
            with open(os.path.join(snap, "current.json")) as f:
                current = json.load(f)
        except (OSError, ValueError):
            continue
        if str(current.get("name", "")).startswith("docker-scope-"):
            shutil.rmtree(snap)
            continue
        gens = os.path.join(snap, "generations")
        keep = str(current.get("generation"))
        for g in os.listdir(gens):
            if g != keep:
                shutil.rmtree(os.path.join(gens, g))
    shutil.rmtree(os.path.join(store, "views"), ignore_errors=True)
    try:
        os.unlink(os.path.join(store, "reference-views.json"))
    except FileNotFoundError:
        pass


if __name__ == "__main__":
    main()
