# Sourced by the backup and restore comparisons after $work is set: makes
# the benchmark tree once (gen_tree.py options as arguments), sets the
# peers' passwords, defines cold() (drop caches unless CACHE=warm) and sets
# $bytes and $files of the tree.
mkdir -p "$work"
if [[ ! -d "$work/tree" ]]; then
  python3 "$(dirname "${BASH_SOURCE[0]}")/gen_tree.py" "$work/tree" "$@"
fi
export RESTIC_PASSWORD=bench BORG_PASSPHRASE=bench
export REDUVODUVI_REPOSITORY_PASSWORD=bench HOME=$work/home
export REDUVODUVI_CONFIG_DIR= REDUVODUVI_STATE_DIR=
cold() {
  [[ ${CACHE:-cold} == warm ]] && return 0
  sync; echo 3 > /proc/sys/vm/drop_caches || true
}
bytes=$(du -sb --apparent-size "$work/tree" | cut -f1)
files=$(find "$work/tree" -type f | wc -l)
