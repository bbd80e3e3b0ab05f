#!/usr/bin/env bash
# Installs the Debian packages a build (and, with "test", the test suite;
# with "bench", the benchmark scripts' peer tools) needs. Idempotent and
# quiet: dpkg -s first, apt-get update only when something is missing.
# Test servers are installed without starting their system services; the
# tests start their own instances on loopback.
set -euo pipefail

BUILD_PKGS=(
  g++ cmake ninja-build lld ccache pkg-config
  libfmt-dev nlohmann-json3-dev libssl-dev zlib1g-dev libicu-dev
  libleveldb-dev libsnappy-dev libsqlite3-dev libargon2-dev librust-blake3-dev libre2-dev
  libboost-dev libcurl4-openssl-dev libssh-dev libpugixml-dev
)
TEST_PKGS=(
  libgtest-dev libgmock-dev libbenchmark-dev clang-format
  b3sum argon2 openssl python3 python3-cryptography
  openssh-server openssh-client apache2 procps systemd
  e2fsprogs mount util-linux
  docker.io busybox-static
  nodejs chromium fonts-wqy-microhei
)

# Peer tools and helpers of the benchmark scripts (bench/README.md); never
# needed by the tests.
BENCH_PKGS=(
  libbenchmark-dev plocate hyperfine gdu ncdu duc time bc python3 b3sum
  rclone wrk openssl e2fsprogs mount util-linux restic borgbackup eatmydata
)

want=("${BUILD_PKGS[@]}")
if [[ "${1:-}" == "test" ]]; then
  want+=("${TEST_PKGS[@]}")
elif [[ "${1:-}" == "bench" ]]; then
  want+=("${BENCH_PKGS[@]}")
fi

missing=()
# npm comes with some Node.js builds (then Debian's npm package would clash
# with it); Debian's own nodejs needs the separate package.
if [[ "${1:-}" == "test" ]] && ! command -v npm >/dev/null 2>&1; then
  want+=(npm)
fi
for p in "${want[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=()
if [[ $(id -u) != 0 ]]; then SUDO=(sudo); fi
# Keep package scripts from starting sshd/apache2 system services.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$policy" >/dev/null
  "${SUDO[@]}" chmod 755 "$policy"
  made_policy=1
fi
cleanup() { if ((made_policy)); then "${SUDO[@]}" rm -f "$policy"; fi; }
trap cleanup EXIT
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq >/dev/null
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
