#!/bin/sh
# Times the capacity commands of the whole program beside the disk-usage
# tools people compare them with, on the same tree in the same run: paired,
# alternating runs, warm cache, median and range of wall time and peak RSS.
#
#   tessarine space snapshot build --path TREE   beside gdu -n -p, ncdu -0 -x
#                                               -o FILE and duc index
#   tessarine space ls of the largest directory  beside duc ls
#   tessarine space dirs --path TREE             beside du -s
#
# Target: the snapshot build within 1x gdu's wall time at <= 128 MiB peak
# RSS (the default --scan-memory).
#
#   bench/cli_capacity.sh [tree] [build-dir]
#
# tree defaults to /usr; "synthetic" builds the one-million-entry tree of
# the disk-scan benchmark under $TMPDIR first. build-dir defaults to
# build/bench (Release, -DTESS_BENCH=ON). RUNS (default 3) sets the run
# count. Needs Debian's gdu, ncdu, duc and time packages (benchmark-only).
set -eu
tree=${1:-/usr}
build=${2:-build/bench}
runs=${RUNS:-3}
bin="$build/bin/tessarine"
for t in gdu ncdu duc du /usr/bin/time; do
  command -v "$t" >/dev/null 2>&1 || {
    echo "$t not found: apt-get install gdu ncdu duc time" >&2
    exit 2
  }
done
[ -x "$bin" ] || cmake --build "$build" --target tessarine >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
if [ "$tree" = synthetic ]; then
  tool="$build/bench/diskscan/disk_scan_tool"
  [ -x "$tool" ] || cmake --build "$build" --target disk_scan_tool >/dev/null
  tree="$work/tree"
  "$tool" make-tree "$tree"
fi
# A private home: the configuration, index store and snapshot store live
# in the work directory, never in the caller's.
export HOME="$work/home"
mkdir -p "$HOME"
store="$work/snapshots"

du -s -x "$tree" >/dev/null 2>&1 || true
"$bin" space snapshot build --path "$tree" --name bench \
  --snapshot-store "$store" --quiet --json >/dev/null
# The largest directory directly below the root, by the snapshot.
largest=$("$bin" space ls --snapshot bench --snapshot-store "$store" \
  --limit 1 --json | sed -n 's/.*"items":\[{"path":"\([^"]*\)".*/\1/p')
rm -f "$work/duc.db"
duc index -q -x -d "$work/duc.db" "$tree"

run() {  # name, command...: appends "ms kib" to $work/<name>
  name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>&1
  awk '{ printf "%d %d\n", $1 * 1000, $2 }' "$work/t" >>"$work/$name"
}
i=0
while [ "$i" -lt "$runs" ]; do
  i=$((i + 1))
  rm -rf "$store.$i"
  run build "$bin" space snapshot build --path "$tree" --name "b$i" \
    --snapshot-store "$store.$i" --quiet --json
  rm -rf "$store.$i"
  run gdu gdu -n -p "$tree"
  run ncdu ncdu -0 -x -o "$work/ncdu.out" "$tree"
  rm -f "$work/duc$i.db"
  run ducindex duc index -q -x -d "$work/duc$i.db" "$tree"
  rm -f "$work/duc$i.db"
  run ls "$bin" space ls --snapshot bench --snapshot-store "$store" \
    --dir "$largest" --json
  run ducls duc ls -d "$work/duc.db" "$tree/$largest"
  run dirs "$bin" space dirs --path "$tree" --quiet --json
  run du du -s "$tree"
done

median() {  # name, column
  sort -n -k"$2" "$work/$1" | awk -v c="$2" '{ v[NR] = $c }
    END { printf "%d %d %d", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
echo "tree: $tree, $runs paired runs, warm cache; largest directory: $largest"
for n in build gdu ncdu ducindex ls ducls dirs du; do
  set -- $(median "$n" 1)
  m=$1 lo=$2 hi=$3
  set -- $(median "$n" 2)
  printf "  %-8s median %6d ms [%d..%d]  peak RSS %6.1f MiB [%.1f..%.1f]\n" \
    "$n" "$m" "$lo" "$hi" "$(echo "$1 / 1024" | bc -l)" \
    "$(echo "$2 / 1024" | bc -l)" "$(echo "$3 / 1024" | bc -l)"
  eval "med_$n=$m"
done
awk -v b="$med_build" -v g="$med_gdu" -v l="$med_ls" -v dl="$med_ducls" \
  -v s="$med_dirs" -v d="$med_du" 'BEGIN {
  printf "ratios: build/gdu %.2f  ls/duc-ls %.2f  dirs/du %.2f\n",
    b / (g ? g : 1), l / (dl ? dl : 1), s / (d ? d : 1) }'
