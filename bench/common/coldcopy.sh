#!/bin/sh
# Cold-cache runs without dropping the whole machine's page cache: the
# tree (or a store) lives on a loop-mounted ext4 image, and unmounting and
# mounting it again before a run empties the cache of that file system only
# (every page and inode of it goes with the unmount), so the other users of
# a shared machine keep theirs.
#
#   coldcopy.sh copy SRC IMG MNT     image of SRC, mounted read-only at MNT
#   coldcopy.sh shape SRC IMG MNT    the same names, kinds, sizes, modes and
#                                    times as SRC with sparse file contents
#                                    (for large trees such as /usr, whose
#                                    walk never reads the data)
#   coldcopy.sh empty IMG MNT MIB    an empty writable file system
#   coldcopy.sh remount MNT          empties its cache (mount options kept)
#   coldcopy.sh drop MNT IMG         unmounts and removes the image
#
# Needs root, e2fsprogs (mkfs.ext4 -d) and util-linux (mount).
set -eu
cmd=${1:?usage: coldcopy.sh copy|shape|empty|remount|drop ...}
shift

mkimage() {  # SRC IMG: an ext4 image holding SRC, sized for it
  src=$1 img=$2
  entries=$(find "$src" -xdev | wc -l)
  kib=$(du -sk -x "$src" | cut -f1)
  # Allocated data, a directory block per 16 entries and 256-byte inodes,
  # doubled for the file system's own metadata and slack.
  mib=$(((kib + entries / 4 + entries / 2) * 2 / 1024 + 64))
  rm -f "$img"
  truncate -s "${mib}M" "$img"
  # 4 KiB blocks as on the source, also when the image is small.
  mkfs.ext4 -q -F -b 4096 -N $((entries + entries / 4 + 1024)) -d "$src" "$img"
}

case $cmd in
copy | shape)
  src=$1 img=$2 mnt=$3
  if [ "$cmd" = shape ]; then
    stage="$img.d"
    rm -rf "$stage"
    python3 - "$src" "$stage" <<'PY'
import os, stat, sys
src, dst = sys.argv[1], sys.argv[2]
dev = os.lstat(src).st_dev
dirs = []
for root, dnames, fnames in os.walk(src):
    rel = os.path.relpath(root, src)
    out = os.path.join(dst, rel) if rel != "." else dst
    os.makedirs(out, exist_ok=True)
    keep = []
    for d in dnames:
        p = os.path.join(root, d)
        st = os.lstat(p)
        if stat.S_ISLNK(st.st_mode):
            fnames.append(d)
        elif st.st_dev == dev:
            keep.append(d)
    dnames[:] = keep
    for f in fnames:
        p = os.path.join(root, f)
        q = os.path.join(out, f)
        st = os.lstat(p)
        if stat.S_ISLNK(st.st_mode):
            os.symlink(os.readlink(p), q)
            os.utime(q, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=False)
            continue
        if not stat.S_ISREG(st.st_mode):
            continue
        with open(q, "wb") as fh:
            fh.truncate(st.st_size)
        os.chmod(q, stat.S_IMODE(st.st_mode))
        os.utime(q, ns=(st.st_atime_ns, st.st_mtime_ns))
    dirs.append((out, os.lstat(root)))
for out, st in reversed(dirs):
    os.chmod(out, stat.S_IMODE(st.st_mode))
    os.utime(out, ns=(st.st_atime_ns, st.st_mtime_ns))
PY
    mkimage "$stage" "$img"
    rm -rf "$stage"
  else
    mkimage "$src" "$img"
  fi
  mkdir -p "$mnt"
  # The copy holds the source's entries only: the new file system's
  # lost+found goes (tools count it differently: gdu marks it unreadable).
  mount -o loop,noatime "$img" "$mnt"
  rmdir "$mnt/lost+found"
  umount "$mnt"
  mount -o loop,ro,noatime "$img" "$mnt"
  ;;
empty)
  img=$1 mnt=$2 mib=$3
  rm -f "$img"
  truncate -s "${mib}M" "$img"
  mkfs.ext4 -q -F "$img"
  mkdir -p "$mnt"
  mount -o loop,noatime "$img" "$mnt"
  ;;
remount)
  mnt=$1
  src=$(findmnt -n -o SOURCE --target "$mnt")
  opts=$(findmnt -n -o OPTIONS --target "$mnt")
  img=$(losetup -n -O BACK-FILE "$src")
  sync
  umount "$mnt"
  case ",$opts," in *,ro,*) ro=ro, ;; *) ro= ;; esac
  mount -o "loop,${ro}noatime" "$img" "$mnt"
  ;;
drop)
  mnt=$1 img=$2
  umount "$mnt" 2>/dev/null || true
  rm -f "$img"
  rmdir "$mnt" 2>/dev/null || true
  ;;
*)
  echo "coldcopy.sh: unknown command $cmd" >&2
  exit 2
  ;;
esac
