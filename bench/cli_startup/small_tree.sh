# Sourced by the start-up bench and scripts/startup_order.sh: the small
# tree both time or profile, indexed by the binary under test, with HOME
# inside the work directory so no user setting reaches the runs.
#
#   small_tree BIN WORK   # WORK/tree, WORK/store; exports HOME=WORK/home
small_tree() {
  export HOME="$2/home"
  mkdir -p "$HOME" "$2/tree/docs" "$2/tree/src"
  for i in 1 2 3 4 5 6 7 8; do
    : >"$2/tree/docs/report-$i.txt"
    : >"$2/tree/src/module-$i.cc"
  done
  "$1" index build --path "$2/tree" --index-store "$2/store" --quiet >/dev/null
}
