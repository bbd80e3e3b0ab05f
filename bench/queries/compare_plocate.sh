#!/bin/sh
# Times substring searches for 2-, 4-, 8- and 16-byte tokens with plocate
# and with the cold index on the same tree, in the same run, and prints the
# ratios (cold / plocate; target for a selective token: <= 1).
#
#   bench/queries/compare_plocate.sh [tree] [build-dir]
#
# tree defaults to /usr (the tokens below are chosen for it); build-dir to
# build/bench (configured with -DCMAKE_BUILD_TYPE=Release -DTESS_BENCH=ON).
# Needs Debian's plocate (apt-get install plocate); it is not a test
# dependency. plocate's figure is a whole process (best of 7); the cold
# index's is the query inside a process that has the index open. plocate
# matches the whole path, the index the name, so the match counts differ.
set -eu
tree=${1:-/usr}
build=${2:-build/bench}
bench="$build/bench/queries/queries_bench"
command -v plocate >/dev/null 2>&1 || {
  echo "plocate not found: apt-get install plocate" >&2
  exit 2
}
[ -x "$bench" ] || cmake --build "$build" --target queries_bench >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT INT TERM

updatedb -l 0 -U "$tree" -o "$out/plocate.db"
TESS_COLD_TREE="$tree" "$bench" --benchmark_filter='^Contains/usr/' \
  --benchmark_format=csv 2>/dev/null > "$out/cold.csv"

for pair in 2:zq 4:zlib 8:readline 16:libreadline.so.8; do
  len=${pair%%:*}
  token=${pair#*:}
  best=""
  for i in 1 2 3 4 5 6 7; do
    start=$(date +%s%N)
    plocate -d "$out/plocate.db" -i "$token" > "$out/hits" || true
    end=$(date +%s%N)
    us=$(( (end - start) / 1000 ))
    if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
  done
  # CSV: name,iterations,real_time,cpu_time,time_unit,...
  cold=$(awk -F, -v n="\"Contains/usr/$len\"" '$1 == n {print $3}' "$out/cold.csv")
  echo "$token ($len bytes): plocate ${best} us ($(wc -l < "$out/hits") paths)," \
    "cold index ${cold} us" |
    awk -v c="$cold" -v p="$best" '{ printf "%s, ratio %.2f\n", $0, c / p }'
done
