#!/bin/sh
# The local store's 4 MiB puts beside their floor, in one process on the
# same disk: BM_FloorWriteFsync4MiB writes and fsyncs new files of the same
# size (nothing else), BM_Put4MiB and BM_PutTrusted4MiB are the store's puts
# (hash, fsync, hard-link publish, directory sync). A dd per object would
# measure process start-up, not the disk.
# Usage: bench/blobstore/compare_dd.sh BUILD_DIR [threads-filter]
set -eu
build=${1:?build directory (cmake -DTESS_BENCH=ON, Release)}
filter=${2:-threads:1}
BENCH_DIR=${BENCH_DIR:-${TMPDIR:-/tmp}} "$build/bench/blobstore/blobstore_put_bench" \
  --benchmark_filter="/$filter\$" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
