#!/bin/sh
# Loads the whole `tessarine serve` process on loopback with wrk: 100 idle
# keep-alive connections held open while wrk's busy keep-alive connections
# (64, then 256) request /api/capabilities (guard and token check included)
# and a static asset. Prints wrk's requests per second, latency percentiles
# and socket errors (a connection that waited past wrk's 2 s timeout counts
# as one), and checks that every idle connection still answers afterwards
# (a starved or dropped connection fails the run). Then httpserve_load runs
# the same loads against the same process with a thread per connection and
# prints the fewest answers any busy connection got (0: a starved one).
#
#   bench/httpserve/wrk.sh [build-dir] [seconds]
#
# build-dir defaults to build/release (Release, -DTESS_BENCH=ON); seconds
# per run default to 10. PAGE sets the asset path (default /app.js, served
# by the static file server). BIN runs another tessarine binary (an older
# build, for a before/after pair) against the same load. NO_LOAD=1 skips
# the httpserve_load pass.
#
# Pinning: wrk and the server share the machine, so on 4 or more cores wrk
# runs with WRK_THREADS (2) threads on the last two cores and the server on
# the others (taskset); WRK_CPUS and SERVER_CPUS override, and PIN=0 turns
# pinning off. Each wrk line gives requests per second, p50, p99, p99.9 and
# the maximum latency, and socket errors. Needs Debian's wrk and python3
# (benchmark-only). Goal: p99 under 50 ms, no connection starved.
set -eu
build=${1:-build/release}
secs=${2:-10}
page=${PAGE:-/app.js}
bin=${BIN:-"$build/bin/tessarine"}
cores=$(nproc)
wrk_threads=${WRK_THREADS:-2}
wrk_pin=""
server_pin=""
if [ "${PIN:-1}" != 0 ] && [ "$cores" -ge 4 ]; then
  wrk_cpus=${WRK_CPUS:-$((cores - 2))-$((cores - 1))}
  server_cpus=${SERVER_CPUS:-0-$((cores - 3))}
  wrk_pin="taskset -c $wrk_cpus"
  server_pin="taskset -c $server_cpus"
fi
command -v wrk >/dev/null 2>&1 || {
  echo "wrk not found: apt-get install wrk" >&2
  exit 2
}
[ -x "$bin" ] || cmake --build "$build" --target tessarine >/dev/null
# 356 client and as many server sockets are open at once.
ulimit -n 4096
work=$(mktemp -d)
pid=""
idle=""
cleanup() {
  [ -n "$idle" ] && kill "$idle" 2>/dev/null || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/data"
token=bench-token-0123456789abcdefghij
printf '%s\n' "$token" >"$work/token"
chmod 600 "$work/token"
mkfifo "$work/out"
HOME="$work" $server_pin "$bin" serve --json --token-file "$work/token" \
  --config "$work/config.json" --index-store "$work/idx" \
  --snapshot-store "$work/snap" --path "$work/data" \
  --docker-socket "$work/no-docker.sock" >"$work/out" 2>"$work/err" &
pid=$!
exec 3<"$work/out"
read -r ready <&3
addr=$(printf '%s' "$ready" | sed -n 's/.*"listen":"\([^"]*\)".*/\1/p')
[ -n "$addr" ] || {
  echo "serve did not start: $ready" >&2
  cat "$work/err" >&2
  exit 1
}
host=${addr%:*}
port=${addr##*:}
echo "machine: $cores cores; $(uptime)"
echo "server: ${server_pin:-unpinned}; wrk -t $wrk_threads: ${wrk_pin:-unpinned}"

# wrk's own summary lacks p99.9; this prints one line per run.
cat >"$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format(
    "rps=%.0f p50=%.2fms p99=%.2fms p99.9=%.2fms max=%.2fms " ..
    "socket-errors=%d non-2xx=%d\n",
    summary.requests / secs, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency:percentile(99.9) / 1000,
    latency.max / 1000, e.connect + e.read + e.write + e.timeout, e.status))
end
LUA

# 100 idle keep-alive connections: each answers one request, then waits;
# at the end each must answer again.
cat >"$work/idle.py" <<'PY'
import socket, sys, time
host, port, token, done, ready = (sys.argv[1], int(sys.argv[2]), sys.argv[3],
                                  sys.argv[4], sys.argv[5])
req = ("GET /api/capabilities HTTP/1.1\r\nHost: %s:%d\r\n"
       "Authorization: Bearer %s\r\n\r\n" % (host, port, token)).encode()
def ask(s):
    s.sendall(req)
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            return False
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    n = int([l.split(b":")[1] for l in head.split(b"\r\n")
             if l.lower().startswith(b"content-length")][0])
    while len(body) < n:
        body += s.recv(65536)
    return head.startswith(b"HTTP/1.1 200")
conns = []
for _ in range(100):
    s = socket.create_connection((host, port))
    assert ask(s)
    conns.append(s)
print("idle: 100 connections open", flush=True)
import os
open(ready, "w").close()
while not os.path.exists(done):
    time.sleep(0.2)
ok = sum(1 for s in conns if ask(s))
print("idle: %d of 100 still answered" % ok, flush=True)
sys.exit(0 if ok == 100 else 1)
PY
python3 "$work/idle.py" "$host" "$port" "$token" "$work/done" "$work/ready" &
idle=$!
while [ ! -e "$work/ready" ]; do
  kill -0 "$idle" 2>/dev/null || {
    echo "idle connections failed" >&2
    exit 1
  }
  sleep 0.1
done
# CPU time and time spent runnable but waiting for a core, summed over a
# process's threads (ns): on a shared machine the second one is what the
# other processes cost the run's latency.
sched() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null |
    awk '{r += $1; w += $2} END {printf "%.0f %.0f", r, w}'
}
for c in 64 256; do
  for path in /api/capabilities "$page"; do
    echo "== $c busy connections, GET $path"
    set -- $(sched "$pid")
    s_run=$1 s_wait=$2
    $wrk_pin wrk -t "$wrk_threads" -c "$c" -d "${secs}s" \
      -s "$work/report.lua" -H "Authorization: Bearer $token" \
      "http://$addr$path" >"$work/wrk.out" &
    w=$!
    w_stat="0 0"
    while kill -0 "$w" 2>/dev/null; do
      # wrk's threads end before it does: keep the largest reading.
      now=$(sched "$w")
      [ -n "$now" ] && [ "${now%% *}" -gt "${w_stat%% *}" ] && w_stat=$now
      sleep 0.2
    done
    wait "$w" || true
    grep -E '^rps=' "$work/wrk.out" || cat "$work/wrk.out"
    set -- $(sched "$pid") $w_stat
    awk -v r="$(($1 - s_run))" -v q="$(($2 - s_wait))" -v wr="$3" -v wq="$4" \
      -v d="$secs" 'BEGIN {printf "  server: cpu %.1f s, waited for a core " \
      "%.2f s; wrk: cpu %.1f s of %d s on %d threads, waited %.2f s\n",
      r / 1e9, q / 1e9, wr / 1e9, d, '"$wrk_threads"', wq / 1e9}'
  done
done
touch "$work/done"
status=0
wait "$idle" || status=1
idle=""
if [ "${NO_LOAD:-0}" != 1 ]; then
  load="$build/bench/httpserve/httpserve_load"
  [ -x "$load" ] || cmake --build "$build" --target httpserve_load >/dev/null
  echo "== httpserve_load: thread per connection"
  TOKEN=$token $wrk_pin "$load" "$secs" "$port" "$page" || status=1
fi
echo "after: $(uptime)"
exit $status
