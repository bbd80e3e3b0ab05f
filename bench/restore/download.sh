#!/usr/bin/env bash
# Downloads through the browsing handler of the whole `tessarine serve`
# process (--backup-target, GET /api/backup/file, which reads the file in
# 1 MiB windows), four files at once with curl, beside `restic dump` and
# `borg extract --stdout` of the same four files, four processes at once,
# in paired alternating runs with a cold cache before each (CACHE=warm
# keeps it). Each download is checked against the tree's file (sha256)
# before the timing. Prints one JSON line per tool: median and range of
# wall time, MB/s of the four downloads together, load before and after.
#
#   download.sh BUILD_DIR WORK_DIR
# Run after restore/compare_restic_borg.sh, which leaves the repositories
# in WORK_DIR/repos (REUSE=1: those of backup/compare_restic_borg.sh, whose
# restic and borg backups hold the tree under its absolute path). Needs
# curl; RUNS (default 3); TOOLS (see common.sh): only the tools named
# there whose repository is present take part.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
mapfile -t paths < <(cd "$work/tree" && ls -S large | head -4 | sed 's|^|large/|')
total=0
for p in "${paths[@]}"; do total=$((total + $(stat -c %s "$work/tree/$p"))); done
wanted tessarine && rev=$(newest_revision)
# The server is started after each cold remount (untimed), so it holds no
# file of the repository open while its file system is remounted.
mkdir -p "$work/serve"
serve_pid=
start_serve() {
  rm -rf "$work/serve"/*
  coproc SERVE { exec "$tess" serve --json --timeout 3600s \
    --config "$work/serve/config.json" --index-store "$work/serve/idx" \
    --snapshot-store "$work/serve/snap" \
    --backup-target "$repos/repo-tessarine" 2> "$work/serve/stderr"; }
  serve_pid=$SERVE_PID
  local ready
  read -r ready <&"${SERVE[0]}"
  host=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["result"]["listen"])' "$ready")
  token=$(python3 -c 'import json,sys; u=json.loads(sys.argv[1])["result"]["url"]; print(u[u.index("token=")+6:])' "$ready")
}
stop_serve() {
  [[ -n $serve_pid ]] || return 0
  kill "$serve_pid" 2>/dev/null || true
  wait "$serve_pid" 2>/dev/null || true
  serve_pid=
}
trap stop_serve EXIT

get() {  # path outfile
  curl -sf -H "Authorization: Bearer $token" -o "$2" \
    "http://$host/api/backup/file?revision=$rev&path=$1"
}
# sides: each runs the four downloads at once and writes to $1 (a directory)
# or /dev/null.
# (`wait` is given the pids: the server is a child too.)
side_tessarine() {
  local i=0 pids=()
  for p in "${paths[@]}"; do
    get "$p" "${1:-/dev/null}${1:+/$i}" & pids+=($!); i=$((i + 1))
  done
  wait "${pids[@]}"
}
side_restic() {
  local i=0 pids=()
  for p in "${paths[@]}"; do
    restic -r "$repos/repo-restic" dump -q latest "$sub/$p" > "${1:-/dev/null}${1:+/$i}" &
    pids+=($!); i=$((i + 1))
  done
  wait "${pids[@]}"
}
side_borg() {
  local i=0 pids=()
  for p in "${paths[@]}"; do
    borg extract --stdout "$repos/repo-borg::$archive" "${sub#/}${sub:+/}$p" > "${1:-/dev/null}${1:+/$i}" &
    pids+=($!); i=$((i + 1))
  done
  wait "${pids[@]}"
}
tools=()
for t in tessarine restic; do
  wanted "$t" && [[ -d $repos/repo-$t ]] && tools+=("$t")
done
wanted borg && borg_wanted && [[ -d $repos/repo-borg ]] && tools+=(borg)
# The check: every side's four files equal the tree's.
want=$(for p in "${paths[@]}"; do sha256sum < "$work/tree/$p"; done)
if [[ " ${tools[*]} " == *" tessarine "* ]]; then start_serve; fi
for t in "${tools[@]}"; do
  rm -rf "$work/dl"; mkdir -p "$work/dl"
  "side_$t" "$work/dl"
  got=$(for ((i = 0; i < ${#paths[@]}; i++)); do sha256sum < "$work/dl/$i"; done)
  if [[ $got != "$want" ]]; then echo "$t: downloads differ" >&2; exit 1; fi
done
rm -rf "$work/dl"
stop_serve

lock_runs
load0=$(load)
for t in "${tools[@]}"; do rm -f "$work/dl-$t.times"; done
for ((i = 0; i < runs; i++)); do
  round_order "$i" "${tools[@]}"
  for t in "${order[@]}"; do
    cold
    [[ $t == tessarine ]] && start_serve
    t0=$(date +%s.%N); "side_$t" ""; t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc >> "$work/dl-$t.times"
    stop_serve
  done
done
load1=$(load)
unlock_runs
for t in "${tools[@]}"; do
  f=$work/dl-$t.times
  med=$(median "$f")
  printf '{"tool":"%s","cache":"%s","downloads":%d,"bytes":%d,"runs":%d,"medianSeconds":%.3f,"minSeconds":%.3f,"maxSeconds":%.3f,"mbPerSecond":%.1f,"loadBefore":"%s","loadAfter":"%s"}\n' \
    "$t" "${CACHE:-cold}" "${#paths[@]}" "$total" "$(wc -l < "$f")" "$med" "$(lowest "$f")" \
    "$(highest "$f")" "$(echo "$total / 1000000 / $med" | bc -l)" \
    "$load0" "$load1"
done
