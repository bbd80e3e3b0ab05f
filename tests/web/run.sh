#!/usr/bin/env bash
# Runs the browser tests: installs the pinned playwright-core from the lock
# file into the build tree (npm ci, only when the lock changed), then runs
# the test files there under Node's test runner. Screenshots stay in
# $TESS_WEB_WORK/screenshots.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="${TESS_WEB_WORK:?TESS_WEB_WORK names the work directory}"
mkdir -p "$work"
if ! cmp -s "$src/package-lock.json" "$work/package-lock.json" ||
   [[ ! -f "$work/node_modules/playwright-core/package.json" ]]; then
  cp "$src/package.json" "$src/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
# Only the tests of this tree: none left over from an earlier checkout.
rm -f "$work"/*_test.js
cp "$src"/harness.js "$src"/*_test.js "$work/"
cd "$work"
exec node --test --test-concurrency=1 ./*_test.js
