#!/bin/sh
# Times a capacity snapshot build (whole process: scan, recording, finalize,
# sorted indexes, publication) beside gdu, du and ncdu on the same tree in
# the same run: paired, alternating runs, median and range of wall time and
# peak RSS, and the ratios to gdu and du (target: build/gdu <= 1 at a peak
# RSS within 128 MiB). The snapshot's allocated total must equal
# du -s -B1 -x, or the comparison fails. Then the query latencies of the
# built generation, and a refresh of the 1,000-entry directory
# "refresh-target" beside the full build and gdu on that directory (ratios
# and the tree-file copy's share).
#
#   bench/spacesnapshot/compare.sh [tree] [build-dir]
#
# tree defaults to "synthetic": the one-million-entry tree (paths over 200
# bytes, 5% hard links; DIRS=n makes n x 10,000 entries instead of 100)
# built under $TMPDIR first. build-dir defaults to build/bench (Release,
# -DTESS_BENCH=ON). RUNS (default 5) sets the run count; COLD=1 drops the
# page cache before every run (root). Needs Debian's gdu, ncdu and time
# packages (benchmark-only).
set -eu
tree=${1:-synthetic}
build=${2:-build/bench}
runs=${RUNS:-5}
tool="$build/bench/spacesnapshot/snapshot_tool"
for t in gdu ncdu du /usr/bin/time bc; do
  command -v "$t" >/dev/null 2>&1 || {
    echo "$t not found: apt-get install gdu ncdu time bc" >&2
    exit 2
  }
done
[ -x "$tool" ] || cmake --build "$build" --target snapshot_tool >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
target=
if [ "$tree" = synthetic ]; then
  tree="$work/tree"
  "$tool" make-tree "$tree" "${DIRS:-100}"
  target=refresh-target
fi
cold() { if [ "${COLD:-0}" = 1 ]; then sync; echo 3 >/proc/sys/vm/drop_caches; fi; }

# Warm the cache, and check that the outputs agree before timing anything.
du -s -x "$tree" >/dev/null 2>&1 || true
want=$(du -s -B1 -x "$tree" | cut -f1)
rm -rf "$work/store"
"$tool" build "$work/store" "$tree" | tee "$work/build.txt"
got=$(sed -n 's/^allocated=\([0-9]*\) .*/\1/p' "$work/build.txt")
if [ "$want" != "$got" ]; then
  echo "outputs differ: du -s -B1 -x says $want, the snapshot $got" >&2
  exit 1
fi

run() {  # name, command...: appends "ms kib" to $work/<name>
  name=$1
  shift
  cold
  /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>&1
  awk '{ printf "%d %d\n", $1 * 1000, $2 }' "$work/t" >>"$work/$name"
}
i=0
while [ "$i" -lt "$runs" ]; do
  i=$((i + 1))
  rm -rf "$work/store"
  run build "$tool" build "$work/store" "$tree"
  run gdu gdu -n -p -x "$tree"
  run du du -s -x "$tree"
  run ncdu ncdu -0 -x -o /dev/null "$tree"
  if [ -n "$target" ]; then
    run refresh "$tool" refresh "$work/store" "$target"
    run gdudir gdu -n -p -x "$tree/$target"
  fi
done

median() {  # name, column
  sort -n -k"$2" "$work/$1" | awk -v c="$2" '{ v[NR] = $c }
    END { printf "%d %d %d", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
names="build gdu du ncdu"
[ -n "$target" ] && names="$names refresh gdudir"
echo "tree: $tree, $runs paired runs, cache $([ "${COLD:-0}" = 1 ] && echo cold || echo warm); wall ms and peak RSS MiB:"
for n in $names; do
  set -- $(median "$n" 1)
  m=$1 lo=$2 hi=$3
  set -- $(median "$n" 2)
  printf "  %-7s median %6d ms [%d..%d]  peak RSS %6.1f MiB [%.1f..%.1f]\n" \
    "$n" "$m" "$lo" "$hi" "$(echo "$1 / 1024" | bc -l)" \
    "$(echo "$2 / 1024" | bc -l)" "$(echo "$3 / 1024" | bc -l)"
  eval "med_$n=$m"
done
awk -v s="$med_build" -v g="$med_gdu" -v d="$med_du" 'BEGIN {
  printf "ratio build/gdu: %.2f  build/du: %.2f\n", s / (g ? g : 1), s / (d ? d : 1) }'
"$tool" query "$work/store"
if [ -n "$target" ]; then
  "$tool" refresh "$work/store" "$target"
  awk -v r="$med_refresh" -v b="$med_build" -v g="$med_gdudir" 'BEGIN {
    printf "ratio refresh/full build: %.3f  refresh/gdu-of-directory: %.2f\n",
      r / (b ? b : 1), r / (g ? g : 1) }'
fi
