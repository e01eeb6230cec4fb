#!/usr/bin/env bash
# The OBS page's figures beside those of an older page, in one run
# (tests/pages/bench_page.js): arrival to destination for a streamed feed,
# the recovery after a 2 s stall, and Chromium's CPU playing and idle. The
# older page is the given revision's obs.html, obs.js and style.css, served
# from a temporary folder.
#   scripts/bench-page.sh              against 41b505a (the page before the 60-ms lead)
#   scripts/bench-page.sh REV          against another revision
#   BENCH_PAGE_STEADY=s BENCH_PAGE_CPU=s BENCH_PAGE_RECOVERY_LIMIT=s   durations
# About five minutes; prints figures and never fails on one.
set -uo pipefail
cd "$(dirname "$0")/.."
base="${1:-41b505a}"
if [ ! -d tests/pages/node_modules ]; then
  (cd tests/pages && npm ci --no-audit --no-fund --loglevel=error) >&2 || exit 1
fi
old=$(mktemp -d /tmp/orvessa-bench-page.XXXXXX)
trap 'rm -rf "$old"' EXIT
for file in obs.html obs.js style.css; do
  git show "$base:src/quilmar/$file" >"$old/$file" || exit 1
done
node tests/pages/bench_page.js "$old" src/quilmar "page at $(git rev-parse --short "$base")" \
  "page at $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src/quilmar || echo '+')"
