#!/bin/sh
# Removes what bench/backup/setup.sh made under WORK_DIR: unmounts the
# tree, repository and restore-target file systems and deletes their
# images and the rest.
#   cleanup.sh WORK_DIR
set -u
work=${1:?usage: cleanup.sh WORK_DIR}
common=$(cd "$(dirname "$0")/../common" && pwd)
sh "$common/coldcopy.sh" drop "$work/repos" "$work/repos.img"
sh "$common/coldcopy.sh" drop "$work/out" "$work/out.img"
sh "$common/coldcopy.sh" drop "$work/tree" "$work/tree.img"
rm -rf "$work"
