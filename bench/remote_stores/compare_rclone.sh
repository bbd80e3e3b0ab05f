#!/bin/sh
# Our SFTP and WebDAV stores beside rclone, in one run: builds the benchmark
# (release), starts sshd and Apache on 127.0.0.1 through the test peers, puts
# and gets the same 4 MiB objects, stores and lists the same 10,000 small
# objects with both, stops the servers and prints a table of times and
# ratios. Needs root (the peers add a login user), openssh-server, apache2
# and rclone (Debian packages).
#   bench/remote_stores/compare_rclone.sh [--objects=8] [--list_objects=10000] [--rounds=3]
#       [--only=sftp|webdav]
set -eu
if ! command -v rclone >/dev/null 2>&1; then
  echo "rclone is not installed (apt-get install rclone)" >&2
  exit 2
fi
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$src/build/bench-remote}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESS_BENCH=ON >/dev/null
cmake --build "$build" --target remote_stores_bench -j4 >/dev/null
exec "$build/bench/remote_stores/remote_stores_bench" --compare_rclone "$@"
