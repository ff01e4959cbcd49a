#!/bin/sh
# Makes a throw-away certificate authority and a server certificate for 127.0.0.1 / localhost
# in folder $1: ca.pem (to trust), server.pem and server.key (for the server).
# The CA's key is RSA, so the certificates carry RSA signatures: wine's certificate check can fail
# an ECDSA signature whose r or s is shorter than the key (about one signature in 128), which
# refused the test server now and then in the Windows tests. The server's key stays EC.
set -eu
cd "$1"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
  -keyout ca.key -out ca.pem -subj "/CN=Vortelund test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf '%s\n' "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost" "basicConstraints=CA:FALSE" \
  "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
