#!/bin/sh
# The temporary scan as a user waits for it where no index exists, whole
# process against whole process in the same run: a contains search that
# lists every match,
#
#   tessarine query TOK --mode contains --path T --all --print0
#       (an empty index store, so the command scans: "no_existing_index")
#
# beside `find T -mindepth 1 -iname '*TOK*' -print0` (the same paths,
# compared before and during the timing: the benchmark fails when they
# differ) and `gdu -n -p T` (the same walk with a stat per entry; its output
# differs by nature and is not compared); and the whole analysis,
#
#   tessarine analyze --path T
#
# beside the same gdu (its report is compared between our sides only).
# Paired alternating runs
# (bench/common/paired.py): median and range of wall time, CPU time and
# peak RSS, the load, the match count. Warm cache, and cold through a
# loop-mounted copy of the tree remounted before every timed run
# (bench/common/coldcopy.sh). Target: within 1x gdu's wall time at a peak
# RSS of at most 128 MiB.
#
#   bench/analysis/compare.sh [tree ...]
#
# Trees default to /usr and "synthetic": the one-million-entry tree of
# bench/common/synthetic_tree.h, written by analysis_scan --make-tree into
# $SYNTHETIC (default $TMPDIR/analysis_synthetic) when missing and kept.
# BUILD (default build/release, -DCMAKE_BUILD_TYPE=Release -DTESS_BENCH=ON)
# holds the binaries (BIN overrides the tessarine binary); BEFORE=an older
# tessarine binary times it as one more side of the same rounds (its
# output checked against ours); RUNS (default 5); TOKEN (default "lib");
# COLD=0 or WARM=0 leaves out a cache state; ANALYZE=0 or CONTAINS=0 leaves
# out a command. Needs gdu, time, python3 and e2fsprogs
# (scripts/deps.sh bench).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build/release}
runs=${RUNS:-5}
token=${TOKEN:-lib}
bin=${BIN:-$build/bin/tessarine}
tool="$build/bench/analysis/analysis_scan"
paired="python3 $here/common/paired.py"
cold="sh $here/common/coldcopy.sh"
for t in gdu find python3 mkfs.ext4; do
  command -v "$t" >/dev/null 2>&1 || {
    echo "$t not found: scripts/deps.sh bench" >&2
    exit 2
  }
done
[ -x "$bin" ] || cmake --build "$build" --target tessarine >/dev/null
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
[ $# -gt 0 ] || set -- /usr synthetic
work=$(mktemp -d "${TMPDIR:-/tmp}/analysis_compare.XXXXXX")
cleanup() {
  [ -d "$work/mnt" ] && $cold drop "$work/mnt" "$work/mnt.img"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
export HOME="$work/home"
mkdir -p "$HOME" "$work/empty-store"
echo "machine: $(nproc) cores; $(uptime)"

before=${BEFORE:-}
[ -z "$before" ] || before=$(cd "$(dirname "$before")" && pwd)/$(basename "$before")

measure() {  # tree label cold-command
  tree=$1 label=$2 cc=$3
  set -- --runs "$runs"
  [ -n "$cc" ] && set -- "$@" --cold "$cc"
  if [ "${CONTAINS:-1}" = 1 ]; then
    q="query $token --mode contains --path $tree"
    q="$q --index-store $work/empty-store --all --print0 --quiet"
    # find lists the symbolic links whose names match; a scan's search
    # scope holds none, so they are left out of find's side.
    # shellcheck disable=SC2086
    $paired "$@" --label "$label: contains '$token'" --compare nul \
      --drop-links find --root "$tree" --unchecked gdu \
      --side tessarine "$bin" $q \
      ${before:+--side before "$before" $q} \
      --side find find "$tree" -mindepth 1 -iname "*$token*" -print0 \
      --side gdu gdu -n -p "$tree"
    # shellcheck disable=SC2086
    n=$("$bin" $q | tr -cd '\0' | wc -c)
    echo "  matches: $n"
  fi
  if [ "${ANALYZE:-1}" = 1 ]; then
    # shellcheck disable=SC2086
    $paired "$@" --label "$label: analyze" --compare exact --unchecked gdu \
      --side tessarine "$bin" analyze --path "$tree" --quiet \
      ${before:+--side before "$before" analyze --path "$tree" --quiet} \
      --side gdu gdu -n -p "$tree"
  fi
}

for tree in "$@"; do
  if [ "$tree" = synthetic ]; then
    tree=${SYNTHETIC:-${TMPDIR:-/tmp}/analysis_synthetic}
    if [ ! -d "$tree" ]; then
      [ -x "$tool" ] || cmake --build "$build" --target analysis_scan >/dev/null
      "$tool" --make-tree "$tree"
    fi
  fi
  entries=$(find "$tree" -xdev | wc -l)
  echo "tree: $tree ($entries entries)"
  if [ "${WARM:-1}" = 1 ]; then
    measure "$tree" warm ""
  fi
  if [ "${COLD:-1}" = 1 ]; then
    if [ "$tree" = /usr ]; then
      $cold shape "$tree" "$work/mnt.img" "$work/mnt"
    else
      $cold copy "$tree" "$work/mnt.img" "$work/mnt"
    fi
    measure "$work/mnt" cold "$cold remount '$work/mnt'"
    $cold drop "$work/mnt" "$work/mnt.img"
  fi
done
echo "after: $(uptime)"
