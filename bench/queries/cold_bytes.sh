#!/bin/sh
# What the index costs on disk and what a cold name query reads of it,
# beside plocate's database for the same tree and tokens:
#
#   - the bytes of each file of the index's generation, and per entry,
#     beside the database's;
#   - for each token, `query TOK --mode contains --all --print0` and
#     `plocate -d DB -i -b -0 TOK` each run once with the cache of the file
#     system holding the store and the database emptied just before (a
#     loop-mounted ext4 remounted, bench/common/coldcopy.sh): the bytes of
#     each file it brought into the page cache afterwards (fincore: what the
#     run read, read-ahead included) and the file-system inputs of the
#     process (/usr/bin/time %I, 512-byte units).
#
# The tree itself stays warm: only the index side is cold.
#
#   bench/queries/cold_bytes.sh TREE TOK...
#
# BUILD (default build/release) holds the binary; BIN overrides it. Needs
# root, plocate, e2fsprogs, util-linux (fincore) and GNU time.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build/release}
bin=${BIN:-$build/bin/tessarine}
cold="sh $here/common/coldcopy.sh"
tree=${1:?usage: cold_bytes.sh TREE TOK...}
shift
[ $# -gt 0 ] || { echo "cold_bytes.sh: no token" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/cold_bytes.XXXXXX")
cleanup() {
  [ -d "$work/mnt" ] && $cold drop "$work/mnt" "$work/mnt.img"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
export HOME="$work/home"
mkdir -p "$HOME"
entries=$(find "$tree" -xdev | wc -l)
$cold empty "$work/mnt.img" "$work/mnt" $((entries / 1000 * 2 + 256))
store="$work/mnt/store" db="$work/mnt/plocate.db"
"$bin" index build --path "$tree" --index-store "$store" --quiet >/dev/null
updatedb -l 0 -U "$tree" -o "$db"
gen=$(dirname "$(find "$store" -name item.bin | head -n 1)")
echo "tree: $tree ($entries entries); $(uptime)"
echo "index files (bytes, bytes per entry):"
find "$gen" -type f -printf '%s %f\n' | sort -rn |
  awk -v n="$entries" '{ t += $1; printf "  %-28s %12d %8.1f\n", $2, $1, $1 / n }
    END { printf "  %-28s %12d %8.1f\n", "(generation)", t, t / n }'
sb=$(du -sb "$store" | cut -f1)
dbb=$(stat -c %s "$db")
echo "  store $sb bytes, plocate db $dbb bytes: $(awk -v a="$sb" -v b="$dbb" 'BEGIN { printf "%.2f", a / b }')x"
for tok in "$@"; do
  $cold remount "$work/mnt"
  /usr/bin/time -f '%I' -o "$work/time" "$bin" query "$tok" --mode contains \
    --path "$tree" --index-store "$store" --all --print0 |
    tr -cd '\0' | wc -c >"$work/count"
  echo "tessarine query $tok: $(cat "$work/count") paths, inputs $(($(tail -n 1 "$work/time") * 512)) bytes; in the cache after:"
  find "$store" -type f -exec fincore -b -n -o RES,FILE {} + |
    awk '$1 > 0 { t += $1; n = $2; sub(".*/", "", n); printf "  %-28s %12d\n", n, $1 }
      END { printf "  %-28s %12d\n", "(all)", t }'
  $cold remount "$work/mnt"
  /usr/bin/time -f '%I' -o "$work/time" plocate -d "$db" -i -b -0 "$tok" |
    tr -cd '\0' | wc -c >"$work/count"
  echo "plocate $tok: $(cat "$work/count") paths, inputs $(($(tail -n 1 "$work/time") * 512)) bytes; in the cache after: $(fincore -b -n -o RES "$db") bytes"
done
