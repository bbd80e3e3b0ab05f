# Sourced by the restore-side comparisons (compare_restic_borg.sh,
# download.sh, check.sh) with the script's own arguments:
#   BUILD_DIR WORK_DIR [gen_tree.py options...]
# Sets $build, $work, $tess (BUILD_DIR/bin/tessarine), $runs (RUNS, default
# 3) and $repos (WORK_DIR/repos); makes or mounts the benchmark tree and
# the repository file system and defines cold() through backup/setup.sh
# (which also sets the peers' passwords and the tree's $bytes and $files);
# and defines the helpers the three scripts share: load, the alternating
# order of a round, the median/range of a times file, and the repositories
# of the three tools.
build=$1 work=$2
shift 2
tess=$build/bin/tessarine
runs=${RUNS:-3}
source "$(dirname "${BASH_SOURCE[0]}")/../backup/setup.sh" "$@"
repos=$work/repos

load() { cut -d' ' -f1-3 /proc/loadavg; }

# With BENCH_LOCK=FILE only the timed runs hold `flock FILE`: lock_runs
# before the loop of runs, unlock_runs after it.
lock_runs() {
  if [[ -n ${BENCH_LOCK:-} ]]; then exec {lockfd}> "$BENCH_LOCK"; flock "$lockfd"; fi
}
unlock_runs() {
  if [[ -n ${BENCH_LOCK:-} ]]; then flock -u "$lockfd"; fi
}

# round_order I TOOL...: sets `order` to the tools, reversed on odd rounds
# (paired alternating runs).
round_order() {
  local i=$1; shift
  order=("$@")
  if ((i % 2)); then
    order=()
    local j
    for ((j = $#; j >= 1; j--)); do order+=("${!j}"); done
  fi
}

# median FILE / lowest FILE / highest FILE: of the first column.
median() { cut -d' ' -f1 "$1" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
lowest() { cut -d' ' -f1 "$1" | sort -n | head -1; }
highest() { cut -d' ' -f1 "$1" | sort -n | tail -1; }
# peak_mib FILE: the largest second column (KiB) in MiB.
peak_mib() { echo "$(cut -d' ' -f2 "$1" | sort -n | tail -1) / 1024" | bc -l; }

# borg_wanted: borg takes part (installed, and BORG=0 not set).
borg_wanted() { [[ ${BORG:-1} == 1 ]] && command -v borg > /dev/null; }

# The newest tessarine revision of the repository.
newest_revision() {
  "$tess" backup revision list --target "$repos/repo-tessarine" --json |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["revisions"][0]["revisionID"])'
}

# Where the repositories came from. REUSE=1: those that
# backup/compare_restic_borg.sh left in the same WORK_DIR (restic and borg
# then hold the tree under its absolute path: $sub is that path, and borg's
# archive is its newest); otherwise those make_repos writes from inside
# the tree (relative paths, borg archive "a").
sub= archive=a
if [[ ${REUSE:-0} == 1 ]]; then
  sub=$work/tree
  borg_wanted && [[ -d $repos/repo-borg ]] &&
    archive=$(borg list --last 1 --short "$repos/repo-borg")
fi

# TOOLS="tessarine restic ..." limits a run to those tools (default: all
# that are installed), e.g. to keep one tool's repository on a small disk
# at a time; the runs of tools timed separately are then not paired.
wanted() { [[ -z ${TOOLS:-} || " $TOOLS " == *" $1 "* ]]; }

# make_repos: each wanted tool's encrypted repository of the tree, written
# by the tool itself from inside the tree (so every tool restores the same
# relative paths); sets $rev to tessarine's revision. MAKE_REPOS=missing
# keeps the repositories that are already there.
make_repos() {
  if [[ ${MAKE_REPOS:-all} != missing ]]; then
    rm -rf "$repos"/repo-* "$work/state"
  fi
  if wanted tessarine && [[ ! -d $repos/repo-tessarine ]]; then
    rm -rf "$work/state"
    "$tess" backup repo init --target "$repos/repo-tessarine" --repo-id bench \
      --encrypted > /dev/null
    "$tess" backup run --target "$repos/repo-tessarine" --source "$work/tree" \
      --source-id tree --writer-id bench --state-dir "$work/state" --json \
      --quiet > /dev/null
  fi
  if wanted tessarine; then rev=$(newest_revision); fi
  if wanted restic && [[ ! -d $repos/repo-restic ]]; then
    restic init -r "$repos/repo-restic" > /dev/null
    (cd "$work/tree" && restic -r "$repos/repo-restic" backup --compression off -q .)
  fi
  if wanted borg && borg_wanted && [[ ! -d $repos/repo-borg ]]; then
    borg init -e repokey-blake2 "$repos/repo-borg" > /dev/null
    (cd "$work/tree" && borg create --compression none "$repos/repo-borg::a" .)
  fi
}
