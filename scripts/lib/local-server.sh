# Functions for a distribution server on loopback: a test CA, a certificate for 127.0.0.1 and
# an nginx started from deploy/nginx-local.conf.in. Sourced by scripts/demo and the e2e tests.

# make_tls DIR: DIR/ca.pem, DIR/server.pem, DIR/server.key (kept when present).
make_tls() {
  local dir=$1
  mkdir -p "$dir"
  [[ -f $dir/server.pem && -f $dir/ca.pem ]] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Vortelund Demo CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 3650 -extfile "$dir/ext.cnf" -out "$dir/server.pem" 2>/dev/null
}

# start_server STATE_DIR ROOT PORT TLS_DIR: starts nginx; its pid is in STATE_DIR/nginx.pid.
# Its workers run as the invoking user, so they read the served files wherever the clone lives
# (a home folder of mode 700 included). Started by root, nginx would otherwise hand its workers
# to an unprivileged account that cannot enter such a folder; started by anyone else, it keeps
# the invoking user already.
start_server() {
  local dir root port=$3 tls repo
  dir=$(realpath -m "$1") root=$(realpath -m "$2") tls=$(realpath -m "$4")
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkdir -p "$dir/tmp"
  sed -e "s|@DIR@|$dir|g" -e "s|@ROOT@|$root|g" -e "s|@PORT@|$port|g" \
    -e "s|@CERT@|$tls/server.pem|g" -e "s|@KEY@|$tls/server.key|g" \
    "$repo/deploy/nginx-local.conf.in" >"$dir/nginx.conf"
  if [[ $EUID -eq 0 ]]; then
    sed -i "s|^daemon on;\$|daemon on;\nuser $(id -un) $(id -gn);|" "$dir/nginx.conf"
  fi
  nginx -c "$dir/nginx.conf" -e "$dir/error.log"
}

# stop_server STATE_DIR: stops the nginx started by start_server, if it still runs.
stop_server() {
  local pidfile=$1/nginx.pid
  [[ -f $pidfile ]] || return 0
  kill "$(cat "$pidfile")" 2>/dev/null || true
  rm -f "$pidfile"
}
