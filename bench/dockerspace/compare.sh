#!/bin/sh
# Times Docker space analysis as whole processes (`tessarine docker
# analyze`) against a scripted Engine on a unix socket (engine.py), paired
# and alternating through common/paired.py:
#
#   scan      analyze of one directory (--directory) into a fresh Docker
#             store, beside `gdu -n -p -x` and `du -s -B1` of the same tree;
#             the analysis's total must equal du's and gdu's before timing
#             and, with BASE, the view both binaries publish must be equal;
#   compose   analyze of all K containers with the shared mount (--mount)
#             when the directory's snapshot is already published (the
#             composites, member views and catalogue removed before each
#             run, so every run composes and publishes them, and the
#             directory generations the refresh runs replaced, so that no
#             round walks a larger store than the first; clean.py), beside the
#             same analyze with --mode refresh, which scans the directory
#             again first; K = 2 and 20. Before timing, one untimed run
#             of each side reports how many Engine requests it made; with
#             BASE, the views both binaries publish must be equal, view by
#             view (views.py: tree buckets, bindings' comparisons, root
#             nodes), or the script fails. This times a whole publication
#             (the plan's view, each container's two member views and the
#             derived views), which the refresh side repeats after its scan:
#             the ratio of the two can never fall far below 1.
#   one       one composite build over the published directory snapshot
#             shared by 2 and 20 containers beside a fresh scan of the same
#             data, the composite's total checked equal to the scan's
#             (dockerspace_bench of the build directory, in process: no
#             command builds exactly one composite), with the ratio.
#
#   bench/dockerspace/compare.sh [files] [build-dir]
#
# files (default 200000) in directories of 100, two levels (or TREE, an
# existing tree, see below); build-dir
# defaults to build/release (Release, -DTESS_BENCH=ON); BIN overrides the
# binary. RUNS (default 5); WARMUP (default 1) warm-up rounds of the
# compose part (0 lets a loaded machine time one K=20 round per hold).
# BASE=path/to/another/tessarine adds that binary as a side (before/after).
# PARTS="scan compose one" (the default) chooses the parts; KS="2 20" (the
# default) the container counts of the compose part, so a loaded machine
# can time one count per hold of a shared lock.
# Warm cache only: a remounted loop copy gets a new device number, which
# changes the directory's identity and so the plan signature the fixed
# command line carries. Needs gdu, python3 and time.
set -eu
files=${1:-200000}
build=${2:-build/release}
runs=${RUNS:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${BIN:-$(cd "$build" && pwd)/bin/tessarine}
paired="python3 $here/common/paired.py"
for t in gdu du python3 /usr/bin/time; do
  command -v "$t" >/dev/null 2>&1 || {
    echo "$t not found: scripts/deps.sh bench" >&2
    exit 2
  }
done
work=$(mktemp -d /tmp/dockerspace-compare-XXXXXX)
engine_pid=
cleanup() {
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# TREE=dir times an existing tree (such as the shared 1M-entry fixture)
# instead of writing a synthetic one, which at a million files takes
# minutes and gigabytes; it is only read.
tree=${TREE:-$work/tree}
[ -n "${TREE:-}" ] || python3 - "$tree" "$files" <<'EOF'
import os, sys
tree, files = sys.argv[1], int(sys.argv[2])
data = b"x" * 3000
for i in range(files):
    d = "%s/d%d/e%d" % (tree, i // 10000, (i // 100) % 100)
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    with open("%s/f%d" % (d, i), "wb") as f:
        f.write(data[: i % 3000])
EOF

sock=$work/engine.sock
cap=$work/cap
start_engine() {  # containers
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null || true
  rm -f "$sock"
  python3 "$here/dockerspace/engine.py" "$sock" "$tree" "$1" &
  engine_pid=$!
  i=0
  while [ ! -S "$sock" ] && [ "$i" -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
}
tess() {
  "$bin" docker "$@" --docker-socket "$sock" --snapshot-store "$cap" --json
}
field() {  # python expression over the JSON document `d`
  python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"
}

engine_requests() {  # the Engine's count of answered Docker requests
  python3 - "$sock" <<'EOF2'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"GET /_requests HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
data = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    data += b
print(json.loads(data.split(b"\r\n\r\n", 1)[1])["count"])
EOF2
}
requests_of() {  # name command...: one untimed run, its Engine requests
  name=$1
  shift
  sh -c "$views"
  n0=$(engine_requests)
  "$@" >/dev/null
  echo "$name: $(($(engine_requests) - n0)) Engine requests per analyze"
}

directory_id() {  # path: the plan's candidate directory of that path
  tess plan | field \
    "[c['id'] for c in d['result']['execution']['plan']['candidates'] if c['path']=='$1'][0]"
}

start_engine 2
dir_id=$(directory_id "$tree")
sig=$(tess plan --directory "$dir_id" | field \
  "d['result']['execution']['plan']['signature']")
scan_args="docker analyze --docker-socket $sock --snapshot-store $cap \
--directory $dir_id --expected-signature $sig --expected-generation 0 \
--mode refresh --json"
fresh="rm -rf $cap-docker"

# The outputs: the analysis's total against du's and gdu's, before timing.
du -s -B1 "$tree" >/dev/null
$fresh
"$bin" $scan_args >/dev/null
got=$(tess space summary --directory "$dir_id" | field \
  "d['result']['data']['attributedBytes']")
want=$(du -s -B1 "$tree" | cut -f1)
gdu_total=$(gdu -n -p -x -s --no-prefix "$tree" | awk '{print $1}')
echo "tree: ${TREE:-$files files}; analysis total $got, du -s -B1 $want, gdu $gdu_total"
# gdu counts directories its own way: on a tree of our own making it agrees.
if [ "$got" != "$want" ] || { [ -z "${TREE:-}" ] && [ "$got" != "$gdu_total" ]; }; then
  echo "outputs differ" >&2
  exit 1
fi
if [ -n "${BASE:-}" ]; then
  # The directory's composite view, as each binary publishes it.
  python3 "$here/dockerspace/views.py" "$cap-docker" "$work/views-scan.json"
  $fresh
  $BASE $scan_args >/dev/null
  python3 "$here/dockerspace/views.py" "$cap-docker" --compare \
    "$work/views-scan.json" || {
    echo "published views differ" >&2
    exit 1
  }
fi

scan_sides() {  # tree directory-id signature: the three sides
  args="docker analyze --docker-socket $sock --snapshot-store $cap \
--directory $2 --expected-signature $3 --expected-generation 0 \
--mode refresh --json"
  echo "--side scan $bin $args"
  [ -z "${BASE:-}" ] || echo "--side base-scan $BASE $args"
  echo "--side gdu gdu -n -p -x $1 --side du du -s -B1 $1"
}
parts=${PARTS:-scan compose one}
case " $parts " in *" scan "*)
echo "== directory scan (whole process), warm cache"
# shellcheck disable=SC2046
$paired --runs "$runs" --compare none --before "$fresh" \
  $(scan_sides "$tree" "$dir_id" "$sig")

;;
esac

case " $parts " in *" one "*)
echo "== one composite build beside a fresh scan of the same data (in process), warm cache; load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$(cd "$build" && pwd)/bench/dockerspace/dockerspace_bench" "$files" "$runs" scan
;;
esac

case " $parts " in *" compose "*) ;; *) exit 0 ;; esac
for k in ${KS:-2 20}; do
  start_engine "$k"
  $fresh
  mount_id=$(directory_id "$tree")
  msig=$(tess plan --mount "$mount_id" | field \
    "d['result']['execution']['plan']['signature']")
  # Publish the directory's snapshot once; every run then starts from it.
  tess analyze --directory "$mount_id" --expected-signature \
    "$(tess plan --directory "$mount_id" | field \
      "d['result']['execution']['plan']['signature']")" \
    --expected-generation 0 >/dev/null
  # Before each run: no composite, views file or catalogue, and only the
  # directory snapshot's current generation (clean.py).
  views="python3 $here/dockerspace/clean.py $cap-docker"
  common="docker analyze --docker-socket $sock --snapshot-store $cap \
--mount $mount_id --expected-signature $msig --expected-generation 0 --json"
  echo "== composite of $k containers sharing the directory (whole process); load: $(cut -d' ' -f1-3 /proc/loadavg)"
  # shellcheck disable=SC2086
  requests_of "compose-$k" $bin $common --mode ensure
  python3 "$here/dockerspace/views.py" "$cap-docker" "$work/views-$k.json"
  if [ -n "${BASE:-}" ]; then
    # shellcheck disable=SC2086
    requests_of "base-compose-$k" $BASE $common --mode ensure
    python3 "$here/dockerspace/views.py" "$cap-docker" --compare \
      "$work/views-$k.json" || {
      echo "published views differ" >&2
      exit 1
    }
  fi
  # shellcheck disable=SC2086
  requests_of "scan+compose-$k" $bin $common --mode refresh
  # shellcheck disable=SC2086
  if [ -n "${BASE:-}" ]; then
    set -- --side "base-compose-$k" $BASE $common --mode ensure
  else
    set --
  fi
  $paired --runs "$runs" --warmup "${WARMUP:-1}" --compare none \
    --before "$views" \
    --side "compose-$k" $bin $common --mode ensure "$@" \
    --side "scan+compose-$k" $bin $common --mode refresh
done
