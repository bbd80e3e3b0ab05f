#!/usr/bin/env bash
# Full backup of one generated tree into a fresh encrypted repository by the
# backup run (backup_driver), restic (password repository, --compression
# off) and borg (-e repokey-blake2, --compression none), in the same run on
# the same disk, cold cache before each. Prints one JSON line per tool.
#
#   compare_restic_borg.sh BUILD_DIR WORK_DIR [gen_tree.py options...]
# Needs root (drop_caches), the Debian packages restic and borgbackup, and a
# release build with -DTESS_BENCH=ON.
set -euo pipefail
build=$1 work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
if [[ ! -d "$work/tree" ]]; then
  python3 "$here/gen_tree.py" "$work/tree" "$@"
fi
cold() { sync; echo 3 > /proc/sys/vm/drop_caches || true; }
measure() {  # tool-name command...: prints seconds, peak RSS (KiB)
  local name=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/$name.rss" "$@" > "$work/$name.out" 2>&1
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc) $(cat "$work/$name.rss")"
}
bytes=$(du -sb --apparent-size "$work/tree" | cut -f1)
files=$(find "$work/tree" -type f | wc -l)
report() {  # name seconds rssKiB repoDir
  local mbps fps
  mbps=$(echo "scale=1; $bytes / 1000000 / $2" | bc)
  fps=$(echo "scale=0; $files / $2" | bc)
  printf '{"tool":"%s","seconds":%s,"mbPerSecond":%s,"filesPerSecond":%s,"peakRssMiB":%s,"repoBytes":%s}\n' \
    "$1" "$2" "$mbps" "$fps" "$(echo "scale=1; $3 / 1024" | bc)" \
    "$(du -sb "$4" | cut -f1)"
}

rm -rf "$work/repo-tess"; cold
read -r s rss < <(measure tessarine "$build/bench/backup/backup_driver" "$work/tree" "$work/repo-tess")
report tessarine "$s" "$rss" "$work/repo-tess"
cat "$work/tessarine.out"

if command -v restic > /dev/null; then
  rm -rf "$work/repo-restic"
  export RESTIC_PASSWORD=bench
  restic init -r "$work/repo-restic" > /dev/null
  cold
  read -r s rss < <(measure restic restic -r "$work/repo-restic" backup --compression off "$work/tree")
  report restic "$s" "$rss" "$work/repo-restic"
fi
if command -v borg > /dev/null; then
  rm -rf "$work/repo-borg"
  export BORG_PASSPHRASE=bench
  borg init -e repokey-blake2 "$work/repo-borg" > /dev/null
  cold
  read -r s rss < <(measure borg borg create --compression none "$work/repo-borg::a" "$work/tree")
  report borg "$s" "$rss" "$work/repo-borg"
fi
