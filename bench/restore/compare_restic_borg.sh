#!/usr/bin/env bash
# Restore of one generated tree as whole processes: `tessarine backup
# restore --directory`, `restic restore` and `borg extract`, each from an
# encrypted repository that its own tool wrote from the same tree, into a
# fresh directory on a file system of its own (loop-mounted, so that a
# tool's syncs wait for its own writes only), in paired alternating runs
# with a cold cache before each (the tree and the repositories live on
# loop-mounted file systems that setup.sh remounts; CACHE=warm keeps the
# cache). Every restored tree is compared with the source (the run fails
# when they differ). Prints one JSON line per tool: median and range of
# wall time over RUNS runs, throughput of the median, peak RSS, repository
# bytes and the load average before and after the runs.
#
#   compare_restic_borg.sh BUILD_DIR WORK_DIR [gen_tree.py options...]
# BUILD_DIR is a release build (its bin/tessarine is used). Needs root
# (drop_caches), GNU time and bc, and the Debian package restic; borg runs
# when the Debian package borgbackup is installed (BORG=0 leaves it out).
# RUNS (default 3). The repositories are written first (see common.sh:
# REUSE=1 restores from those of backup/compare_restic_borg.sh instead,
# MAKE_REPOS=missing keeps those already made); SKIP_RUNS=1 stops after
# writing them. TOOLS limits the run to some tools (see common.sh).
# FLOOR=1 also measures the disk's floor in the same hold of the lock,
# after the runs: write_floor (BUILD_DIR/bench/restore) writes files of the
# tree's names and sizes into the same file system with nothing to read or
# decrypt, once per mode of FLOOR_MODES (default "file batch none": a sync
# per file and its directory, a syncfs per batch as our restore does, no
# sync) and per thread count of FLOOR_THREADS (default "1 4"); one JSON
# line each.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
tools=()
for t in tessarine restic; do wanted "$t" && tools+=("$t"); done
wanted borg && borg_wanted && tools+=(borg)

if [[ ${REUSE:-0} == 1 ]]; then
  rev=$(newest_revision)
else
  make_repos
fi
[[ ${SKIP_RUNS:-0} == 1 ]] && exit 0

# The restore targets' file system: room for one restored tree.
out=$work/out
if ! mountpoint -q "$out"; then
  sh "$here/../common/coldcopy.sh" empty "$work/out.img" "$out" \
    $((bytes * 13 / 10 / 1048576 + 1024))
fi

restore_cmd() {  # tool outdir: sets `cmd` to one restore (a whole process)
  case $1 in
    tessarine) cmd=("$tess" backup restore --target "$repos/repo-tessarine"
                 --revision "$rev" --directory --target-dir "$2" --quiet) ;;
    restic) cmd=(restic -r "$repos/repo-restic" restore latest --target "$2"
              -q) ;;
    borg) mkdir -p "$2"
          cmd=(bash -c 'cd "$1" && exec borg extract "$2"' _ "$2"
               "$repos/repo-borg::$archive") ;;
  esac
}
timed() {  # name command...: appends "seconds rssKiB" to $work/NAME.times
  local name=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/$name.rss" "$@" > "$work/$name.out" 2>&1
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc) $(cat "$work/$name.rss")" >> "$work/$name.times"
}
report() {
  local f=$work/$1.times med
  med=$(median "$f")
  printf '{"tool":"%s","cache":"%s","runs":%d,"medianSeconds":%.3f,"minSeconds":%.3f,"maxSeconds":%.3f,"mbPerSecond":%.1f,"filesPerSecond":%.0f,"peakRssMiB":%.1f,"repoBytes":%s,"loadBefore":"%s","loadAfter":"%s"}\n' \
    "$1" "${CACHE:-cold}" "$(wc -l < "$f")" "$med" "$(lowest "$f")" "$(highest "$f")" \
    "$(echo "$bytes / 1000000 / $med" | bc -l)" "$(echo "$files / $med" | bc -l)" \
    "$(peak_mib "$f")" "$(du -sb "$repos/repo-$1" | cut -f1)" "$load0" "$load1"
}

for t in "${tools[@]}"; do rm -f "$work/$t.times"; done
lock_runs
load0=$(load)
for ((i = 0; i < runs; i++)); do
  round_order "$i" "${tools[@]}"
  for t in "${order[@]}"; do
    rm -rf "${out:?}/$t"; cold
    restore_cmd "$t" "$out/$t"; timed "$t" "${cmd[@]}"
    [[ $t == tessarine ]] && at=$out/$t || at=$out/$t$sub
    diff -r --no-dereference "$work/tree" "$at" > /dev/null
    rm -rf "${out:?}/$t"
  done
done
load1=$(load)
if [[ ${FLOOR:-0} == 1 ]]; then
  floor_bin=$(find "$build" -name write_floor -type f -perm -u+x | head -1)
  for mode in ${FLOOR_MODES:-file batch none}; do
    for th in ${FLOOR_THREADS:-1 4}; do
      rm -rf "${out:?}/floor"; sync
      l0=$(load)
      line=$("$floor_bin" "$work/tree" "$out/floor" "$mode" "$th")
      echo "${line%\}},\"loadBefore\":\"$l0\",\"loadAfter\":\"$(load)\"}"
    done
  done
  rm -rf "${out:?}/floor"
fi
unlock_runs
for t in "${tools[@]}"; do report "$t"; done
