#!/bin/sh
# Makes a throw-away certificate authority and a server certificate for 127.0.0.1 / localhost
# in folder $1: ca.pem (to trust), server.pem and server.key (for the server).
# Both certificates are valid from a day back: a client whose clock lags the one that made them
# (under wine on a loaded machine, the Windows side reads its time from the wine server) would
# otherwise find them not yet valid for the first moments.
set -eu
cd "$1"
start=$(date -u -d '1 day ago' +%Y%m%d%H%M%SZ)
cat >ca.cnf <<CONFIG
[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
subjectAltName = IP:127.0.0.1,IP:::1,DNS:localhost
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CONFIG
: >index.txt
openssl rand -hex 8 >serial
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout ca.key -out ca.csr -subj "/CN=Vortelund test CA" 2>/dev/null
openssl ca -batch -notext -config ca.cnf -selfsign -keyfile ca.key -in ca.csr -out ca.pem \
  -startdate "$start" -days 3 -extensions ca_ext 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in server.csr \
  -out server.pem -startdate "$start" -days 3 -extensions server_ext 2>/dev/null
