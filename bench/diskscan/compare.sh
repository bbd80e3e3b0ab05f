#!/bin/sh
# Times the disk-usage scan (whole process) beside gdu, du, ncdu and duc on
# the same tree in the same run: paired, alternating runs, warm cache,
# median and range of wall time and peak RSS, and the ratios to gdu and du
# (target: scan/gdu <= 1, peak RSS within the 128 MiB budget). The scan's
# allocated total must equal du -s -B1 -x, or the comparison fails.
#
#   bench/diskscan/compare.sh [tree] [build-dir]
#
# tree defaults to /usr; "synthetic" builds the one-million-entry tree
# (100,000 directories, 10% hard links, one directory of 100,000 entries)
# under $TMPDIR first. build-dir defaults to build/bench (Release,
# -DTESS_BENCH=ON). RUNS (default 5) sets the run count. Needs Debian's
# gdu, ncdu, duc and time packages (benchmark-only).
set -eu
tree=${1:-/usr}
build=${2:-build/bench}
runs=${RUNS:-5}
tool="$build/bench/diskscan/disk_scan_tool"
for t in gdu ncdu duc du /usr/bin/time; do
  command -v "$t" >/dev/null 2>&1 || {
    echo "$t not found: apt-get install gdu ncdu duc time" >&2
    exit 2
  }
done
[ -x "$tool" ] || cmake --build "$build" --target disk_scan_tool >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
if [ "$tree" = synthetic ]; then
  tree="$work/tree"
  "$tool" make-tree "$tree"
fi

# Warm the cache, and check that the outputs agree before timing anything.
du -s -x "$tree" >/dev/null 2>&1 || true
want=$(du -s -B1 -x "$tree" | cut -f1)
got=$("$tool" scan "$tree" | sed -n 's/^allocated=\([0-9]*\) .*/\1/p')
if [ "$want" != "$got" ]; then
  echo "outputs differ: du -s -B1 -x says $want, the scan $got" >&2
  exit 1
fi
"$tool" scan "$tree" | tee "$work/scan.txt"

run() {  # name, command...: appends "ms kib" to $work/<name>
  name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>&1
  awk '{ printf "%d %d\n", $1 * 1000, $2 }' "$work/t" >>"$work/$name"
}
i=0
while [ "$i" -lt "$runs" ]; do
  i=$((i + 1))
  run scan "$tool" scan "$tree"
  run gdu gdu -n -p -x "$tree"
  run du du -s -x "$tree"
  run ncdu ncdu -0 -x -o /dev/null "$tree"
  rm -f "$work/duc.db"
  run duc duc index -q -x -d "$work/duc.db" "$tree"
done

median() {  # column of $work/<name>
  sort -n -k"$2" "$work/$1" | awk -v c="$2" '{ v[NR] = $c }
    END { printf "%d %d %d", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
echo "tree: $tree, $runs paired runs, warm cache; wall ms and peak RSS MiB:"
for n in scan gdu du ncdu duc; do
  set -- $(median "$n" 1)
  m=$1 lo=$2 hi=$3
  set -- $(median "$n" 2)
  printf "  %-5s median %6d ms [%d..%d]  peak RSS %6.1f MiB [%.1f..%.1f]\n" \
    "$n" "$m" "$lo" "$hi" "$(echo "$1 / 1024" | bc -l)" \
    "$(echo "$2 / 1024" | bc -l)" "$(echo "$3 / 1024" | bc -l)"
  eval "med_$n=$m"
done
awk -v s="$med_scan" -v g="$med_gdu" -v d="$med_du" 'BEGIN {
  printf "ratio scan/gdu: %.2f  scan/du: %.2f\n", s / (g ? g : 1), s / (d ? d : 1) }'
