#!/bin/sh
# Whole-process start-up of the search command tree beside plocate, in the
# same run: `version --json` and `config show --json` (configuration read,
# no planner work beyond what the build links) against `plocate --version`.
# Agents run many short commands, so this start-up is paid on every query.
#
#   bench/cli_startup/compare_startup.sh [binary] [runs]
#
# binary defaults to the search tree's stand-in shell of a release build
# (build/bench/tests/e2e/search_tree_main, configured with
# -DCMAKE_BUILD_TYPE=Release -DTESS_BENCH=ON); pass build/bench/bin/tessarine
# once the program shell dispatches to the tree. Needs Debian's hyperfine and
# plocate (apt-get install hyperfine plocate); neither is a test dependency.
# Prints hyperfine's table: mean, median-free min/max range and run count;
# the JSON export beside it holds every run's time.
set -eu
bin=${1:-build/bench/tests/e2e/search_tree_main}
runs=${2:-200}
for tool in hyperfine plocate; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "$tool not found: apt-get install $tool" >&2
    exit 2
  }
done
[ -x "$bin" ] || cmake --build build/bench --target search_tree_main >/dev/null
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
# Same answer on every run: a fresh HOME with a written configuration.
HOME=$home "$bin" config init --json >/dev/null
HOME=$home "$bin" version --json | grep -q '"status":"succeeded"'
HOME=$home "$bin" config show --json | grep -q '"status":"succeeded"'
HOME=$home hyperfine -N --warmup 20 --runs "$runs" \
  --export-json "$home/startup.json" \
  "$bin version --json" \
  "$bin config show --json" \
  "plocate --version"
# Median and range per command, from the exported runs.
python3 - "$home/startup.json" <<'PY'
import json, statistics, sys
for r in json.load(open(sys.argv[1]))["results"]:
    t = sorted(x * 1e3 for x in r["times"])
    print(f"{r['command']}: median {statistics.median(t):.3f} ms, "
          f"range {t[0]:.3f}-{t[-1]:.3f} ms, {len(t)} runs")
PY
