#!/usr/bin/env bash
# The disk's floor for the backup comparisons, to run in the same hold of
# the benchmark lock as the tools: 1 GiB written into the repositories' file
# system with one fsync (dd conv=fsync), and a cold read of the whole tree
# (tar of $work/tree counted through a pipe, after a remount that empties
# its cache). Prints one JSON line with both rates and the load average.
#
#   floor.sh WORK_DIR    (the WORK_DIR that setup.sh prepared)
set -euo pipefail
work=$1
common=$(cd "$(dirname "$0")/../common" && pwd)
load() { cut -d' ' -f1-3 /proc/loadavg; }
load0=$(load)
sync
t0=$(date +%s.%N)
dd if=/dev/zero of="$work/repos/floor.dd" bs=1M count=1024 conv=fsync \
  status=none
t1=$(date +%s.%N)
rm -f "$work/repos/floor.dd"
fstrim "$work/repos" 2> /dev/null || true
write_s=$(echo "$t1 - $t0" | bc)
sh "$common/coldcopy.sh" remount "$work/tree"
t0=$(date +%s.%N)
n=$(tar -cf - -C "$work/tree" . | wc -c)
t1=$(date +%s.%N)
read_s=$(echo "$t1 - $t0" | bc)
printf '{"measure":"floor","writeFsyncSeconds":%.3f,"writeMBPerSecond":%.1f,"coldReadBytes":%s,"coldReadSeconds":%.3f,"coldReadMBPerSecond":%.1f,"loadBefore":"%s","loadAfter":"%s"}\n' \
  "$write_s" "$(echo "1073.741824 / $write_s" | bc -l)" "$n" "$read_s" \
  "$(echo "$n / 1000000 / $read_s" | bc -l)" "$load0" "$(load)"
