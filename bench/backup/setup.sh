# Sourced by the backup and restore comparisons after $work is set. Makes,
# once, the benchmark tree (gen_tree.py options as arguments) on a
# loop-mounted read-only image at $work/tree and an empty loop-mounted file
# system for the repositories at $work/repos (REPOS_MIB, default 16000);
# sets the peers' passwords; defines cold(), which empties the cache of
# both file systems only (common/coldcopy.sh remount; CACHE=warm keeps it),
# so the other users of a shared machine keep theirs; sets $bytes and
# $files of the tree. bench/backup/cleanup.sh WORK_DIR removes it all.
common=$(cd "$(dirname "${BASH_SOURCE[0]}")/../common" && pwd)
mkdir -p "$work"
if ! mountpoint -q "$work/tree"; then
  if [[ ! -f "$work/tree.img" ]]; then
    rm -rf "$work/tree.src"
    python3 "$(dirname "${BASH_SOURCE[0]}")/gen_tree.py" "$work/tree.src" "$@"
    sh "$common/coldcopy.sh" copy "$work/tree.src" "$work/tree.img" "$work/tree"
    rm -rf "$work/tree.src"
  else
    mkdir -p "$work/tree"
    mount -o loop,ro,noatime "$work/tree.img" "$work/tree"
  fi
fi
if ! mountpoint -q "$work/repos"; then
  sh "$common/coldcopy.sh" empty "$work/repos.img" "$work/repos" \
    "${REPOS_MIB:-16000}"
fi
export RESTIC_PASSWORD=bench BORG_PASSPHRASE=bench
export REDUVODUVI_REPOSITORY_PASSWORD=bench HOME=$work/home
export REDUVODUVI_CONFIG_DIR= REDUVODUVI_STATE_DIR=
cold() {
  [[ ${CACHE:-cold} == warm ]] && return 0
  sh "$common/coldcopy.sh" remount "$work/tree"
  sh "$common/coldcopy.sh" remount "$work/repos"
}
bytes=$(du -sb --apparent-size "$work/tree" | cut -f1)
files=$(find "$work/tree" -type f | wc -l)
