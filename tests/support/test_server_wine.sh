#!/bin/sh
# The test server for the Windows tests under wine (see test_server.cpp): makes the CA in folder
# $1, serves, and stops the server when standard input ends.
set -eu
here=$(dirname "$0")
sh "$here/make_test_ca.sh" "$1"
python3 "$here/test_server.py" "$1/server.pem" "$1/server.key" "$1/routes.json" \
  "$1/requests.log" 2>"$1/server.err" </dev/null &
server=$!
cat >/dev/null || true
kill "$server" 2>/dev/null || true
