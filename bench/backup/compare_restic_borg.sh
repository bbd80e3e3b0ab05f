#!/usr/bin/env bash
# Backup of one generated tree as whole processes: `tessarine backup run`
# into a fresh encrypted repository (repo init --encrypted), `restic backup`
# (password repository, --compression off) and `borg create` (-e
# repokey-blake2, --compression none), on the same disk, in paired
# alternating runs. For each tool: the full backup into a fresh repository
# (cold cache before each run: the tree and the repositories live on
# loop-mounted file systems that setup.sh remounts; CACHE=warm keeps the
# cache) and the unchanged re-backup into the repository that the full run
# left (warm cache, the tool's own files cache in place). Every backup is
# checked to hold each file of the tree (the regular files each tool lists
# in its newest snapshot), so all three did the same work. Prints one JSON
# line per tool and measurement: median and range of wall time over RUNS
# runs, throughput of the median, peak RSS, repository bytes and the load
# average before and after the runs.
#
#   compare_restic_borg.sh BUILD_DIR WORK_DIR [gen_tree.py options...]
# BUILD_DIR is a release build (its bin/tessarine is used). Needs root
# (drop_caches), GNU time and bc, and the Debian package restic; borg runs
# when the Debian package borgbackup is installed. RUNS (default 3); TOOLS
# (default all three) picks the tools of this invocation, so a long
# comparison can run one tool per hold of the benchmark lock. AGAIN
# (default 1) unchanged re-backups follow each full one, so the re-backup
# figure gets RUNS x AGAIN samples for the price of RUNS full backups.
set -euo pipefail
build=$1 work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
tess=$build/bin/tessarine
runs=${RUNS:-3}
again=${AGAIN:-1}
# The tree, the peers' passwords, cold() and the tree's size.
source "$here/setup.sh" "$@"
tools=(tessarine restic)
command -v borg > /dev/null && tools+=(borg)
if [[ -n ${TOOLS:-} ]]; then read -ra tools <<< "$TOOLS"; fi

repos=$work/repos
# fresh TOOL: an empty repository (and, for tessarine, an empty workspace).
fresh() {
  rm -rf "$repos/repo-$1" "$work/state-$1"
  case $1 in
    tessarine) "$tess" backup repo init --target "$repos/repo-$1" \
                 --repo-id bench --encrypted > /dev/null ;;
    restic) restic init -r "$repos/repo-$1" > /dev/null ;;
    borg) borg init -e repokey-blake2 "$repos/repo-$1" > /dev/null ;;
  esac
}
# listed TOOL N: the number of regular files in the newest backup (for
# tessarine, the files its full run captured, when its unchanged re-backup
# reused every one of them; -1 otherwise).
listed() {
  case $1 in
    tessarine)  # files captured by the full run, reused by the unchanged one
      python3 - "$work/tessarine-full.out" "$work/tessarine-again.out" <<'PY'
import json, sys
def answer(path):
    line = [l for l in open(path) if l.startswith("{")][-1]
    return json.loads(line)["result"]
full, again = answer(sys.argv[1]), answer(sys.argv[2])
print(full["changedFiles"] if again["reusedFiles"] == full["changedFiles"]
      else -1)
PY
      ;;
    restic) restic -r "$repos/repo-$1" ls latest --json |
              grep -c '"type":"file"' ;;
    borg) borg list --format '{type}{NL}' "$repos/repo-$1::a$2" | grep -c '^-' ;;
  esac
}
# backup_cmd TOOL N: sets `cmd` to one backup run (a whole process).
backup_cmd() {
  case $1 in
    tessarine) cmd=("$tess" backup run --target "$repos/repo-$1"
                 --source "$work/tree" --source-id tree --writer-id bench
                 --state-dir "$work/state-$1" --quiet --json) ;;
    restic) cmd=(restic -r "$repos/repo-$1" backup --compression off -q
              "$work/tree") ;;
    borg) cmd=(borg create --compression none "$repos/repo-$1::a$2"
            "$work/tree") ;;
  esac
}
# timed NAME command...: appends "seconds rssKiB" to $work/NAME.times.
timed() {
  local name=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/$name.rss" "$@" > "$work/$name.out" 2>&1
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc) $(cat "$work/$name.rss")" >> "$work/$name.times"
}
report() {  # tool measurement
  local f=$work/$1-$2.times med lo hi rss
  med=$(cut -d' ' -f1 "$f" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  lo=$(cut -d' ' -f1 "$f" | sort -n | head -1)
  hi=$(cut -d' ' -f1 "$f" | sort -n | tail -1)
  rss=$(cut -d' ' -f2 "$f" | sort -n | tail -1)
  printf '{"tool":"%s","measure":"%s","runs":%d,"medianSeconds":%.3f,"minSeconds":%.3f,"maxSeconds":%.3f,"mbPerSecond":%.1f,"filesPerSecond":%.0f,"peakRssMiB":%.1f,"repoBytes":%s,"loadBefore":"%s","loadAfter":"%s"}\n' \
    "$1" "$2" "$(wc -l < "$f")" "$med" "$lo" "$hi" \
    "$(echo "$bytes / 1000000 / $med" | bc -l)" "$(echo "$files / $med" | bc -l)" \
    "$(echo "$rss / 1024" | bc -l)" "$(du -sb "$repos/repo-$1" | cut -f1)" \
    "$load0" "$load1"
}
load() { cut -d' ' -f1-3 /proc/loadavg; }

for t in "${tools[@]}"; do rm -f "$work/$t-full.times" "$work/$t-again.times"; done
load0=$(load)
for ((i = 0; i < runs; i++)); do
  # Alternate the order so that no tool always runs first.
  order=("${tools[@]}")
  if ((i % 2)); then
    order=(); for ((j = ${#tools[@]} - 1; j >= 0; j--)); do order+=("${tools[j]}"); done
  fi
  for t in "${order[@]}"; do
    fresh "$t"; cold
    backup_cmd "$t" "$i"; timed "$t-full" "${cmd[@]}"
    for ((k = 0; k < again; k++)); do
      backup_cmd "$t" "$i-again$k"; timed "$t-again" "${cmd[@]}"
    done
  done
done
load1=$(load)
for t in "${tools[@]}"; do
  n=$(listed "$t" "$((runs - 1))-again$((again - 1))")
  if [[ $n != "$files" ]]; then
    echo "$t: the newest backup holds $n files, the tree $files" >&2
    exit 1
  fi
done
for t in "${tools[@]}"; do report "$t" full; report "$t" again; done
