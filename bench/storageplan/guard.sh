#!/bin/sh
# What the storage guard costs a live capacity scan. The snapshot store
# lies on a budgeted tmpfs (1 GiB: small memory storage, so the guard also
# probes the mount table and memory and measures the store at its checks);
# in the same run, paired and alternating (bench/common/paired.py):
#
#   guarded     guard_scan TREE STORE: the scan of `space summary --path`
#               with the scratch space and guard of the store's plan
#   unguarded   guard_scan TREE: the same scan with no controls (outputs
#               compared with the guarded one: equal totals and counts),
#               its workspace on the same tmpfs (TMPDIR), so both sides
#               write their ledger to the same kind of file system
#   tessarine   tessarine space summary --path TREE --snapshot-store STORE
#               (the command, which always guards)
#   gdu         gdu -n -p -x TREE
#
# The ratios printed are to the unguarded scan (the last side). Target: the
# guard adds at most 10% (guarded / unguarded <= 1.10). Warm
# cache. The tree's allocated total is checked against du -s -B1 -x first.
#
#   bench/storageplan/guard.sh [tree ...]
#
# Trees default to /usr and "synthetic" (bench/common/synthetic_tree.h's
# one-million-entry tree in $SYNTHETIC, default
# $TMPDIR/analysis_synthetic, made by analysis_scan --make-tree when
# missing). BUILD (default build/release, -DTESS_BENCH=ON); RUNS (default
# 5). Needs root (tmpfs mount), gdu, time and python3 (scripts/deps.sh
# bench).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build/release}
runs=${RUNS:-5}
bin="$build/bin/tessarine"
tool="$build/bench/storageplan/guard_scan"
maker="$build/bench/analysis/analysis_scan"
for t in tessarine guard_scan; do
  case $t in
  tessarine) f=$bin ;;
  *) f=$tool ;;
  esac
  [ -x "$f" ] || cmake --build "$build" --target "$t" >/dev/null
done
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
[ $# -gt 0 ] || set -- /usr synthetic
work=$(mktemp -d "${TMPDIR:-/tmp}/guard_bench.XXXXXX")
cleanup() {
  umount "$work/budget" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
export HOME="$work/home"
mkdir -p "$HOME" "$work/budget"
mount -t tmpfs -o size=1g,mode=0755 tessarine-bench "$work/budget"
mkdir -m 0700 "$work/budget/unguarded"
store="$work/budget/store"
echo "machine: $(nproc) cores; $(uptime)"
"$bin" storage plan --snapshot-store "$store" --json |
  python3 -c 'import json,sys; p=json.load(sys.stdin)["result"]
print("plan: ready=%s maxStoreBytes=%s reserveBytes=%s mode=%s" % (
    p.get("ready"), p.get("maxStoreBytes"), p.get("reserveBytes"), p.get("mode")))'

for tree in "$@"; do
  if [ "$tree" = synthetic ]; then
    tree=${SYNTHETIC:-${TMPDIR:-/tmp}/analysis_synthetic}
    if [ ! -d "$tree" ]; then
      [ -x "$maker" ] || cmake --build "$build" --target analysis_scan >/dev/null
      "$maker" --make-tree "$tree"
    fi
  fi
  want=$(du -s -B1 -x "$tree" | cut -f1)
  got=$("$tool" "$tree" "$store" 2>"$work/checks" | sed -n 's/^allocated=\([0-9]*\).*/\1/p')
  if [ "$got" != "$want" ]; then
    echo "allocated total differs on $tree: scan $got, du $want" >&2
    exit 1
  fi
  echo "tree: $tree (allocated $want bytes; guarded scan: $(cat "$work/checks"))"
  python3 "$here/common/paired.py" --runs "$runs" --label "$tree" \
    --compare exact --unchecked tessarine --unchecked gdu \
    --side guarded "$tool" "$tree" "$store" \
    --side tessarine "$bin" space summary --path "$tree" \
    --snapshot-store "$store" --json --quiet \
    --side gdu gdu -n -p -x "$tree" \
    --side unguarded env TMPDIR="$work/budget/unguarded" "$tool" "$tree"
done
echo "after: $(uptime)"
