#!/bin/sh
# Hashes one file with blake3_bench --file and with b3sum (one thread, no
# mmap, i.e. the same work; then b3sum's defaults), printing MB/s of each and
# checking that the digests agree. Usage: compare_b3sum.sh BENCH_BIN [MiB]
set -eu
bin=${1:?usage: compare_b3sum.sh path/to/blake3_bench [MiB]}
mib=${2:-512}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT INT TERM
f="$dir/data"
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$f"
cat "$f" > /dev/null  # warm the page cache for every contender

ours=$("$bin" --file "$f")
echo "tessarine base::Blake3 (1 thread): ${ours#*  }"

time_b3sum() {
  start=$(date +%s.%N)
  out=$(b3sum --no-names "$@" "$f")
  end=$(date +%s.%N)
  echo "$out" "$(awk -v m="$mib" -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", m * 1.048576 / (b - a) }')"
}
set -- $(time_b3sum --num-threads 1 --no-mmap)
echo "b3sum --num-threads 1 --no-mmap: $2 MB/s"
[ "$1" = "${ours%%  *}" ] || { echo "digest mismatch: $1 vs ${ours%%  *}" >&2; exit 1; }
set -- $(time_b3sum)
echo "b3sum (defaults: threads, mmap): $2 MB/s"
