#!/usr/bin/env bash
# The collector beside `restic forget --prune` on equivalent repositories:
# R revisions (snapshots) of F files each, every file 1 KiB of unique data
# (one data chunk, one restic blob), half of them deleted (every other
# one), then the mark (with the orphan search) and the finalize that
# collect them, and restic's forget with prune of the same snapshots.
# Both repositories live in BENCH_DIR (default /dev/shm) on the same disk.
# Needs the Debian packages restic and time (benchmark-only).
#
#   bench/gc/compare_restic.sh BENCH_BUILD_DIR [R] [F]
set -euo pipefail
build=${1:?usage: compare_restic.sh BENCH_BUILD_DIR [revisions] [files]}
R=${2:-1000}
F=${3:-100}
jobs=${JOBS:-1}  # concurrent restic backups retry on each other's locks
base=${BENCH_DIR:-/dev/shm}/gc-bench-$$
drv="$build/bench/gc/gc_bench_driver"
mkdir -p "$base"
trap 'rm -rf "$base"' EXIT
T() { /usr/bin/time -f "  wall %e s, peak RSS %M KiB" "$@"; }

echo "== ours: $R revisions x $F chunks, half deleted, 1000 orphan chunks"
"$drv" build "$base/ours" "$R" "$F" 1024 1000
echo "  repository $(du -sb "$base/ours/repo" | cut -f1) bytes"
T "$drv" mark "$base/ours"
T "$drv" finalize "$base/ours"
echo "  repository after $(du -sb "$base/ours/repo" | cut -f1) bytes"

echo "== restic $(restic version | cut -d' ' -f2): $R snapshots x $F files"
export RESTIC_PASSWORD=bench RESTIC_REPOSITORY="$base/restic"
restic init -q
python3 - "$base/src" "$R" "$F" <<'PY'
import os, random, sys
root, R, F = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(28)
for r in range(R):
    d = os.path.join(root, str(r))
    for f in range(F):
        p = os.path.join(d, "d%d" % (f // 10))
        os.makedirs(p, exist_ok=True)
        with open(os.path.join(p, "f%d" % f), "wb") as out:
            out.write(rng.randbytes(1024))
PY
t0=$(date +%s)
seq 0 $((R - 1)) | xargs -P "$jobs" -I{} \
  restic backup -q --host bench --tag "s{}" "$base/src/{}" >/dev/null
echo "  built in $(( $(date +%s) - t0 )) s"
echo "  repository $(du -sb "$base/restic" | cut -f1) bytes"
ids=$(restic snapshots --json | python3 -c '
import json, sys
for s in json.load(sys.stdin):
    if int(s["tags"][0][1:]) % 2 == 0:
        print(s["short_id"])')
T restic forget -q --prune $ids >/dev/null
echo "  repository after $(du -sb "$base/restic" | cut -f1) bytes"
