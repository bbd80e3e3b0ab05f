#!/bin/sh
# Runs the crypto benchmarks beside the well-known tools on this machine:
# DARE seal/open against `openssl speed -evp chacha20-poly1305` (16 KiB
# blocks), BLAKE3 against `b3sum` over a 512 MiB file in the page cache.
# Usage: bench/crypto/compare.sh [build dir]   (default build/bench)
set -eu
build=${1:-build/bench}
bin="$build/bench/crypto/crypto_bench"
[ -x "$bin" ] || { echo "build first: cmake --build $build --target crypto_bench" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

"$bin" --benchmark_format=json --benchmark_out="$tmp/bench.json" \
  --benchmark_out_format=json >/dev/null

openssl speed -evp chacha20-poly1305 -bytes 16384 -seconds 3 2>/dev/null |
  awk '/^chacha20-poly1305|^ChaCha20-Poly1305/ {print $NF}' | tr -d k >"$tmp/openssl"

head -c 536870912 /dev/urandom >"$tmp/data"
cat "$tmp/data" >/dev/null
b3start=$(date +%s.%N)
b3sum --num-threads 1 "$tmp/data" >/dev/null
b3end=$(date +%s.%N)

python3 - "$tmp" "$b3start" "$b3end" <<'PY'
import json, sys
tmp, b3s, b3e = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
runs = {b['name']: b for b in json.load(open(tmp + '/bench.json'))['benchmarks']}
mbs = lambda n: runs[n]['bytes_per_second'] / 1e6
openssl = float(open(tmp + '/openssl').read().strip() or 0) * 1000 / 1e6
b3sum = 536870912 / (b3e - b3s) / 1e6
print('chunker MB/s (per core):')
for a in ('524288', '1048576', '4194304'):
    print('  avg %7s: %8.0f (buffer 2x max)  %8.0f (buffer 8x max)'
          % (a, mbs('BM_Chunker/%s/2' % a), mbs('BM_Chunker/%s/8' % a)))
print('openssl chacha20-poly1305 (16 KiB): %8.0f MB/s' % openssl)
for op in ('BM_DareSeal/4194304', 'BM_DareOpen/4194304/0', 'BM_DareOpen/4194304/1'):
    r = mbs(op)
    print('%-24s %8.0f MB/s  openssl/ours = %.2f' % (op, r, openssl / r if r else 0))
print('%-22s %8.0f MB/s' % ('BM_EncryptDataChunk', mbs('BM_EncryptDataChunk/4194304')))
r = mbs('BM_Blake3/134217728')
print('BLAKE3 %8.0f MB/s, b3sum (1 thread, incl. file read) %8.0f MB/s, b3sum/ours = %.2f'
      % (r, b3sum, b3sum / r))
print('Argon2id unlock: %.0f ms' % runs['BM_Argon2idUnlock/real_time']['real_time'])
PY
