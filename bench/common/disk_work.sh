# Sourced by the disk-usage comparisons (diskscan, spacesnapshot,
# cli_capacity) after they set $cold: a work directory named after the
# benchmark, removed on exit together with its loop-mounted cold copy;
# $json for the figures; and gdu's directory rule.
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
