#!/bin/sh
# Observe runs before every local command: storageplan_bench times it for
# an explicit location and with every data disk listed, first on the
# machine as it is, then with one more data disk (a loop-mounted ext4
# image, which discovery counts as one). Target: well under 10 ms.
#
#   bench/storageplan/observe.sh
#
# BUILD (default build/release, -DTESS_BENCH=ON). Needs root, e2fsprogs and
# util-linux (scripts/deps.sh bench).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build/release}
bench="$build/bench/storageplan/storageplan_bench"
[ -x "$bench" ] || cmake --build "$build" --target storageplan_bench >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/observe_bench.XXXXXX")
cleanup() {
  sh "$here/common/coldcopy.sh" drop "$work/disk" "$work/disk.img"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
echo "machine: $(nproc) cores; $(uptime)"
run() {
  echo "== $1 (block-device mounts: $(findmnt -rn -o SOURCE | grep -c '^/dev/'))"
  "$bench" --benchmark_repetitions="${REPS:-5}" \
    --benchmark_report_aggregates_only=true 2>/dev/null |
    grep -E '^BM_|^-|Benchmark'
}
run "as the machine is"
sh "$here/common/coldcopy.sh" empty "$work/disk.img" "$work/disk" 1024
run "with a loop-mounted ext4 data disk"
echo "after: $(uptime)"
