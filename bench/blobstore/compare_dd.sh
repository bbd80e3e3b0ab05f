#!/bin/sh
# The local store's 4 MiB puts beside their floor, in one process on the
# same disk: BM_FloorWriteFsync4MiB writes and fsyncs new files of the same
# size (nothing else), BM_Put4MiB and BM_PutTrusted4MiB are the store's puts
# (hash, fsync, hard-link publish, directory sync), BM_FloorDurablePublish4MiB
# the same file-system steps without the store's own work. Repetitions are
# interleaved at random, so a drift of the disk falls on every side alike. A
# dd per object would measure process start-up, not the disk.
# Usage: bench/blobstore/compare_dd.sh BUILD_DIR [threads-filter]
set -eu
build=${1:?build directory (cmake -DTESS_BENCH=ON, Release)}
filter=${2:-threads:1}
BENCH_DIR=${BENCH_DIR:-${TMPDIR:-/tmp}} "$build/bench/blobstore/blobstore_put_bench" \
  --benchmark_filter="/$filter\$" --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true
