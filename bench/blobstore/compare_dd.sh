#!/bin/sh
# The floor for the local store's puts: dd writing the same number of 4 MiB
# files with a file sync each, on the same disk, then the benchmark itself.
# Usage: bench/blobstore/compare_dd.sh BUILD_DIR [COUNT]
set -eu
build=${1:?build directory (cmake -DTESS_BENCH=ON, Release)}
count=${2:-256}
dir=${BENCH_DIR:-${TMPDIR:-/tmp}}/blobstore-dd-$$
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
head -c $((4 << 20)) /dev/urandom > "$dir/src"
start=$(date +%s.%N)
i=0
while [ $i -lt "$count" ]; do
  dd if="$dir/src" of="$dir/obj$i" bs=4M conv=fsync status=none
  i=$((i + 1))
done
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v n="$count" 'BEGIN {
  t = e - s; printf "dd floor: %d objects of 4 MiB in %.2fs: %.1f objects/s, %.1f MB/s\n", n, t, n / t, n * 4.194304 / t }'
BENCH_DIR=${BENCH_DIR:-${TMPDIR:-/tmp}} "$build/bench/blobstore/blobstore_put_bench"
