#!/usr/bin/env bash
# `tessarine backup revision list` over many revisions and `revision ls` of
# a directory of many entries, as whole processes, beside restic's
# `snapshots` and `ls` where they compare: paired alternating runs through
# common/paired.py (median and range of wall time, CPU time, peak RSS), and
# how both grow with size (SIZES, default "1000 10000 100000").
#
# - revision list: N revisions written by revisions_driver through the
#   fixture writer (a real data chunk, metadata, manifest, record and names
#   each; untimed, under eatmydata when it is installed: the local store
#   syncs every object). restic's side is `restic snapshots --json` over
#   RESTIC_SNAPSHOTS snapshots (default 1000; 0 leaves it out), one backup
#   of a one-file directory each, made in JOBS (default 4) copies of one
#   initialised repository at once and merged (the files of a restic
#   repository are content-addressed under one master key); it runs beside
#   ours at the size equal to RESTIC_SNAPSHOTS. Checked: both list N.
# - revision ls: one real `backup run` of a directory of N empty files, and
#   `restic backup` of the same tree; `revision ls --path big` beside
#   `restic ls --json latest /big`. Checked: the same N names.
#
# Warm cache. With BENCH_LOCK=FILE only the timed runs hold `flock FILE`
# (one paired run at a time). RUNS (default 3).
#
#   revision_commands.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
paired=$here/../common/paired.py
tess=$build/bin/tessarine
drv=$build/bench/repository/revisions_driver
runs=${RUNS:-3}
rsnaps=${RESTIC_SNAPSHOTS:-1000}
jobs=${JOBS:-4}
lock=()
[[ -n ${BENCH_LOCK:-} ]] && lock=(flock "$BENCH_LOCK")
fast=()
command -v eatmydata > /dev/null && fast=(eatmydata)
export HOME=$work/home REDUVODUVI_CONFIG_DIR= REDUVODUVI_STATE_DIR=
export RESTIC_PASSWORD=bench
mkdir -p "$work"
json=$work/revision_commands.json
rm -f "$json"

# Normalisers: each side's answer as the one line its count or names make.
count_revs='python3 -c "import json,sys; print(len(json.load(sys.stdin)[\"result\"][\"revisions\"]))"'
count_snaps='python3 -c "import json,sys; print(len(json.load(sys.stdin)))"'
names_ls='python3 -c "import json,sys; [print(e[\"Name\"]) for e in json.load(sys.stdin)[\"result\"][\"entries\"]]"'
names_restic='python3 -c "
import json, sys
for line in sys.stdin:
    n = json.loads(line)
    if n.get(\"struct_type\") == \"node\" and n[\"path\"].startswith(\"/big/\"):
        print(n[\"name\"])"'

# restic_snapshots DIR N: a restic repository of N snapshots.
restic_snapshots() {
  local dir=$1 n=$2 j i
  rm -rf "$dir" "$dir".part*
  restic init -q -r "$dir"
  for ((j = 0; j < jobs; j++)); do
    cp -a "$dir" "$dir.part$j"
    (
      mkdir -p "$dir.src$j"
      for ((i = j; i < n; i += jobs)); do
        echo "revision $i" > "$dir.src$j/f"
        restic -r "$dir.part$j" --no-cache backup -q --host bench --tag "r$i" \
          "$dir.src$j" > /dev/null
      done
    ) &
  done
  wait
  for ((j = 0; j < jobs; j++)); do
    for d in snapshots index data; do
      cp -a -n "$dir.part$j/$d/." "$dir/$d/"
    done
    rm -rf "$dir.part$j" "$dir.src$j"
  done
}

if ((rsnaps > 0)); then
  t0=$(date +%s)
  restic_snapshots "$work/restic-snaps" "$rsnaps"
  echo "restic: $rsnaps snapshots made in $(($(date +%s) - t0)) s," \
    "repository $(du -sb "$work/restic-snaps" | cut -f1) bytes" >&2
fi

for n in ${SIZES:-1000 10000 100000}; do
  repo=$work/revs-$n
  rm -rf "$repo"
  "$tess" backup repo init --target "$repo" --repo-id "bench-$n" > /dev/null
  t0=$(date +%s)
  "${fast[@]}" "$drv" "$repo" "$n" > /dev/null
  echo "revisions: $n made in $(($(date +%s) - t0)) s," \
    "repository $(du -sb "$repo" | cut -f1) bytes" >&2
  sides=(--side tessarine "$tess" backup revision list --target "$repo" --json)
  norms=(--norm "tessarine=$count_revs")
  if ((n == rsnaps)); then
    sides+=(--side restic restic -r "$work/restic-snaps" snapshots --json)
    norms+=(--norm "restic=$count_snaps")
  fi
  "${lock[@]}" python3 "$paired" --runs "$runs" --label "revision list $n" \
    --json "$json" "${norms[@]}" "${sides[@]}"
  rm -rf "$repo"

  repo=$work/ls-$n
  rm -rf "$repo" "$work/ls-restic" "$work/src" "$work/state"
  mkdir -p "$work/src/big"
  python3 -c 'import os,sys; [open(os.path.join(sys.argv[1], "f%07d" % i), "w").close() for i in range(int(sys.argv[2]))]' \
    "$work/src/big" "$n"
  "$tess" backup repo init --target "$repo" --repo-id "bench-ls-$n" > /dev/null
  rev=$("$tess" backup run --target "$repo" --source "$work/src" --source-id tree \
    --writer-id bench --state-dir "$work/state" --json --quiet |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["revisionID"])')
  restic init -q -r "$work/ls-restic"
  (cd "$work/src" && restic -r "$work/ls-restic" backup -q --host bench . > /dev/null)
  "${lock[@]}" python3 "$paired" --runs "$runs" --label "revision ls $n" \
    --json "$json" --compare lines \
    --norm "tessarine=$names_ls" --norm "restic=$names_restic" \
    --side tessarine "$tess" backup revision ls --target "$repo" \
    --revision "$rev" --path big --json \
    --side restic restic -r "$work/ls-restic" ls --json latest /big
  rm -rf "$repo" "$work/ls-restic" "$work/src" "$work/state"
done
rm -rf "$work/restic-snaps"
