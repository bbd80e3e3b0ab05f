#!/bin/sh
# Writes src/cmd/tessarine/startup.order: the functions of the program that
# start-up and a small query run (as callgrind sees them), which the
# release link lays out side by side so they fault in as few pages.
#
#   scripts/startup_order.sh [binary]
#
# The binary defaults to build/release/bin/tessarine. Rerun it when start-up
# or the query path changes much; a stale list only places code less well.
# Needs valgrind and python3.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$(dirname "${1:-$root/build/release/bin/tessarine}")" && pwd)/$(basename "${1:-tessarine}")
[ -x "$bin" ] || { echo "no binary $bin" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind not found" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
. "$root/bench/cli_startup/small_tree.sh"
small_tree "$bin" "$work"
n=0
profile() {
  n=$((n + 1))
  valgrind --tool=callgrind --demangle=no \
    --callgrind-out-file="$work/cg.$n.out" "$bin" "$@" >/dev/null 2>&1
}
q="--path $work/tree --index-store $work/store"
profile version
# shellcheck disable=SC2086
profile query report --mode contains $q --all --print0
# shellcheck disable=SC2086
profile query report $q --json
# shellcheck disable=SC2086
profile query report $q --jsonl
python3 - "$bin" "$work"/cg.*.out >"$root/src/cmd/tessarine/startup.order" <<'PY'
import re, subprocess, sys
binary, files = sys.argv[1], sys.argv[2:]
base = "/" + binary.rsplit("/", 1)[-1]
names, seen = [], set()
for path in sorted(files, key=lambda p: int(p.rsplit(".", 2)[-2])):
    obs, fns, ob = {}, {}, None
    for line in open(path):
        line = line.rstrip("\n")
        m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line)
        if m:
            kind, i, name = m.groups()
            if name:
                obs[i] = name
            if kind == "ob":
                ob = obs.get(i)
            continue
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
        if m:
            kind, i, name = m.groups()
            if name:
                fns[i] = name
            if kind == "fn" and ob and ob.endswith(base) and fns[i] not in seen:
                seen.add(fns[i])
                names.append(fns[i])
defined = set()
out = subprocess.run(["nm", "--defined-only", binary], capture_output=True,
                     text=True, check=True).stdout
for line in out.splitlines():
    parts = line.split()
    if len(parts) == 3 and parts[1] in "tTwW":
        defined.add(parts[2])
print("\n".join(n for n in names if n in defined))
PY
echo "$(wc -l <"$root/src/cmd/tessarine/startup.order") functions" >&2
