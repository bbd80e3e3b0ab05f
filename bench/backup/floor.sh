#!/usr/bin/env bash
# The disk's floors for the backup comparisons, to run in the same hold of
# the benchmark lock as the tools, on the same file systems:
# - write: the tree's byte count written into new files on the
#   repositories' file system, each file synced before it counts (one
#   process; 1 and 4 writers), in the sizes of the data objects of
#   $work/repos/repo-tessarine when a full backup left it (else 4 MiB), so
#   the floor stores what a backup stores, as durably;
# - read, cold: the whole tree after a remount that empties its cache, by
#   `tar` counted through a pipe and by a read loop (1 and 4 readers);
# - read, warm: the read loop again with the tree in the cache.
# Prints one JSON line a measure, each with the load average.
#
#   floor.sh WORK_DIR    (the WORK_DIR that setup.sh prepared)
set -euo pipefail
work=$1
here=$(cd "$(dirname "$0")" && pwd)
common=$(cd "$here/../common" && pwd)
load() { cut -d' ' -f1-3 /proc/loadavg; }
with_load() {  # JSON line on stdin, load before as $1
  sed "s/}\$/,\"loadBefore\":\"$1\",\"loadAfter\":\"$(load)\"}/"
}
bytes=$(du -sb --apparent-size "$work/tree" | cut -f1)
sizes=$work/object-sizes.txt
if [[ -d $work/repos/repo-tessarine ]]; then
  find "$work/repos/repo-tessarine" -path '*/objects/data/*' -type f \
    -printf '%s\n' > "$sizes"
else
  : > "$sizes"
fi
avail=$(df -B1 --output=avail "$work/repos" | tail -1)
if ((avail < bytes + (256 << 20))); then
  echo "floor.sh: $avail bytes free on the repositories' file system," \
    "$bytes needed: remove a repository first" >&2
  exit 1
fi
for threads in 1 4; do
  sync
  l=$(load)
  python3 "$here/disk_floor.py" write "$work/repos/floor" "$bytes" \
    "$sizes" "$threads" | with_load "$l"
  rmdir "$work/repos/floor"
  fstrim "$work/repos" 2> /dev/null || true
done
sh "$common/coldcopy.sh" remount "$work/tree"
l=$(load)
t0=$(date +%s.%N)
n=$(tar -cf - -C "$work/tree" . | wc -c)
t1=$(date +%s.%N)
s=$(echo "$t1 - $t0" | bc)
printf '{"measure":"readFloorTar","bytes":%s,"seconds":%.3f,"mbPerSecond":%.1f}\n' \
  "$n" "$s" "$(echo "$n / 1000000 / $s" | bc -l)" | with_load "$l"
for threads in 1 4; do
  sh "$common/coldcopy.sh" remount "$work/tree"
  l=$(load)
  python3 "$here/disk_floor.py" read "$work/tree" "$threads" |
    sed 's/"readFloor"/"readFloorCold"/' | with_load "$l"
done
l=$(load)
python3 "$here/disk_floor.py" read "$work/tree" 4 |
  sed 's/"readFloor"/"readFloorWarm"/' | with_load "$l"
