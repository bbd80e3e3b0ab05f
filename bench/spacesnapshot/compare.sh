#!/bin/sh
# Times a full capacity snapshot build (whole process: the disk-usage scan,
# recording, finalize, sorted indexes and publication under the default
# 128 MiB budget) beside gdu, du and duc on the same tree in the same run:
# paired alternating runs (bench/common/paired.py), median and range of
# wall time, CPU time and peak RSS, and the ratios (target: build/gdu <= 1
# at a peak RSS within 128 MiB). Every side's allocated total, hard-linked
# inodes counted once, is checked against the snapshot's before and on
# every timed run, so the benchmark fails when they count different work:
#
#   snapshot_tool build STORE T    allocated=<bytes> (the root's attributed
#                                  bytes), entries/s, peak RSS, tree.db
#                                  bytes per entry, the BuildTimings split
#   gdu -n -p -s --no-prefix T     (gdu -n -p, the total in bytes; gdu
#                                   counts a directory as 4 KiB, so the
#                                   bytes its directories hold beyond
#                                   that are added before comparing)
#   du -s -B1 -x T
#   duc index -q -x -H -d DB T     (duc info; -H counts a hard-linked inode
#                                   once, as the snapshot does)
#
# Warm cache, then cold (a loop-mounted copy of the tree remounted before
# every timed run, bench/common/coldcopy.sh). Then, on the built generation:
# the sorted-index build alone under the build's 128 MiB pool beside a
# forced spill under a 4 MiB pool (digests of the index buckets compared:
# the two must be byte-identical); the query latencies (a list page, top on
# the root and on a small deep subtree, a 400-node tree map, eight
# concurrent readers); `tessarine space ls` of the largest directory beside
# `duc ls` of it (whole processes, the listed names compared; needs the
# tessarine binary); and on the synthetic tree a refresh of the 1,000-entry
# directory "refresh-target" beside gdu of that directory.
#
#   bench/spacesnapshot/compare.sh [tree ...]
#
# Trees default to "synthetic" and /usr; "synthetic" is the one-million-
# entry tree (paths over 200 bytes, 5% hard links; DIRS=n for n x 10,000
# entries), made under $TMPDIR as spacesnapshot_synthetic and kept between
# runs. BUILD (default build/release, -DCMAKE_BUILD_TYPE=Release
# -DTESS_BENCH=ON) holds the binaries; RUNS (default 5) and COLD_RUNS
# (default 3) set the run counts; COLD=0 or WARM=0 leaves one out; JSON=FILE
# appends the figures as JSON lines; FIGURES=0 leaves out everything after
# the paired builds. Needs gdu, duc, time, python3 and
# e2fsprogs (scripts/deps.sh bench); the cold runs need root.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build/release}
runs=${RUNS:-5}
cold_runs=${COLD_RUNS:-3}
tool="$build/bench/spacesnapshot/snapshot_tool"
bin="$build/bin/tessarine"
paired="python3 $here/common/paired.py"
cold="sh $here/common/coldcopy.sh"
for t in gdu duc du /usr/bin/time python3 mkfs.ext4; do
  command -v "$t" >/dev/null 2>&1 || {
    echo "$t not found: scripts/deps.sh bench" >&2
    exit 2
  }
done
[ -x "$tool" ] || cmake --build "$build" --target snapshot_tool >/dev/null
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
[ -x "$bin" ] && bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
[ $# -gt 0 ] || set -- synthetic /usr
# dash hands a sourced file the caller's arguments, not its own: the
# name goes first, and the trees come back after.
set -- spacesnapshot "$@"
. "$here/common/disk_work.sh"
shift
export HOME="$work/home"
mkdir -p "$HOME"
echo "machine: $(nproc) cores; $(uptime)"

ratios() {  # label: the build's ratios to the other sides
  python3 - "$json" "$1" <<'PY'
import json, sys
rows = {}
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["label"] == sys.argv[2]:
        rows[r["side"]] = r
b = rows["build"]["median_s"]
print("  ratio " + "  ".join(f"build/{n} {b / r['median_s']:.2f}"
                             for n, r in rows.items() if n != "build"))
PY
}

measure() {  # tree label cold-command run-count
  tree=$1 label=$2 cc=$3 n=$4
  set -- --runs "$n" --json "$json" --label "$label"
  [ -n "$cc" ] && set -- "$@" --cold "$cc"
  $paired "$@" --before "rm -rf '$work/store' '$work/duc.db'" \
    --norm "build=sed -n 's/^allocated=\([0-9]*\) .*/\1/p'" \
    --norm "gdu=awk -v f=$(gdu_dirs "$tree") '{ printf \"%.0f\\n\", \$1 + f }'" \
    --norm "du=cut -f1" \
    --norm "duc=duc info -b -d '$work/duc.db' | awk 'NR == 2 { print \$5 }'" \
    --side build "$tool" build "$work/store" "$tree" \
    --side gdu gdu -n -p -s --no-prefix "$tree" \
    --side du du -s -B1 -x "$tree" \
    --side duc duc index -q -x -H -d "$work/duc.db" "$tree"
  ratios "$label"
}

for tree in "$@"; do
  target=
  if [ "$tree" = synthetic ]; then
    tree="${TMPDIR:-/tmp}/spacesnapshot_synthetic"
    [ -d "$tree" ] || "$tool" make-tree "$tree" "${DIRS:-100}"
    target=refresh-target
  fi
  entries=$(find "$tree" -xdev | wc -l)
  echo "tree: $tree ($entries entries)"
  warm_and_cold "$tree"

  [ "${FIGURES:-1}" = 1 ] || continue
  # One build for the figures below.
  rm -rf "$work/store"
  echo "  build figures:"
  "$tool" build "$work/store" "$tree" | sed 's/^/    /'

  echo "  sorted-index build alone (3 runs each, alternating; library cost):"
  for i in 1 2 3; do
    for mib in 128 4; do
      "$tool" index "$work/store" "$work/index.db" "$mib" >"$work/index.out"
      sed -n 1p "$work/index.out" >>"$work/digests.$mib"
      sed -n 's/.*: \([0-9]*\) ms.*/\1/p' "$work/index.out" >>"$work/ms.$mib"
      sed -n 2p "$work/index.out" >"$work/last.$mib"
    done
  done
  if [ "$(sort -u "$work/digests.128" "$work/digests.4" | wc -l)" != 1 ]; then
    echo "index builds differ:" >&2
    cat "$work/digests.128" "$work/digests.4" >&2
    exit 1
  fi
  for mib in 128 4; do
    echo "    median $(sort -n "$work/ms.$mib" | sed -n 2p) ms" \
      "[$(sort -n "$work/ms.$mib" | sed -n 1p)..$(sort -n "$work/ms.$mib" | sed -n 3p)];" \
      "last: $(cat "$work/last.$mib")"
  done
  echo "    index buckets identical: $(sed -n 1p "$work/digests.4")"
  rm -f "$work"/digests.* "$work"/ms.* "$work"/last.*

  echo "  query latencies (in process, library cost):"
  "$tool" query "$work/store" | sed 's/^/    /'

  if [ -x "$bin" ]; then
    # Without -H: duc then lists every name of a directory, as the
    # snapshot does (with -H it leaves out a hard link's later names).
    duc index -q -x -d "$work/duc.db" "$tree"
    largest=$("$bin" space ls --snapshot bench --snapshot-store "$work/store" \
      --limit 1 --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["items"][0]["path"])')
    echo "  largest directory: $largest"
    $paired --runs "$runs" --json "$json" --label "$tree ls" --compare lines \
      --norm "ducls=awk '{ sub(/^ *[0-9]+ /, \"\"); print }'" \
      --side ls python3 "$here/common/space_ls_all.py" "$bin" bench \
      "$work/store" "$largest" \
      --side ducls duc ls -b -d "$work/duc.db" "$tree/$largest"
  fi

  if [ -n "$target" ]; then
    $paired --runs "$runs" --json "$json" --label "$tree refresh" \
      --compare none \
      --side refresh "$tool" refresh "$work/store" "$target" \
      --side gdudir gdu -n -p -s --no-prefix "$tree/$target"
    echo "  refresh figures: $("$tool" refresh "$work/store" "$target" | sed -n 2,3p | tr '\n' ' ')"
  fi
  rm -rf "$work/store" "$work/duc.db"
done
echo "after: $(uptime)"
