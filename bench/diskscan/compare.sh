#!/bin/sh
# Times the disk-usage scan (ScanDirectorySpace under the default memory
# budget, as a whole process) beside gdu, du, ncdu and duc on the same tree
# in the same run: paired alternating runs (bench/common/paired.py), median
# and range of wall time, CPU time and peak RSS, and the ratios to gdu and
# du (target: scan/gdu <= 1, peak RSS within the 128 MiB budget). Every
# tool's allocated total, hard-linked inodes counted once, is checked
# against the scan's before and on every timed run, so the benchmark fails
# when they count different work:
#
#   disk_scan_tool scan T          allocated=<bytes> ...
#   gdu -n -p -s --no-prefix T     (gdu -n -p, the total in bytes; gdu
#                                   counts a directory as 4 KiB, so the
#                                   bytes its directories hold beyond
#                                   that are added before comparing)
#   du -s -B1 -x T
#   ncdu -0 -x -o - T              (the export, summed by ncdu_total.py)
#   duc index -q -x -H -d DB T     (duc info; -H counts a hard-linked
#                                   inode once, as every other side does)
#
# Warm cache, then cold: a loop-mounted copy of the tree remounted before
# every timed run (bench/common/coldcopy.sh). Then the scan's own figures:
# entries per second, peak RSS, the working-memory peak, ledger reads and
# writes.
#
#   bench/diskscan/compare.sh [tree ...]
#
# Trees default to /usr and "synthetic": the one-million-entry tree (100,000
# directories, 10% hard links, one directory of 100,000 entries), made
# under $TMPDIR as diskscan_synthetic and kept between runs. BUILD (default
# build/release, -DCMAKE_BUILD_TYPE=Release -DTESS_BENCH=ON) holds the
# tool; RUNS (default 5) and COLD_RUNS (default 3) set the run counts;
# COLD=0 or WARM=0 leaves one out; JSON=FILE appends the figures as JSON
# lines. Needs gdu, ncdu, duc, time, python3 and e2fsprogs (scripts/deps.sh
# bench); the cold runs need root.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build/release}
runs=${RUNS:-5}
cold_runs=${COLD_RUNS:-3}
tool="$build/bench/diskscan/disk_scan_tool"
paired="python3 $here/common/paired.py"
cold="sh $here/common/coldcopy.sh"
for t in gdu ncdu duc du /usr/bin/time python3 mkfs.ext4; do
  command -v "$t" >/dev/null 2>&1 || {
    echo "$t not found: scripts/deps.sh bench" >&2
    exit 2
  }
done
[ -x "$tool" ] || cmake --build "$build" --target disk_scan_tool >/dev/null
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
[ $# -gt 0 ] || set -- /usr synthetic
. "$here/common/disk_work.sh" diskscan
echo "machine: $(nproc) cores; $(uptime)"

measure() {  # tree label cold-command run-count
  tree=$1 label=$2 cc=$3 n=$4
  set -- --runs "$n" --json "$json" --label "$label"
  [ -n "$cc" ] && set -- "$@" --cold "$cc"
  $paired "$@" --before "rm -f '$work/duc.db'" \
    --norm "scan=sed -n 's/^allocated=\([0-9]*\) .*/\1/p'" \
    --norm "gdu=awk -v f=$(gdu_dirs "$tree") '{ printf \"%.0f\\n\", \$1 + f }'" \
    --norm "du=cut -f1" \
    --norm "ncdu=python3 $here/common/ncdu_total.py" \
    --norm "duc=duc info -b -d '$work/duc.db' | awk 'NR == 2 { print \$5 }'" \
    --side scan "$tool" scan "$tree" \
    --side gdu gdu -n -p -s --no-prefix "$tree" \
    --side du du -s -B1 -x "$tree" \
    --side ncdu ncdu -0 -x -o - "$tree" \
    --side duc duc index -q -x -H -d "$work/duc.db" "$tree"
  python3 - "$json" "$label" <<'PY'
import json, sys
rows = {}
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["label"] == sys.argv[2]:
        rows[r["side"]] = r
s = rows["scan"]
print(f"  ratio scan/gdu {s['median_s'] / rows['gdu']['median_s']:.2f}"
      f"  scan/du {s['median_s'] / rows['du']['median_s']:.2f}"
      f"  scan/ncdu {s['median_s'] / rows['ncdu']['median_s']:.2f}"
      f"  scan/duc {s['median_s'] / rows['duc']['median_s']:.2f}")
PY
}

for tree in "$@"; do
  if [ "$tree" = synthetic ]; then
    tree="${TMPDIR:-/tmp}/diskscan_synthetic"
    [ -d "$tree" ] || "$tool" make-tree "$tree"
  fi
  entries=$(find "$tree" -xdev | wc -l)
  echo "tree: $tree ($entries entries)"
  if [ "${WARM:-1}" = 1 ]; then
    du -s -x "$tree" >/dev/null 2>&1 || true
    measure "$tree" "$tree warm" "" "$runs"
    echo "  scan figures: $("$tool" scan "$tree")"
  fi
  if [ "${COLD:-1}" = 1 ]; then
    if [ "$tree" = /usr ]; then
      $cold shape "$tree" "$work/mnt.img" "$work/mnt"
    else
      $cold copy "$tree" "$work/mnt.img" "$work/mnt"
    fi
    measure "$work/mnt" "$tree cold" "$cold remount '$work/mnt'" "$cold_runs"
    $cold remount "$work/mnt"
    echo "  scan figures, cold: $("$tool" scan "$work/mnt")"
    $cold drop "$work/mnt" "$work/mnt.img"
  fi
done
echo "after: $(uptime)"
