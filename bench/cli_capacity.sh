#!/bin/sh
# The capacity commands of the whole program, as a user runs them, beside
# the disk-usage tools people compare them with, on the same tree in the
# same run: paired alternating runs (bench/common/paired.py), median and
# range of wall time, CPU time and peak RSS, warm cache and cold.
#
#   tessarine space snapshot build --path T   beside gdu -n -p, ncdu -0 -x
#                                             -o - and duc index -H
#   tessarine space ls, the largest directory beside duc ls of it
#   tessarine space dirs --path T             beside du -s
#
# The outputs are compared before anything is timed and on every timed run,
# so the benchmark fails when the sides do different work: the allocated
# total of the tree, hard-linked inodes counted once (the snapshot's root,
# gdu's total with its 4 KiB per directory corrected, the sum of ncdu's
# export, duc's; the direct scan's and du's);
# the names listed in the directory. A page of `space ls` holds at most
# 1,000 entries, so the whole directory is listed page by page, one process
# a page, following the cursor (bench/common/space_ls_all.py), as a user of
# the command line must; one page beside the full duc listing is printed
# too, for what one command costs.
#
# Target: the snapshot build within 1x gdu's wall time at <= 128 MiB peak
# RSS (the default --scan-memory).
#
#   bench/cli_capacity.sh [tree ...]
#
# Trees default to /usr and "synthetic" (the one-million-entry tree of the
# disk-scan benchmark, made under $TMPDIR as diskscan_synthetic and kept
# between runs). BUILD (default build/release, -DCMAKE_BUILD_TYPE=Release
# -DTESS_BENCH=ON) holds the binaries; RUNS (default 3) and COLD_RUNS
# (default 3) set the run counts; COLD=0 or WARM=0 leaves one out;
# JSON=FILE appends the figures as JSON lines. Needs gdu, ncdu, duc, time,
# python3 and e2fsprogs (scripts/deps.sh bench); the cold runs need root.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-build/release}
runs=${RUNS:-3}
cold_runs=${COLD_RUNS:-3}
bin=${BIN:-$build/bin/tessarine}
tool="$build/bench/diskscan/disk_scan_tool"
paired="python3 $here/common/paired.py"
cold="sh $here/common/coldcopy.sh"
for t in gdu ncdu duc du /usr/bin/time python3 mkfs.ext4; do
  command -v "$t" >/dev/null 2>&1 || {
    echo "$t not found: scripts/deps.sh bench" >&2
    exit 2
  }
done
[ -x "$bin" ] || cmake --build "$build" --target tessarine >/dev/null
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
[ $# -gt 0 ] || set -- /usr synthetic
# dash hands a sourced file the caller's arguments, not its own: the
# name goes first, and the trees come back after.
set -- cli_capacity "$@"
. "$here/common/disk_work.sh"
shift
# A private home: the configuration, index store and snapshot stores live
# in the work directory, never in the caller's.
export HOME="$work/home"
mkdir -p "$HOME"
echo "machine: $(nproc) cores; $(uptime)"

jq_py() {  # python expression over the JSON answer j on stdin
  echo "python3 -c 'import json,sys; j = json.load(sys.stdin); print($1)'"
}

ratios() {  # label first-side: its ratio to every other side
  python3 - "$json" "$1" "$2" <<'PY'
import json, sys
rows = {}
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["label"] == sys.argv[2]:
        rows[r["side"]] = r
a = sys.argv[3]
m = rows[a]["median_s"]
print("  ratio " + "  ".join(f"{a}/{n} {m / r['median_s']:.2f}"
                             for n, r in rows.items() if n != a))
PY
}

measure() {  # tree label cold-command run-count
  tree=$1 label=$2 cc=$3 n=$4
  store="$work/store" duc_db="$work/duc.db"
  set -- --runs "$n" --json "$json"
  [ -n "$cc" ] && set -- "$@" --cold "$cc"
  $paired "$@" --label "$label: build" \
    --before "rm -rf '$store.b' '$duc_db.b'" \
    --norm "build=$(jq_py 'j["result"]["rootNode"]["attributedBytes"]')" \
    --norm "gdu=awk -v f=$(gdu_dirs "$tree") '{ printf \"%.0f\\n\", \$1 + f }'" \
    --norm "ncdu=python3 $here/common/ncdu_total.py" \
    --norm "ducindex=duc info -b -d '$duc_db.b' | awk 'NR == 2 { print \$5 }'" \
    --side build "$bin" space snapshot build --path "$tree" --name bench \
    --snapshot-store "$store.b" --quiet --json \
    --side gdu gdu -n -p -s --no-prefix "$tree" \
    --side ncdu ncdu -0 -x -o - "$tree" \
    --side ducindex duc index -q -x -H -d "$duc_db.b" "$tree"
  ratios "$label: build" build
  rm -rf "$store.b" "$duc_db.b"

  # One snapshot and one duc database for the listings (warm only: the
  # listings read the store and the database, not the tree).
  if [ -z "$cc" ]; then
    rm -rf "$store" "$duc_db"
    "$bin" space snapshot build --path "$tree" --name bench \
      --snapshot-store "$store" --quiet --json >/dev/null
    # Without -H: duc then lists every name of a directory, as the snapshot
    # does (with -H it leaves out a hard link's later names).
    duc index -q -x -d "$duc_db" "$tree"
    # The largest directory directly below the root, by the snapshot.
    largest=$("$bin" space ls --snapshot bench --snapshot-store "$store" \
      --limit 1 --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["items"][0]["path"])')
    children=$(find "$tree/$largest" -mindepth 1 -maxdepth 1 | wc -l)
    echo "  largest directory: $largest ($children entries)"
    $paired "$@" --label "$label: ls" --compare lines \
      --norm "ducls=awk '{ sub(/^ *[0-9]+ /, \"\"); print }'" \
      --side ls python3 "$here/common/space_ls_all.py" "$bin" bench "$store" \
      "$largest" \
      --side ducls duc ls -b -d "$duc_db" "$tree/$largest"
    $paired "$@" --label "$label: ls, one page of 1000 (not the same work)" \
      --compare none \
      --side ls1 "$bin" space ls --snapshot bench --snapshot-store "$store" \
      --dir "$largest" --limit 1000 --json \
      --side ducls duc ls -b -d "$duc_db" "$tree/$largest"
  fi

  $paired "$@" --label "$label: dirs" \
    --norm "dirs=$(jq_py 'j["result"]["summary"]["allocatedBytes"]')" \
    --norm "du=cut -f1" \
    --side dirs "$bin" space dirs --path "$tree" --quiet --json \
    --side du du -s -B1 "$tree"
  ratios "$label: dirs" dirs
  rm -rf "$store" "$duc_db"
}

for tree in "$@"; do
  if [ "$tree" = synthetic ]; then
    [ -x "$tool" ] || cmake --build "$build" --target disk_scan_tool >/dev/null
    tree="${TMPDIR:-/tmp}/diskscan_synthetic"
    [ -d "$tree" ] || "$tool" make-tree "$tree"
  fi
  entries=$(find "$tree" -xdev | wc -l)
  echo "tree: $tree ($entries entries)"
  warm_and_cold "$tree"
done
echo "after: $(uptime)"
