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
# none, writes them first (untimed), each tool from inside the same tree
# (gen_tree.py options as given). RUNS (default 3); BORG=0 leaves borg
# out. With BENCH_LOCK=FILE only the timed runs hold `flock FILE` (the
# whole loop of runs, once).
set -euo pipefail
build=$1 work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
tess=$build/bin/tessarine
runs=${RUNS:-3}
source "$here/../backup/setup.sh" "$@"
repos=$work/repos
if [[ ! -d $repos/repo-tessarine ]]; then
  rm -rf "$repos"/repo-* "$work/state"
  "$tess" backup repo init --target "$repos/repo-tessarine" --repo-id bench \
    --encrypted > /dev/null
  "$tess" backup run --target "$repos/repo-tessarine" --source "$work/tree" \
    --source-id tree --writer-id bench --state-dir "$work/state" --quiet \
    > /dev/null
  restic init -r "$repos/repo-restic" > /dev/null
  (cd "$work/tree" && restic -r "$repos/repo-restic" backup --compression off -q .)
  if [[ ${BORG:-1} == 1 ]] && command -v borg > /dev/null; then
    borg init -e repokey-blake2 "$repos/repo-borg" > /dev/null
    (cd "$work/tree" && borg create --compression none "$repos/repo-borg::a" .)
  fi
fi
tools=(tessarine restic)
[[ ${BORG:-1} == 1 ]] && command -v borg > /dev/null && [[ -d $repos/repo-borg ]] &&
  tools+=(borg)
check_cmd() {
  case $1 in
    tessarine) cmd=("$tess" backup check --target "$repos/repo-tessarine"
                 --quiet) ;;
    restic) cmd=(restic -r "$repos/repo-restic" check --read-data -q) ;;
    borg) cmd=(borg check --verify-data "$repos/repo-borg") ;;
  esac
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
for t in "${tools[@]}"; do rm -f "$work/check-$t.times"; done
if [[ -n ${BENCH_LOCK:-} ]]; then exec {lockfd}> "$BENCH_LOCK"; flock "$lockfd"; fi
load0=$(load)
for ((i = 0; i < runs; i++)); do
  order=("${tools[@]}")
  if ((i % 2)); then
    order=(); for ((j = ${#tools[@]} - 1; j >= 0; j--)); do order+=("${tools[j]}"); done
  fi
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
if [[ -n ${BENCH_LOCK:-} ]]; then flock -u "$lockfd"; fi
for t in "${tools[@]}"; do
  f=$work/check-$t.times
  med=$(cut -d' ' -f1 "$f" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf '{"tool":"%s","measure":"check","runs":%d,"medianSeconds":%.3f,"minSeconds":%.3f,"maxSeconds":%.3f,"mbPerSecond":%.1f,"peakRssMiB":%.1f,"repoBytes":%s,"loadBefore":"%s","loadAfter":"%s"}\n' \
    "$t" "$(wc -l < "$f")" "$med" "$(cut -d' ' -f1 "$f" | sort -n | head -1)" \
    "$(cut -d' ' -f1 "$f" | sort -n | tail -1)" "$(echo "$bytes / 1000000 / $med" | bc -l)" \
    "$(echo "$(cut -d' ' -f2 "$f" | sort -n | tail -1) / 1024" | bc -l)" \
    "$(du -sb "$repos/repo-$t" | cut -f1)" "$load0" "$load1"
done
