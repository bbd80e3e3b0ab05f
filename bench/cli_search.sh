#!/bin/sh
# The search commands as a user runs them, whole process against whole
# process, beside the well-known tools on the same tree in the same run:
#
#   index build --path T (fresh store each run)  vs  updatedb -l 0 -U T -o DB
#   query TOK --mode contains --json (one page)  vs  plocate -d DB -b -i -l 100 TOK
#   query TOK --mode contains --all --print0     vs  plocate -d DB -b -i -0 TOK
#   analyze --path T                             vs  gdu -n -p T
#
# for tokens of 2, 4, 8 and 16 bytes, and the items per second of
# `query TOK --all --jsonl`. Before anything is timed the outputs are
# compared: every token's full result must name the same paths on both
# sides (plocate's symbolic links left out, which an index never holds), or
# the benchmark fails. Paired alternating runs, median and range of wall
# time and peak RSS, warm cache and (where the kernel lets us drop the page
# cache) cold cache; bytes on disk of the store and the database.
#
#   bench/cli_search.sh [tree ...]
#
# Trees default to /usr and "synthetic" (the one-million-entry tree that
# bench/diskscan's tool makes under $TMPDIR). BUILD (default build/bench,
# configured -DCMAKE_BUILD_TYPE=Release -DTESS_BENCH=ON) holds the binaries;
# RUNS (default 5) sets the run count; COLD=0 leaves out the cold cache.
# Needs Debian's plocate, gdu and time packages (benchmark-only).
set -eu
build=${BUILD:-build/bench}
runs=${RUNS:-5}
bin="$build/bin/tessarine"
tool="$build/bench/diskscan/disk_scan_tool"
for t in updatedb plocate gdu /usr/bin/time; do
  command -v "$t" >/dev/null 2>&1 || {
    echo "$t not found: apt-get install plocate gdu time" >&2
    exit 2
  }
done
[ -x "$bin" ] || cmake --build "$build" --target tessarine >/dev/null
[ $# -gt 0 ] || set -- /usr synthetic
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
export HOME="$work/home"
mkdir -p "$HOME"

# COLD=0 skips the cold-cache runs (dropping the page cache slows every
# other process on the machine).
cold_ok=0
if [ "${COLD:-1}" = 1 ] && sync && echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; then
  cold_ok=1
fi
drop() { [ "$cold_ok" = 1 ] && sync && echo 3 >/proc/sys/vm/drop_caches; }

run() {  # name cache command...: appends "ms kib" to $work/<name>
  name=$1 cache=$2
  shift 2
  [ "$cache" = cold ] && drop
  /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>&1 || {
    echo "failed: $*" >&2
    exit 1
  }
  awk '{ printf "%d %d\n", $1 * 1000, $2 }' "$work/t" >>"$work/$name"
}
median() {  # name column: "median low high"
  sort -n -k"$2" "$work/$1" | awk -v c="$2" '{ v[NR] = $c }
    END { printf "%d %d %d", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
report() {  # ours theirs label
  set -- "$1" "$2" "$3" "$(median "$1" 1)" "$(median "$2" 1)" \
    "$(median "$1" 2)" "$(median "$2" 2)"
  echo "$4 $5 $6 $7" | awk -v label="$3" '{
    printf "  %-34s tessarine %6d ms [%d..%d] %6.1f MiB | peer %6d ms [%d..%d] %6.1f MiB | ratio %.2f\n",
      label, $1, $2, $3, $7 / 1024, $4, $5, $6, $10 / 1024, $1 / ($4 ? $4 : 1) }'
  rm -f "$work/$1" "$work/$2"
}

for tree in "$@"; do
  if [ "$tree" = synthetic ]; then
    [ -x "$tool" ] || cmake --build "$build" --target disk_scan_tool >/dev/null
    tree="$work/synthetic"
    [ -d "$tree" ] || "$tool" make-tree "$tree" >/dev/null
  fi
  store="$work/store"
  db="$work/plocate.db"
  rm -rf "$store" "$db"
  "$bin" index build --path "$tree" --index-store "$store" --quiet >/dev/null
  updatedb -l 0 -U "$tree" -o "$db"
  entries=$(find "$tree" -xdev | wc -l)

  # Tokens: prefixes of one long plain lower-case name of the tree.
  find "$tree" -xdev -type f -printf '%f\n' | grep -E '^[a-z0-9_.-]{16,}$' |
    sort >"$work/names" || true
  name=$(sed -n 1000p "$work/names")
  [ -n "$name" ] || name=$(tail -n 1 "$work/names")
  [ -n "$name" ] || { echo "no plain name of 16 bytes in $tree" >&2; exit 1; }
  toks="$(echo "$name" | cut -c1-2) $(echo "$name" | cut -c1-4) $(echo "$name" | cut -c1-8) $(echo "$name" | cut -c1-16)"

  # Same answers before any timing.
  for tok in $toks; do
    "$bin" query "$tok" --mode contains --path "$tree" --index-store "$store" \
      --all --print0 | tr '\0' '\n' | sort >"$work/ours"
    plocate -d "$db" -b -i -0 "$tok" | tr '\0' '\n' |
      while IFS= read -r p; do [ -L "$p" ] || [ "$p" = "$tree" ] || echo "$p"; done |
      sort >"$work/theirs"
    if ! cmp -s "$work/ours" "$work/theirs"; then
      echo "outputs differ for $tok: $(wc -l <"$work/ours") vs $(wc -l <"$work/theirs") paths" >&2
      diff "$work/ours" "$work/theirs" | head -5 >&2
      exit 1
    fi
  done
  echo "tree: $tree ($entries entries), $runs paired runs; tokens: $toks"
  echo "  bytes on disk: store $(du -sb "$store" | cut -f1), plocate db $(du -sb "$db" | cut -f1)"

  for cache in warm cold; do
    if [ "$cache" = cold ] && [ "$cold_ok" = 0 ]; then
      echo "  cold cache: not measured (COLD=0, or the page cache cannot be dropped)"
      continue
    fi
    echo " $cache cache:"
    i=0
    while [ "$i" -lt "$runs" ]; do
      i=$((i + 1))
      rm -rf "$work/s2" "$work/d2"
      run build "$cache" "$bin" index build --path "$tree" --index-store "$work/s2" --quiet
      run updatedb "$cache" updatedb -l 0 -U "$tree" -o "$work/d2"
    done
    report build updatedb "index build / updatedb"
    for tok in $toks; do
      i=0
      while [ "$i" -lt "$runs" ]; do
        i=$((i + 1))
        run q "$cache" "$bin" query "$tok" --mode contains --path "$tree" --index-store "$store" --json
        run p "$cache" plocate -d "$db" -b -i -l 100 "$tok"
        run qa "$cache" "$bin" query "$tok" --mode contains --path "$tree" --index-store "$store" --all --print0
        run pa "$cache" plocate -d "$db" -b -i -0 "$tok"
      done
      report q p "query $tok --json / plocate -l 100"
      report qa pa "query $tok --all / plocate"
    done
    i=0
    while [ "$i" -lt "$runs" ]; do
      i=$((i + 1))
      run analyze "$cache" "$bin" analyze --path "$tree" --quiet --json
      run gdu "$cache" gdu -n -p "$tree"
    done
    report analyze gdu "analyze / gdu -n -p"
  done

  tok=$(echo "$toks" | cut -d' ' -f1)
  start=$(date +%s%N)
  n=$("$bin" query "$tok" --mode contains --path "$tree" --index-store "$store" --all --jsonl | wc -l)
  end=$(date +%s%N)
  awk -v n="$n" -v ns="$((end - start))" 'BEGIN {
    printf "  query %s --all --jsonl: %d lines, %.0f items/s\n", "'"$tok"'", n, (n - 1) / (ns / 1e9) }'
done
