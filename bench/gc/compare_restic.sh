#!/usr/bin/env bash
# The collector beside `restic forget --prune` on equivalent repositories:
# R revisions (snapshots) of F files each, every file 1 KiB of unique data
# (one data chunk, one restic blob), half of them deleted (every other
# one), then the mark (with the orphan search) and the finalize that
# collect them, each as its own process, and restic's forget with prune of
# the same snapshots. Both repositories are built once (untimed) in
# BENCH_DIR (default /dev/shm); each of RUNS rounds (default 3) works on
# fresh copies, the order alternating. After each run the work is checked:
# R/2 revisions (snapshots) and R/2 x F file chunks (data blobs) are left.
# Needs the Debian packages restic and time (benchmark-only). With
# BENCH_LOCK=FILE only the timed commands run under `flock FILE`.
#
#   bench/gc/compare_restic.sh BENCH_BUILD_DIR [R] [F]
set -euo pipefail
build=${1:?usage: compare_restic.sh BENCH_BUILD_DIR [revisions] [files]}
R=${2:-1000}
F=${3:-100}
runs=${RUNS:-3}
jobs=${JOBS:-1}  # concurrent restic backups retry on each other's locks
base=${BENCH_DIR:-/dev/shm}/gc-bench-$$
drv="$build/bench/gc/gc_bench_driver"
mkdir -p "$base"
trap 'rm -rf "$base"' EXIT
lock=()
[[ -n ${BENCH_LOCK:-} ]] && lock=(flock "$BENCH_LOCK")
# T NAME command...: one timed run; appends "seconds rssKiB" to NAME.times.
T() {
  local name=$1; shift
  "${lock[@]}" /usr/bin/time -f "%e %M" -o "$base/$name.t" "$@" > "$base/$name.out"
  cat "$base/$name.t" >> "$base/$name.times"
  sed 's/^/  /' "$base/$name.out"
}
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "== build: $R revisions x $F chunks, half deleted, 1000 orphan chunks"
"$drv" build "$base/ours" "$R" "$F" 1024 1000
echo "  ours: repository $(du -sb "$base/ours/repo" | cut -f1) bytes"
export RESTIC_PASSWORD=bench
restic -r "$base/restic" init -q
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
  restic -r "$base/restic" backup -q --host bench --tag "s{}" "$base/src/{}" >/dev/null
rm -rf "$base/src"
echo "  restic $(restic version | cut -d' ' -f2): built in $(( $(date +%s) - t0 )) s," \
  "repository $(du -sb "$base/restic" | cut -f1) bytes"
ids=$(restic -r "$base/restic" snapshots --json | python3 -c '
import json, sys
for s in json.load(sys.stdin):
    if int(s["tags"][0][1:]) % 2 == 0:
        print(s["short_id"])')

ours() {
  rm -rf "$base/run"; cp -a "$base/ours" "$base/run"
  T mark "$drv" mark "$base/run"
  T finalize "$drv" finalize "$base/run"
  local revs data
  revs=$(find "$base/run/repo/objects/revision" -type f | wc -l)
  data=$(find "$base/run/repo/objects/data" -type f | wc -l)
  echo "  ours: repository after $(du -sb "$base/run/repo" | cut -f1) bytes," \
    "$revs revision records, $data data chunks"
  if ((revs != R / 2 || data != R / 2 * F)); then
    echo "ours: $revs revision records, $data chunks left" >&2; exit 1
  fi
}
theirs() {
  rm -rf "$base/run-restic"; cp -a "$base/restic" "$base/run-restic"
  # shellcheck disable=SC2086
  T restic restic -r "$base/run-restic" forget -q --prune $ids
  local snaps blobs
  snaps=$(restic -r "$base/run-restic" snapshots --json |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
  blobs=$(restic -r "$base/run-restic" list blobs | grep -c '^data ' || true)
  echo "  restic: repository after $(du -sb "$base/run-restic" | cut -f1) bytes," \
    "$snaps snapshots, $blobs data blobs"
  if ((snaps != R / 2 || blobs != R / 2 * F)); then
    echo "restic: $snaps snapshots, $blobs blobs left" >&2; exit 1
  fi
}
rm -f "$base"/*.times
load0=$(load)
for ((i = 0; i < runs; i++)); do
  if ((i % 2)); then theirs; ours; else ours; theirs; fi
done
load1=$(load)
med() { sort -n -k1 "$base/$1.times" | awk '{a[NR]=$0} END {print a[int((NR+1)/2)]}'; }
range() { sort -n -k1 "$base/$1.times" | awk 'NR==1{lo=$1} {hi=$1} END {print lo ".." hi}'; }
for n in mark finalize restic; do
  read -r s k <<< "$(med $n)"
  printf '{"step":"%s","revisions":%d,"files":%d,"runs":%d,"medianSeconds":%s,"range":"%s","peakRssMiB":%.1f,"loadBefore":"%s","loadAfter":"%s"}\n' \
    "$n" "$R" "$F" "$(wc -l < "$base/$n.times")" "$s" "$(range $n)" \
    "$(echo "$k / 1024" | bc -l)" "$load0" "$load1"
done
