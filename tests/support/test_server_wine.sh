#!/bin/sh
# The test server for the Windows tests under wine (see test_server.cpp), which can start a Linux
# process but neither talk to it through pipes nor wait for it: makes the CA in folder $1, serves,
# writes the port to $1/port, and stops the server when $1/stop appears or $1 goes away (or after
# ten minutes, should the test process have died).
set -eu
dir=$1
here=$(dirname "$0")
sh "$here/make_test_ca.sh" "$dir"
python3 "$here/test_server.py" "$dir/server.pem" "$dir/server.key" "$dir/routes.json" \
  "$dir/requests.log" </dev/null >"$dir/port.new" 2>"$dir/server.err" &
server=$!
while [ ! -s "$dir/port.new" ] && kill -0 "$server" 2>/dev/null; do sleep 0.05; done
mv "$dir/port.new" "$dir/port"
i=0
while [ ! -e "$dir/stop" ] && [ -d "$dir" ] && [ $i -lt 12000 ]; do
  sleep 0.05
  i=$((i + 1))
done
kill "$server" 2>/dev/null || true
