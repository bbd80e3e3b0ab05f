#!/usr/bin/env bash
# Whether each tool makes its stored objects durable: one full backup of
# the tree into a fresh repository under `strace -f -c` counting fsync,
# fdatasync, sync_file_range and syncfs (and the files opened for writing),
# for tessarine and restic (borg when installed). Not timed: strace slows
# every call. Prints strace's table per tool and the repository's file
# count beside it.
#
#   sync_calls.sh BUILD_DIR WORK_DIR   (after setup.sh prepared WORK_DIR)
set -euo pipefail
build=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
tess=$build/bin/tessarine
source "$here/setup.sh"
repos=$work/repos
tools=(tessarine restic)
command -v borg > /dev/null && tools+=(borg)
if [[ -n ${TOOLS:-} ]]; then read -ra tools <<< "$TOOLS"; fi
for t in "${tools[@]}"; do
  rm -rf "$repos/sync-$t" "$work/sync-state-$t"
  case $t in
    tessarine)
      "$tess" backup repo init --target "$repos/sync-$t" --repo-id bench \
        --encrypted > /dev/null
      cmd=("$tess" backup run --target "$repos/sync-$t" --source "$work/tree"
           --source-id tree --writer-id bench --state-dir "$work/sync-state-$t"
           --quiet --json) ;;
    restic)
      restic init -r "$repos/sync-$t" > /dev/null
      cmd=(restic -r "$repos/sync-$t" backup --compression off -q "$work/tree") ;;
    borg)
      borg init -e repokey-blake2 "$repos/sync-$t" > /dev/null
      cmd=(borg create --compression none "$repos/sync-$t::a" "$work/tree") ;;
  esac
  strace -f -c -o "$work/sync-$t.strace" \
    -e trace=fsync,fdatasync,sync_file_range,syncfs,sync "${cmd[@]}" \
    > /dev/null
  echo "== $t: $(find "$repos/sync-$t" -type f | wc -l) files," \
    "$(du -sb "$repos/sync-$t" | cut -f1) bytes in the repository"
  cat "$work/sync-$t.strace"
  rm -rf "$repos/sync-$t" "$work/sync-state-$t"
  fstrim "$repos" 2> /dev/null || true
done
