#!/bin/sh
# Whole-process start-up beside plocate, in the same run, through the
# paired alternating runner (bench/common/paired.py):
#
#   tessarine version                   vs  plocate --version
#       (start-up alone; the texts differ by nature and are not compared)
#   tessarine query TOK --mode contains --all --print0 on a small tree
#                                       vs  plocate -d DB -i -b -0 TOK
#       (the same paths, checked: a query that touches little, so start-up
#       dominates)
#
# Agents run many short commands, so this start-up is paid on every query.
#
#   bench/cli_startup/compare_startup.sh [runs]
#
# BUILD (default build/release, configured -DCMAKE_BUILD_TYPE=Release
# -DTESS_BENCH=ON) holds the binary; BIN overrides it (to compare two
# builds); BEFORE names a second binary (an older build) timed as a third
# side in the same rounds, for before/after figures of one change. Needs
# plocate and python3 (scripts/deps.sh bench).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build/release}
runs=${1:-200}
bin=${BIN:-$build/bin/tessarine}
paired="python3 $here/common/paired.py"
command -v plocate >/dev/null 2>&1 || {
  echo "plocate not found: scripts/deps.sh bench" >&2
  exit 2
}
[ -x "$bin" ] || cmake --build "$build" --target tessarine >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
. "$here/cli_startup/small_tree.sh"
small_tree "$bin" "$work"
updatedb -l 0 -U "$work/tree" -o "$work/db"
echo "machine: $(nproc) cores; $(uptime)"
# $work comes from mktemp and holds no blank, so the argument lists below
# are split on blanks on purpose.
query="query report --mode contains --path $work/tree --index-store $work/store --all --print0"
v_before="" q_before=""
if [ -n "${BEFORE:-}" ]; then
  v_before="--side before $BEFORE version"
  q_before="--side before $BEFORE $query"
fi
# shellcheck disable=SC2086
$paired --runs "$runs" --warmup 20 --compare none \
  --label "start-up (version)" $v_before \
  --side tessarine "$bin" version \
  --side plocate plocate --version
# shellcheck disable=SC2086
$paired --runs "$runs" --warmup 20 --compare nul --root "$work/tree" \
  --label "small query (report)" $q_before \
  --side tessarine "$bin" $query \
  --side plocate plocate -d "$work/db" -i -b -0 report
