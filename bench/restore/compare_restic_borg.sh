#!/usr/bin/env bash
# Restore of one generated tree: the restore engine with the local writer
# (restore_driver), `restic restore` and `borg extract`, each from a
# repository that its own tool wrote from the same tree, cold cache before
# each, outputs compared with the source tree (the run fails when they
# differ). Prints one JSON line per tool.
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
  python3 "$here/../backup/gen_tree.py" "$work/tree" "$@"
fi
cold() { sync; echo 3 > /proc/sys/vm/drop_caches || true; }
measure() {  # name command...: prints seconds and peak RSS (KiB)
  local name=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/$name.rss" "$@" > "$work/$name.out" 2>&1
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc) $(cat "$work/$name.rss")"
}
bytes=$(du -sb --apparent-size "$work/tree" | cut -f1)
files=$(find "$work/tree" -type f | wc -l)
report() {
  printf '{"tool":"%s","seconds":%s,"mbPerSecond":%s,"filesPerSecond":%s,"peakRssMiB":%s}\n' \
    "$1" "$2" "$(echo "scale=1; $bytes / 1000000 / $2" | bc)" \
    "$(echo "scale=0; $files / $2" | bc)" "$(echo "scale=1; $3 / 1024" | bc)"
}
same() { diff -r --no-dereference "$work/tree" "$1" > /dev/null; }

rm -rf "$work/repo-tess" "$work/out-tess"
"$build/bench/backup/backup_driver" "$work/tree" "$work/repo-tess" > /dev/null
cold
read -r s rss < <(measure tessarine "$build/bench/restore/restore_driver" "$work/repo-tess" "$work/out-tess")
same "$work/out-tess"
report tessarine "$s" "$rss"
cat "$work/tessarine.out"

if command -v restic > /dev/null; then
  rm -rf "$work/repo-restic" "$work/out-restic"
  export RESTIC_PASSWORD=bench
  restic init -r "$work/repo-restic" > /dev/null
  (cd "$work/tree" && restic -r "$work/repo-restic" backup --compression off . > /dev/null)
  cold
  read -r s rss < <(measure restic restic -r "$work/repo-restic" restore latest --target "$work/out-restic")
  same "$work/out-restic"
  report restic "$s" "$rss"
fi
if command -v borg > /dev/null; then
  rm -rf "$work/repo-borg" "$work/out-borg"
  export BORG_PASSPHRASE=bench
  borg init -e repokey-blake2 "$work/repo-borg" > /dev/null
  (cd "$work/tree" && borg create --compression none "$work/repo-borg::a" . > /dev/null)
  mkdir -p "$work/out-borg"
  cold
  read -r s rss < <(cd "$work/out-borg" && measure borg borg extract "$work/repo-borg::a")
  same "$work/out-borg"
  report borg "$s" "$rss"
fi
