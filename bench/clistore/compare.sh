#!/bin/sh
# The index store beside the well-known tools, on the same input in the
# same run:
#   - a store Build of TREE (with and without a 4096-rule ignore file)
#     beside `updatedb -l 0 -U TREE` (target: build <= 1.5 x updatedb);
#   - ignore decisions at 4096 rules beside `git check-ignore --no-index
#     --stdin` over the same paths;
#   - a query view's open, first page and close beside `plocate -d DB -i
#     TOKEN` (target: <= 1 x plocate).
#
#   bench/clistore/compare.sh [tree] [build-dir] [token]
#
# The store runs in process (Google Benchmark); the tools run as processes.
# Needs plocate and git (Debian packages; not test dependencies).
set -eu
tree=${1:-/usr}
build=${2:-build/bench}
token=${3:-lib}
bench="$build/bench/clistore/clistore_bench"
for tool in updatedb plocate git; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "$tool not found (apt-get install plocate git)" >&2
    exit 2
  }
done
[ -x "$bench" ] || cmake --build "$build" --target clistore_bench >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT INT TERM
find "$tree" >/dev/null 2>&1 || true  # warm cache for both sides

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)] " (range " a[1] "-" a[NR] ", n=" NR ")"}'; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

: > "$out/updatedb.ms"
for i in 1 2 3 4 5; do
  s=$(now_ms); updatedb -l 0 -U "$tree" -o "$out/plocate.db"; e=$(now_ms)
  echo $((e - s)) >> "$out/updatedb.ms"
done
echo "updatedb -l 0 -U $tree: median $(median < "$out/updatedb.ms") ms"

# Console output: the benchmarks carry different counters, which the CSV
# reporter refuses.
TESS_STORE_TREE="$tree" TESS_STORE_TOKEN="$token" "$bench" \
  --benchmark_color=false 2>/dev/null > "$out/store.txt"
grep '^BM_' "$out/store.txt" || true
u=$(median < "$out/updatedb.ms" | cut -d' ' -f1)
for arg in 0 1; do
  b=$(awk -v n="BM_StoreBuild/$arg/iterations:3/real_time" '$1==n {print $2}' "$out/store.txt")
  [ -n "$b" ] && awk -v b="$b" -v u="$u" -v a="$arg" \
    'BEGIN { printf "ratio build(rules=%s)/updatedb: %.2f\n", a ? 4096 : 0, b / u }'
done

# Ignore decisions: the benchmark's rules and paths, through git.
mkdir -p "$out/repo" && git -C "$out/repo" init -q
awk 'BEGIN { for (i = 0; i < 4096; i++) {
  m = i % 4
  if (m == 0) print "*.zz" i; else if (m == 1) print "/nowhere" i "/cache";
  else if (m == 2) print "build-" i "/"; else print "**/tmp" i "/*.o" } }' \
  > "$out/repo/.gitignore"
awk 'BEGIN { for (r = 0; r < 100; r++) for (i = 0; i < 1000; i++)
  print "src/module" (i % 37) "/file" i ".c" }' > "$out/paths"
s=$(now_ms)
(cd "$out/repo" && git check-ignore --no-index --stdin -n -v < "$out/paths" >/dev/null) || true
e=$(now_ms)
awk -v ms=$((e - s)) 'BEGIN { printf "git check-ignore: %.0f decisions/s\n", 100000 / (ms / 1000) }'

: > "$out/plocate.ms"
for i in 1 2 3 4 5 6 7 8 9; do
  s=$(date +%s%N); plocate -d "$out/plocate.db" -i -l 100 "$token" >/dev/null; e=$(date +%s%N)
  echo $(( (e - s) / 1000 )) >> "$out/plocate.ms"
done
echo "plocate -d db -i -l 100 $token: median $(median < "$out/plocate.ms") us"
