#!/usr/bin/env bash
# The temporary scan beside find and gdu on the same trees, in the same run:
# a contains search counting matches over /usr and over the synthetic
# one-million-entry tree. Paired alternating runs; median and range of wall
# time and peak RSS (GNU time); the match counts of the scan and of find
# must agree, or the comparison fails.
#
#   bench/analysis/compare.sh BUILD_DIR [RUNS] [TOKEN]
# BUILD_DIR is a release build with -DTESS_BENCH=ON. Needs gdu and GNU time
# (Debian packages gdu and time; benchmark-only).
set -euo pipefail
build=${1:?usage: compare.sh BUILD_DIR [RUNS] [TOKEN]}
runs=${2:-5}
token=${3:-lib}
scan="$build/bench/analysis/analysis_scan"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/synthetic"
"$scan" --make-tree "$tree"

measure() {  # label command... -> "seconds kib" on stdout, output in $work/out
  /usr/bin/time -f '%e %M' -o "$work/t" "$@" > "$work/out" 2>/dev/null || true
  cat "$work/t"
}

median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%s", m}'; }
range() { sort -n | awk 'NR==1{lo=$1} {hi=$1} END {printf "%s..%s", lo, hi}'; }

for root in /usr "$tree"; do
  : > "$work/ours"; : > "$work/find"; : > "$work/gdu"
  for ((i = 0; i < runs; i++)); do
    measure "$scan" "$root" "$token" >> "$work/ours"
    ours=$(sed -n 's/^matches=\([0-9]*\).*/\1/p' "$work/out")
    measure sh -c "find '$root' -mindepth 1 -iname '*$token*' | wc -l" >> "$work/find"
    theirs=$(cat "$work/out")
    if [[ "$ours" != "$theirs" ]]; then
      echo "match counts differ on $root: scan $ours, find $theirs" >&2
      exit 1
    fi
    measure gdu -n -p "$root" >> "$work/gdu"
  done
  echo "== $root ($runs runs, token '$token', $ours matches)"
  for tool in ours find gdu; do
    t=$(cut -d' ' -f1 "$work/$tool" | median)
    tr=$(cut -d' ' -f1 "$work/$tool" | range)
    m=$(cut -d' ' -f2 "$work/$tool" | median)
    printf '%-5s wall %ss (%s)  peak RSS %s KiB\n' "$tool" "$t" "$tr" "$m"
  done
done
