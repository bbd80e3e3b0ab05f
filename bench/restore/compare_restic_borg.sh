#!/usr/bin/env bash
# Restore of one generated tree as whole processes: `tessarine backup
# restore --directory`, `restic restore` and `borg extract`, each from an
# encrypted repository that its own tool wrote from the same tree, into a
# fresh directory, in paired alternating runs with a cold cache before each
# (the tree and the repositories live on loop-mounted file systems that
# setup.sh remounts; CACHE=warm keeps the cache). Every restored tree is
# compared with the source (the run fails when they differ). Prints one
# JSON line per tool: median and range of wall time over RUNS runs,
# throughput of the median, peak RSS, repository bytes and the load average
# before and after the runs.
#
#   compare_restic_borg.sh BUILD_DIR WORK_DIR [gen_tree.py options...]
# BUILD_DIR is a release build (its bin/tessarine is used). Needs root
# (drop_caches), GNU time and bc, and the Debian package restic; borg runs
# when the Debian package borgbackup is installed. RUNS (default 3).
set -euo pipefail
build=$1 work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
tess=$build/bin/tessarine
runs=${RUNS:-3}
# The tree, the peers' passwords, cold() and the tree's size.
source "$here/../backup/setup.sh" "$@"
tools=(tessarine restic)
command -v borg > /dev/null && tools+=(borg)

# The repositories, written once by each tool from inside the tree so that
# every tool restores the same relative paths. REUSE=1 restores instead
# from the repositories that backup/compare_restic_borg.sh left in the same
# WORK_DIR (their newest backups; restic and borg then restore the tree
# under its absolute path inside the target, which is what is compared).
repos=$work/repos
sub_restic= sub_borg= archive=a
if [[ ${REUSE:-0} == 1 ]]; then
  rev=$("$tess" backup revision list --target "$repos/repo-tessarine" --json |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["revisions"][0]["revisionID"])')
  sub_restic=$work/tree sub_borg=$work/tree
  command -v borg > /dev/null &&
    archive=$(borg list --last 1 --short "$repos/repo-borg")
else
  rm -rf "$repos"/repo-* "$work/state"
  "$tess" backup repo init --target "$repos/repo-tessarine" --repo-id bench \
    --encrypted > /dev/null
  rev=$("$tess" backup run --target "$repos/repo-tessarine" --source "$work/tree" \
    --source-id tree --writer-id bench --state-dir "$work/state" --json \
    --quiet | sed -n 's/.*"revisionID":"\([^"]*\)".*/\1/p')
  restic init -r "$repos/repo-restic" > /dev/null
  (cd "$work/tree" && restic -r "$repos/repo-restic" backup --compression off -q .)
  if command -v borg > /dev/null; then
    borg init -e repokey-blake2 "$repos/repo-borg" > /dev/null
    (cd "$work/tree" && borg create --compression none "$repos/repo-borg::a" .)
  fi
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
restored() {  # tool outdir: where the tree's root lies in the restored copy
  case $1 in
    tessarine) echo "$2" ;;
    restic) echo "$2$sub_restic" ;;
    borg) echo "$2$sub_borg" ;;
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
  local f=$work/$1.times med lo hi rss
  med=$(cut -d' ' -f1 "$f" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  lo=$(cut -d' ' -f1 "$f" | sort -n | head -1)
  hi=$(cut -d' ' -f1 "$f" | sort -n | tail -1)
  rss=$(cut -d' ' -f2 "$f" | sort -n | tail -1)
  printf '{"tool":"%s","runs":%d,"medianSeconds":%.3f,"minSeconds":%.3f,"maxSeconds":%.3f,"mbPerSecond":%.1f,"filesPerSecond":%.0f,"peakRssMiB":%.1f,"repoBytes":%s,"loadBefore":"%s","loadAfter":"%s"}\n' \
    "$1" "$(wc -l < "$f")" "$med" "$lo" "$hi" \
    "$(echo "$bytes / 1000000 / $med" | bc -l)" "$(echo "$files / $med" | bc -l)" \
    "$(echo "$rss / 1024" | bc -l)" "$(du -sb "$repos/repo-$1" | cut -f1)" \
    "$load0" "$load1"
}
load() { cut -d' ' -f1-3 /proc/loadavg; }

for t in "${tools[@]}"; do rm -f "$work/$t.times"; done
load0=$(load)
for ((i = 0; i < runs; i++)); do
  order=("${tools[@]}")
  if ((i % 2)); then
    order=(); for ((j = ${#tools[@]} - 1; j >= 0; j--)); do order+=("${tools[j]}"); done
  fi
  for t in "${order[@]}"; do
    rm -rf "$work/out-$t"; cold
    restore_cmd "$t" "$work/out-$t"; timed "$t" "${cmd[@]}"
    diff -r --no-dereference "$work/tree" "$(restored "$t" "$work/out-$t")" > /dev/null
    rm -rf "$work/out-$t"
  done
done
load1=$(load)
rm -rf "$work"/out-*
for t in "${tools[@]}"; do report "$t"; done
