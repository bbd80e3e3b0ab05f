#!/usr/bin/env bash
# Builds the libFuzzer binaries with clang 16 (which can compile libstdc++'s
# std::expected) and runs each for a while on its seed corpus:
#   scripts/fuzz.sh [seconds-per-target]
# Never part of the test command; the seed corpora run there as regression
# tests through the ordinary build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
secs="${1:-60}"
for p in clang-16 libfuzzer-16-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p" >/dev/null; }
done
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
build="$root/build/fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTESS_FUZZ=ON -DTESS_SANITIZE=ON >/dev/null
list="$build/fuzz_targets.txt"
ninja -C "$build" $(cut -d' ' -f1 "$list")
# Inputs that crash a target are kept here for the regression corpus.
crashes="$build/crashes"
mkdir -p "$crashes"
status=0
while read -r t bin corpus; do
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/
  echo "== $t"
  "$bin" -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix="$crashes/$t-" "$work" 2>&1 | tail -3 || status=1
  rm -rf "$work"
done < "$list"
if ((status)); then echo "crashing inputs: $crashes" >&2; fi
exit $status
