#!/usr/bin/env bash
# `tessarine backup revision list` over many revisions and `revision ls` of
# a directory of many entries, as whole processes: median and range of wall
# time over RUNS runs (default 3), peak RSS, and how both grow with size
# (SIZES, default "10000 100000"). The revisions are written by
# revisions_driver through the fixture writer (a real data chunk, metadata,
# manifest, record and names each; untimed), the directory by one real
# `backup run` of a tree of empty files. Checked: the list answers a page
# of revisions, and ls answers every entry. Warm cache. With
# BENCH_LOCK=FILE only the timed commands run under `flock FILE`.
#
#   revision_commands.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2
tess=$build/bin/tessarine
drv=$build/bench/repository/revisions_driver
runs=${RUNS:-3}
lock=()
[[ -n ${BENCH_LOCK:-} ]] && lock=(flock "$BENCH_LOCK")
export HOME=$work/home REDUVODUVI_CONFIG_DIR= REDUVODUVI_STATE_DIR=
mkdir -p "$work"
load() { cut -d' ' -f1-3 /proc/loadavg; }
# timed NAME CHECK command...: RUNS runs, each checked by CHECK (a shell
# function given the output file); prints one JSON line.
timed() {
  local name=$1 check=$2; shift 2
  local f=$work/$name.times l0 l1
  rm -f "$f"
  l0=$(load)
  for ((i = 0; i < runs; i++)); do
    # GNU time measures the command alone, not the wait for the lock.
    "${lock[@]}" /usr/bin/time -f '%e %M' -o "$work/$name.t" "$@" > "$work/$name.out"
    "$check" "$work/$name.out"
    cat "$work/$name.t" >> "$f"
  done
  l1=$(load)
  local med lo hi rss
  med=$(cut -d' ' -f1 "$f" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  lo=$(cut -d' ' -f1 "$f" | sort -n | head -1)
  hi=$(cut -d' ' -f1 "$f" | sort -n | tail -1)
  rss=$(cut -d' ' -f2 "$f" | sort -n | tail -1)
  printf '{"measure":"%s","runs":%d,"medianSeconds":%.3f,"minSeconds":%.3f,"maxSeconds":%.3f,"peakRssMiB":%.1f,"loadBefore":"%s","loadAfter":"%s"}\n' \
    "$name" "$runs" "$med" "$lo" "$hi" "$(echo "$rss / 1024" | bc -l)" "$l0" "$l1"
}
count() {  # file key: the length of the JSON array under key
  python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["result"][sys.argv[2]]))' "$1" "$2"
}
check_list() {
  local n; n=$(count "$1" revisions)
  ((n > 0)) || { echo "revision list answered no revision" >&2; exit 1; }
}
want_entries=0
check_ls() {
  local n; n=$(count "$1" entries)
  ((n == want_entries)) || { echo "revision ls: $n entries, want $want_entries" >&2; exit 1; }
}

for n in ${SIZES:-10000 100000}; do
  repo=$work/revs-$n
  rm -rf "$repo"
  "$tess" backup repo init --target "$repo" --repo-id "bench-$n" > /dev/null
  "$drv" "$repo" "$n" > /dev/null
  echo "revisions: $n, repository $(du -sb "$repo" | cut -f1) bytes" >&2
  timed "revision-list-$n" check_list "$tess" backup revision list --target "$repo" --json
  rm -rf "$repo"

  repo=$work/ls-$n
  rm -rf "$repo" "$work/src" "$work/state"
  mkdir -p "$work/src/big"
  python3 -c 'import os,sys; [open(os.path.join(sys.argv[1], "f%07d" % i), "w").close() for i in range(int(sys.argv[2]))]' \
    "$work/src/big" "$n"
  "$tess" backup repo init --target "$repo" --repo-id "bench-ls-$n" > /dev/null
  rev=$("$tess" backup run --target "$repo" --source "$work/src" --source-id tree \
    --writer-id bench --state-dir "$work/state" --json --quiet |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["revisionID"])')
  want_entries=$n
  timed "revision-ls-$n" check_ls "$tess" backup revision ls --target "$repo" \
    --revision "$rev" --path big --json
  rm -rf "$repo" "$work/src" "$work/state"
done
