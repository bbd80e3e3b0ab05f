#!/bin/sh
# The search commands as a user runs them, whole process against whole
# process, beside plocate on the same tree in the same run:
#
#   index build --path T --index-store S   vs  updatedb -l 0 -U T -o DB
#       (both fresh: the store and the database are removed before each run,
#       so updatedb cannot reuse its previous database)
#   query TOK --mode contains --all --print0  vs  plocate -d DB -i -b -0 TOK
#       for tokens of 2, 4, 8 and 16 bytes
#
# `analyze --path T` beside `gdu -n -p T` (the same walk with a stat per
# entry; analyze's counts and total checked against find first), and the
# items per second of `query TOK --all --jsonl`. The outputs are
# compared before anything is timed and on every timed run (paths sorted;
# plocate's symbolic links and the root left out, which an index never
# holds): the benchmark fails when they differ. The builds are compared
# through the same queries against both fresh results. Paired alternating
# runs (bench/common/paired.py), median and range of wall time and peak RSS,
# warm and cold cache: cold runs use a loop-mounted copy of the tree (and a
# loop-mounted file system for the store and the database) that is
# remounted before every timed run (bench/common/coldcopy.sh), so no other
# user of the machine loses its page cache. Bytes on disk of the store and
# the database, and bytes per entry.
#
#   bench/cli_search.sh [tree ...]
#
# Trees default to /usr and "synthetic": the one-million-entry tree of
# bench/common/synthetic_tree.h (names from a vocabulary, as in real
# libraries), written by analysis_scan --make-tree into $SYNTHETIC (default
# $TMPDIR/analysis_synthetic) when missing and kept; any other argument is
# a directory.
# BUILD (default build/release, configured -DCMAKE_BUILD_TYPE=Release
# -DTESS_BENCH=ON) holds the binaries; RUNS (default 7) sets the run count,
# QUERY_RUNS (default RUNS) that of the query pairs, whose runs are short
# and scatter most on a loaded machine; ONLY=query, ONLY=build or
# ONLY=analyze times that part alone (the stores are still built and
# checked), so a long cold run splits over several holds of the bench lock;
# COLD=0 leaves out the cold cache, WARM=0 the warm one; BIN overrides the
# tessarine binary (to compare two builds); BEFORE names an older build
# timed as one more side of every query pair (outputs checked alike), for
# before/after figures of a change in the same rounds. Needs plocate, python3,
# e2fsprogs, util-linux and gdu (scripts/deps.sh bench).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-build/release}
runs=${RUNS:-7}
bin=${BIN:-$build/bin/tessarine}
tool="$build/bench/analysis/analysis_scan"
paired="python3 $here/common/paired.py"
cold="sh $here/common/coldcopy.sh"
for t in updatedb plocate python3 mkfs.ext4 gdu; do
  command -v "$t" >/dev/null 2>&1 || {
    echo "$t not found: scripts/deps.sh bench" >&2
    exit 2
  }
done
[ -x "$bin" ] || cmake --build "$build" --target tessarine >/dev/null
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
before=${BEFORE:-}
qruns=${QUERY_RUNS:-$runs}
only=${ONLY:-}
timed() { [ -z "$only" ] || [ "$only" = "$1" ]; }
[ $# -gt 0 ] || set -- /usr synthetic
work=$(mktemp -d "${TMPDIR:-/tmp}/cli_search.XXXXXX")
cleanup() {
  for m in "$work"/mnt-*; do
    [ -d "$m" ] && $cold drop "$m" "$m.img"
  done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
export HOME="$work/home"
mkdir -p "$HOME"
echo "machine: $(nproc) cores; $(uptime)"

# One tree, warm or cold: the build pair, the fresh results compared through
# the queries, then the query pairs on them.
measure() {  # tree store-dir cache-label cold-command
  # (mt, not tree: sh has no local variables, and the caller still needs
  # its tree after a cold measure of the mounted copy)
  mt=$1 dir=$2 label=$3 cc=$4
  store="$dir/store" db="$dir/plocate.db"
  rm -rf "$store" "$db"
  set -- --runs "$runs"
  [ -n "$cc" ] && set -- "$@" --cold "$cc"
  ! timed build || $paired "$@" --label "$label: index build" \
    --compare none --before "rm -rf '$dir/s2' '$dir/d2'" \
    --side "tessarine" "$bin" index build --path "$mt" \
    --index-store "$dir/s2" --quiet \
    --side "updatedb" updatedb -l 0 -U "$mt" -o "$dir/d2"
  "$bin" index build --path "$mt" --index-store "$store" --quiet >/dev/null
  updatedb -l 0 -U "$mt" -o "$db"
  sb=$(du -sb "$store" | cut -f1)
  db_b=$(du -sb "$db" | cut -f1)
  echo "  bytes on disk: store $sb ($((sb / entries)) per entry), plocate db" \
    "$db_b ($((db_b / entries)) per entry), ratio" \
    "$(awk -v a="$sb" -v b="$db_b" 'BEGIN { printf "%.2f", a / b }')"
  # analyze beside gdu: the same walk with a stat per entry. Their outputs
  # differ by nature; analyze's counts and logical total are checked first
  # against find's (entries below the root, sizes of every non-directory).
  got=$("$bin" analyze --path "$mt" --json --quiet | python3 -c '
import json, sys
s = json.load(sys.stdin)["result"]["summary"]
print(s["files"], s["directories"], s["logicalBytes"])')
want=$(find "$mt" -xdev -mindepth 1 -printf '%y %s\n' | awk '
    $1 == "d" { d++; next } { f++; b += $2 }
    END { printf "%d %d %.0f\n", f, d, b }')
  if [ "$got" != "$want" ]; then
    echo "analyze differs from find on $mt: $got vs $want" >&2
    exit 1
  fi
  ! timed analyze || $paired "$@" \
    --label "$label: analyze (files dirs bytes: $got)" \
    --compare none \
    --side "tessarine" "$bin" analyze --path "$mt" --quiet \
    --side "gdu" gdu -n -p "$mt"
  timed query || return 0
  for tok in $toks; do
    q="query $tok --mode contains --path $mt --index-store $store --all --print0"
    b=""
    [ -n "$before" ] && b="--side before $before $q"
    # The tokens, the tree and the work directory hold no blank: $b and $q
    # are split into arguments on purpose.
    # shellcheck disable=SC2086
    $paired "$@" --runs "$qruns" --label "$label: query $tok --all --print0" \
      --compare nul --drop-links plocate --root "$mt" $b \
      --side "tessarine" "$bin" $q \
      --side "plocate" plocate -d "$db" -i -b -0 "$tok"
  done
}

for tree in "$@"; do
  case $tree in
  synthetic)
    t=${SYNTHETIC:-${TMPDIR:-/tmp}/analysis_synthetic}
    if [ ! -d "$t" ]; then
      [ -x "$tool" ] || cmake --build "$build" --target analysis_scan >/dev/null
      "$tool" --make-tree "$t"
    fi
    tree=$t
    ;;
  esac
  entries=$(find "$tree" -xdev | wc -l)
  # Tokens: prefixes of one long plain lower-case name of the tree.
  find "$tree" -xdev -type f -printf '%f\n' | grep -E '^[a-z0-9_.-]{16,}$' |
    sort >"$work/names" || true
  name=$(sed -n 1000p "$work/names")
  [ -n "$name" ] || name=$(tail -n 1 "$work/names")
  [ -n "$name" ] || { echo "no plain name of 16 bytes in $tree" >&2; exit 1; }
  toks="$(echo "$name" | cut -c1-2) $(echo "$name" | cut -c1-4) $(echo "$name" | cut -c1-8) $(echo "$name" | cut -c1-16)"
  echo "tree: $tree ($entries entries), tokens: $toks"

  mkdir -p "$work/warm"
  if [ "${WARM:-1}" = 1 ]; then
    measure "$tree" "$work/warm" "warm" ""
  else
    "$bin" index build --path "$tree" --index-store "$work/warm/store" --quiet >/dev/null
  fi

  if [ "${COLD:-1}" = 1 ]; then
    m="$work/mnt-tree"
    if [ "$tree" = /usr ]; then
      $cold shape "$tree" "$m.img" "$m"
    else
      $cold copy "$tree" "$m.img" "$m"
    fi
    s="$work/mnt-store"
    $cold empty "$s.img" "$s" $((entries / 1000 * 2 + 256))
    measure "$m" "$s" "cold" "$cold remount '$m' && $cold remount '$s'"
    $cold drop "$m" "$m.img"
    $cold drop "$s" "$s.img"
  fi

  store="$work/warm/store"
  tok=$(echo "$toks" | cut -d' ' -f1)
  start=$(date +%s%N)
  n=$("$bin" query "$tok" --mode contains --path "$tree" --index-store "$store" --all --jsonl | wc -l)
  end=$(date +%s%N)
  awk -v n="$n" -v ns="$((end - start))" -v t="$tok" 'BEGIN {
    printf "  query %s --all --jsonl: %d lines, %.0f items/s\n", t, n, (n - 1) / (ns / 1e9) }'
  rm -rf "$work/warm"
done
echo "after: $(uptime)"
