#!/bin/sh
# Times plocate's updatedb and the cold index build on the same tree, in
# the same run, and prints the ratio (build / updatedb; target: <= 1).
#
#   bench/coldv2file/compare_updatedb.sh [tree] [build-dir]
#
# tree defaults to /usr; build-dir to build/bench (configured with
# -DCMAKE_BUILD_TYPE=Release -DTESS_BENCH=ON). Needs Debian's plocate
# (apt-get install plocate); it is not a test dependency.
set -eu
tree=${1:-/usr}
build=${2:-build/bench}
bench="$build/bench/coldv2file/coldv2file_bench"
command -v updatedb >/dev/null 2>&1 || {
  echo "updatedb not found: apt-get install plocate" >&2
  exit 2
}
[ -x "$bench" ] || cmake --build "$build" --target coldv2file_bench >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT INT TERM

# Warm the page cache for both tools.
find "$tree" >/dev/null 2>&1 || true

best=""
for i in 1 2 3 4 5; do
  start=$(date +%s%N)
  updatedb -l 0 -U "$tree" -o "$out/plocate.db"
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
done
echo "updatedb -l 0 -U $tree: best of 5: ${best} ms ($(stat -c %s "$out/plocate.db") bytes)"

TESS_COLD_TREE="$tree" "$bench" --benchmark_filter=BM_BuildTree \
  --benchmark_format=csv 2>/dev/null > "$out/cold.csv"
# The real time per build is the 3rd CSV column (ms).
cold=$(awk -F, '/BM_BuildTree/ {print $3}' "$out/cold.csv")
echo "cold index build of $tree: ${cold} ms per build"
grep BM_BuildTree "$out/cold.csv" | head -1
awk -v c="$cold" -v u="$best" 'BEGIN { printf "ratio build/updatedb: %.2f\n", c / u }'
