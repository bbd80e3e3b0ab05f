#!/bin/sh
# The first page of a selective contains search through the search service
# over one library, beside plocate's whole process on the same tree, in the
# same run; prints the ratio (service / plocate; target <= 1). The query
# command's own whole-process ratio belongs to that command's benchmark.
#
#   bench/multilib/compare_plocate.sh [tree] [build-dir]
#
# tree defaults to /usr; build-dir to build/bench (configured with
# -DCMAKE_BUILD_TYPE=Release -DTESS_BENCH=ON). Needs Debian's plocate; it is
# not a test dependency. plocate: best and median of 7 runs.
set -eu
tree=${1:-/usr}
build=${2:-build/bench}
bench="$build/bench/multilib/service_bench"
command -v plocate >/dev/null 2>&1 || {
  echo "plocate not found: apt-get install plocate" >&2
  exit 2
}
[ -x "$bench" ] || cmake --build "$build" --target service_bench >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT INT TERM

updatedb -l 0 -U "$tree" -o "$out/plocate.db"
TESS_COLD_TREE="$tree" "$bench" \
  --benchmark_filter='^Search/usr/1/contains/100$' \
  --benchmark_format=csv 2>/dev/null > "$out/svc.csv"
token=readline
: > "$out/times"
for i in 1 2 3 4 5 6 7; do
  start=$(date +%s%N)
  plocate -d "$out/plocate.db" -i "$token" > "$out/hits" || true
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 )) >> "$out/times"
done
best=$(sort -n "$out/times" | head -1)
median=$(sort -n "$out/times" | sed -n 4p)
svc=$(awk -F, '$1 == "\"Search/usr/1/contains/100\"" {print $3}' "$out/svc.csv")
echo "$token: plocate best ${best} us, median ${median} us (7 runs," \
  "$(wc -l < "$out/hits") paths); service first page ${svc} us" |
  awk -v c="$svc" -v p="$median" '{ printf "%s; ratio to median %.2f\n", $0, c / p }'
