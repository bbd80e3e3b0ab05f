#!/bin/sh
# Before/after check of a performance change: runs the same commands with
# two builds of tessarine against one index store and compares stdout,
# stderr and the exit code byte for byte. Fails on the first difference.
#
#   bench/common/compare_builds.sh OLD_BIN NEW_BIN [tree]
#
# The store is built once by OLD_BIN (so the new build reads stores the old
# one wrote); the queries cover every mode and output form, broad and
# selective tokens, a scope, resumed pages and failures. tree defaults to
# /usr. Lines that carry a wall-clock time or duration are dropped from
# both sides before comparing (they differ from run to run of one build).
set -eu
old=${1:?old binary}
new=${2:?new binary}
tree=${3:-/usr}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
export HOME="$work/home"
mkdir -p "$HOME"
store="$work/store"
"$old" index build --path "$tree" --index-store "$store" --quiet >/dev/null
sub=$(find "$tree" -mindepth 1 -maxdepth 1 -type d | sort | head -n 1)

n=0
fails=0
check() {  # args...
  n=$((n + 1))
  for side in old new; do
    eval bin=\$$side
    code=0
    "$bin" "$@" >"$work/$side.out" 2>"$work/$side.err" || code=$?
    echo "exit $code" >>"$work/$side.err"
    [ "$side" = old ] && [ "$code" != 0 ] && fails=$((fails + 1))
    for f in out err; do
      grep -avE '"(startedAt|finishedAt|createdAt|elapsed[A-Za-z]*|duration[A-Za-z]*|generatedAt|checkedAt)"|took [0-9]' \
        "$work/$side.$f" >"$work/$side.$f.n" || true
    done
  done
  if ! cmp -s "$work/old.out.n" "$work/new.out.n" ||
    ! cmp -s "$work/old.err.n" "$work/new.err.n"; then
    echo "outputs differ: tessarine $*" >&2
    diff "$work/old.out.n" "$work/new.out.n" | head -5 >&2 || true
    diff "$work/old.err.n" "$work/new.err.n" | head -5 >&2 || true
    exit 1
  fi
}

q() { check query "$@" --path "$tree" --index-store "$store"; }
for tok in a li lib libre readline zz_no_such_name __init__.cpython; do
  for mode in contains prefix normal; do
    q "$tok" --mode "$mode" --json
    q "$tok" --mode "$mode" --all --print0
    q "$tok" --mode "$mode" --all --jsonl
    q "$tok" --mode "$mode" --all
  done
  q "$tok" --mode contains --limit 7 --json
done
q --mode extension --extension so --all --print0
q 'lib*.so' --all --print0
q 'lib.*\.so\.[0-9]+$' --mode regex --all --print0
check query lib --mode contains --path "$sub" --index-store "$store" --all --print0
check query lib --mode contains --path "$sub" --index-store "$store" --json
check index status --index-store "$store" --json
check library list --index-store "$store" --json
check timeline --index-store "$store" --json --limit 1000
check ls --index-store "$store" --json --limit 1000
check ls --index-store "$store" --dir "$(basename "$sub")" --json
check query --json
check query lib --bogus --json
check version --json
check help query
echo "same outputs: $n commands ($fails of them failing on purpose or not), $(basename "$old") and $(basename "$new") on $tree"
