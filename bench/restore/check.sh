#!/usr/bin/env bash
# The repository check that reads every byte back, as whole processes:
# `tessarine backup check` beside `restic check --read-data` and `borg
# check --verify-data`, each on the repository its own tool wrote from the
# same tree, in paired alternating runs with a cold cache before each
# (CACHE=warm keeps it). Every run must find the repository healthy (exit
# 0). Prints one JSON line per tool: median and range of wall time, MB/s of
# the tree's bytes, peak RSS, repository bytes, load before and after.
#
#   check.sh BUILD_DIR WORK_DIR [gen_tree.py options...]
# Uses the repositories that restore/compare_restic_borg.sh or
# backup/compare_restic_borg.sh left in WORK_DIR/repos; when there are
# none, writes them first (untimed, common.sh make_repos), each tool from
# inside the same tree (gen_tree.py options as given). RUNS (default 3);
# BORG=0 leaves borg out. With BENCH_LOCK=FILE only the timed runs hold
# `flock FILE` (the whole loop of runs, once).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
[[ -d $repos/repo-tessarine ]] || make_repos
tools=(tessarine restic)
borg_wanted && [[ -d $repos/repo-borg ]] && tools+=(borg)
check_cmd() {
  case $1 in
    tessarine) cmd=("$tess" backup check --target "$repos/repo-tessarine"
                 --quiet) ;;
    restic) cmd=(restic -r "$repos/repo-restic" check --read-data -q) ;;
    borg) cmd=(borg check --verify-data "$repos/repo-borg") ;;
  esac
}
for t in "${tools[@]}"; do rm -f "$work/check-$t.times"; done
lock_runs
load0=$(load)
for ((i = 0; i < runs; i++)); do
  round_order "$i" "${tools[@]}"
  for t in "${order[@]}"; do
    cold
    check_cmd "$t"
    t0=$(date +%s.%N)
    /usr/bin/time -f '%M' -o "$work/check-$t.rss" "${cmd[@]}" > "$work/check-$t.out" 2>&1
    t1=$(date +%s.%N)
    echo "$(echo "$t1 - $t0" | bc) $(cat "$work/check-$t.rss")" >> "$work/check-$t.times"
  done
done
load1=$(load)
unlock_runs
for t in "${tools[@]}"; do
  f=$work/check-$t.times
  med=$(median "$f")
  printf '{"tool":"%s","measure":"check","runs":%d,"medianSeconds":%.3f,"minSeconds":%.3f,"maxSeconds":%.3f,"mbPerSecond":%.1f,"peakRssMiB":%.1f,"repoBytes":%s,"loadBefore":"%s","loadAfter":"%s"}\n' \
    "$t" "$(wc -l < "$f")" "$med" "$(lowest "$f")" "$(highest "$f")" \
    "$(echo "$bytes / 1000000 / $med" | bc -l)" "$(peak_mib "$f")" \
    "$(du -sb "$repos/repo-$t" | cut -f1)" "$load0" "$load1"
done
