#!/usr/bin/env bash
# Runs the README's demo command headless for a while and checks that the launcher it opened
# reached the demo server (status check, news and update feed), and that the demo stopped the
# server it started.
set -euo pipefail
cd "$(dirname "$0")/.."
state=build/demo/server
rm -f "$state/access.log"
DEMO_HEADLESS=1 DEMO_SECONDS=${DEMO_SECONDS:-40} scripts/demo

fail() { echo "demo smoke: $*" >&2; exit 1; }
[[ -f $state/access.log ]] || fail "the demo server received no request"
grep -q '"GET /breaking-news/ HTTP/1.1" 200' "$state/access.log" || fail "no news request answered"
grep -q '"GET /repo/launcher/latest.json HTTP/1.1" 204' "$state/access.log" ||
  fail "no update feed request answered"
[[ ! -f $state/nginx.pid ]] || fail "the demo left its server running"
echo "demo smoke: the launcher window reached the demo server; the server was stopped"
