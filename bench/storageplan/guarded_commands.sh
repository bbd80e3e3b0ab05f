#!/bin/sh
# Before/after of the commands whose live scans run under the storage guard,
# two builds of tessarine side by side with the peer tool in the same paired
# alternating run (bench/common/paired.py), so the load falls on every side
# alike:
#
#   analyze --path T                beside gdu -n -p T
#   space dirs --path T             beside du -s -B1 T
#   space snapshot build --path T   beside gdu -n -p -s T
#
# The outputs are compared before anything is timed and on every timed run:
# the two builds' counts and totals with each other (analyze: files,
# directories and logical bytes, checked against find's first), the
# allocated totals with du's and gdu's (gdu's 4 KiB per directory
# corrected). Ratios are printed to the peer (the last side). Warm cache,
# then cold: a loop-mounted copy of the tree's shape (bench/common/
# coldcopy.sh) remounted before every timed run.
#
#   bench/storageplan/guarded_commands.sh OLD_BIN NEW_BIN [tree]
#
# tree defaults to /usr. RUNS (default 5) and COLD_RUNS (default 3) set the
# run counts; WARM=0 or COLD=0 leaves one out; PARTS (default "analyze dirs
# build") picks the comparisons. MIN_FREE=SIZE passes --min-free-space SIZE
# to both builds (a shared machine's disk may hold less than the default
# reserve of 2 GiB, which the commands then rightly refuse to eat into).
# Needs gdu, du, time, python3 and e2fsprogs (scripts/deps.sh bench); the
# cold runs need root.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
old=$(readlink -f "${1:?old binary}")
new=$(readlink -f "${2:?new binary}")
tree=${3:-/usr}
runs=${RUNS:-5}
cold_runs=${COLD_RUNS:-3}
parts=${PARTS:-analyze dirs build}
reserve=${MIN_FREE:+--min-free-space $MIN_FREE}
paired="python3 $here/common/paired.py"
cold="sh $here/common/coldcopy.sh"
set -- guarded_commands  # dash hands a sourced file the caller's arguments
. "$here/common/disk_work.sh"
export HOME="$work/home"
mkdir -p "$HOME"
echo "machine: $(nproc) cores; $(uptime)"
echo "old: $old"
echo "new: $new"

want() {  # part: whether PARTS names it
  case " $parts " in *" $1 "*) return 0 ;; esac
  return 1
}

py() {  # python expression over the JSON answer j on stdin
  echo "python3 -c 'import json,sys; j = json.load(sys.stdin); print($1)'"
}

measure() {  # tree label cold-command run-count
  t=$1 label=$2 cc=$3 n=$4
  set -- --runs "$n"
  [ -n "$cc" ] && set -- "$@" --cold "$cc"
  if want analyze; then
    counts=$(py '" ".join(str(j["result"]["summary"][k]) for k in ("files", "directories", "logicalBytes"))')
    got=$("$new" analyze --path "$t" --json --quiet $reserve |
      sh -c "$counts")
    want=$(find "$t" -xdev -mindepth 1 -printf '%y %s\n' | awk '
      $1 == "d" { d++; next } { f++; b += $2 }
      END { printf "%d %d %.0f\n", f, d, b }')
    if [ "$got" != "$want" ]; then
      echo "analyze differs from find on $t: $got vs $want" >&2
      exit 1
  fi
  $paired "$@" --label "$label: analyze (files dirs bytes: $got)" \
    --unchecked gdu --norm "old=$counts" --norm "new=$counts" \
    --side old "$old" analyze --path "$t" --json --quiet $reserve \
    --side new "$new" analyze --path "$t" --json --quiet $reserve \
    --side gdu gdu -n -p "$t"
  fi
  if want dirs; then
    total=$(py 'j["result"]["summary"]["allocatedBytes"]')
    $paired "$@" --label "$label: space dirs" \
      --norm "old=$total" --norm "new=$total" --norm "du=cut -f1" \
      --side old "$old" space dirs --path "$t" --quiet --json $reserve \
      --side new "$new" space dirs --path "$t" --quiet --json $reserve \
      --side du du -s -B1 "$t"
  fi
  if want build; then
    root=$(py 'j["result"]["rootNode"]["attributedBytes"]')
    $paired "$@" --label "$label: space snapshot build" \
      --before "rm -rf '$work/s.old' '$work/s.new'" \
      --norm "old=$root" --norm "new=$root" \
      --norm "gdu=awk -v f=$(gdu_dirs "$t") '{ printf \"%.0f\\n\", \$1 + f }'" \
      --side old "$old" space snapshot build --path "$t" --name bench \
      --snapshot-store "$work/s.old" --quiet --json $reserve \
      --side new "$new" space snapshot build --path "$t" --name bench \
      --snapshot-store "$work/s.new" --quiet --json $reserve \
      --side gdu gdu -n -p -s --no-prefix "$t"
    rm -rf "$work/s.old" "$work/s.new"
  fi
}

echo "tree: $tree ($(find "$tree" -xdev | wc -l) entries)"
warm_and_cold "$tree"
echo "after: $(uptime)"
