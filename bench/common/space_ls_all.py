#!/usr/bin/env python3
"""Lists a whole directory of a capacity snapshot as a user of the command
line must: `tessarine space ls` page after page (1,000 entries, the largest
page), each page a process of its own, following nextCursor until the last.
Prints the base name of every entry, one a line: the same listing as
`duc ls` of that directory, for a benchmark that compares the two.

    space_ls_all.py TESSARINE SNAPSHOT STORE DIR
"""

import json
import subprocess
import sys


def main():
    binary, name, store, directory = sys.argv[1:5]
    cursor = ""
    out = sys.stdout
    while True:
        argv = [binary, "space", "ls", "--snapshot", name, "--snapshot-store",
                store, "--dir", directory, "--limit", "1000", "--json"]
        if cursor:
            argv += ["--cursor", cursor]
        page = json.loads(subprocess.run(argv, check=True,
                                         stdout=subprocess.PIPE).stdout)
        for item in page["result"]["items"]:
            out.write(item["path"].rsplit("/", 1)[-1] + "\n")
        cursor = page["result"].get("nextCursor", "")
        if not cursor:
            return 0


if __name__ == "__main__":
    sys.exit(main())
