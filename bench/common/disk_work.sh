# Sourced by the disk-usage comparisons (diskscan, spacesnapshot,
# cli_capacity) after they set $cold: a work directory named after the
# benchmark, removed on exit together with its loop-mounted cold copy;
# $json for the figures; gdu's directory rule; and the warm and cold rounds
# of one tree (warm_and_cold).
#   . "$here/common/disk_work.sh" NAME
work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
cleanup() {
  [ -d "$work/mnt" ] && $cold drop "$work/mnt" "$work/mnt.img"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
json=${JSON:-$work/figures.json}

# gdu counts every directory as 4 KiB, whatever it holds: the bytes its
# directories hold beyond that, added to gdu's total so it compares with
# the allocated totals of du and the other tools (exact on every tree).
gdu_dirs() {
  find "$1" -xdev -type d -printf '%b\n' |
    awk '{ c += $1 * 512 - 4096 } END { printf "%.0f", c }'
}

# The warm runs of TREE, then (COLD=0 skips them) the cold runs of a
# loop-mounted copy remounted before each run: /usr as its shape (its walk
# never reads file data), any other tree as a full copy. The caller defines
# measure PATH LABEL BEFORE_EACH RUNS, $runs and $cold_runs.
warm_and_cold() {
  if [ "${WARM:-1}" = 1 ]; then
    du -s -x "$1" >/dev/null 2>&1 || true
    measure "$1" "$1 warm" "" "$runs"
  fi
  if [ "${COLD:-1}" = 1 ]; then
    if [ "$1" = /usr ]; then
      $cold shape "$1" "$work/mnt.img" "$work/mnt"
    else
      $cold copy "$1" "$work/mnt.img" "$work/mnt"
    fi
    measure "$work/mnt" "$1 cold" "$cold remount '$work/mnt'" "$cold_runs"
    $cold drop "$work/mnt" "$work/mnt.img"
  fi
}
