#!/usr/bin/env bash
# Makes the throwaway CA of an example run and the two certificates that it
# issues, with the Debian openssl tool, never the OpenSSL library:
#   DIR/host-config/server.crt, server.key     the host's, for 127.0.0.1
#   DIR/host-config/ca-certs/HASH.0            the CA, which issues the clients'
#   DIR/client-config/client.crt, client.key   the client's, naming "UUID=<UUID>;"
#   DIR/client-config/trust/HASH.0             the CA, which issued the host's
# Directories of trusted CAs take the certificate under its subject hash. The
# CA's key is deleted at once; the caller deletes the two others when done.
#
# Usage: scripts/example_pki.sh DIR UUID
set -euo pipefail
dir=$1 uuid=$2
mkdir -p "$dir"/{pki,host-config/ca-certs,client-config/trust}
umask 077
cd "$dir/pki"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1"; }
key ca.key
openssl req -x509 -new -key ca.key -out ca.crt -days 1 -subj "/CN=velto example run CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
issue() {  # NAME SUBJECT EXTENSIONS
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$2"
  printf '%b' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -out "$1.crt" -days 1 -extfile "$1.ext"
}
issue server "/CN=127.0.0.1" \
  'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n'
issue client "/CN=velto example client;UUID=$uuid;" \
  'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n'
rm ca.key
hash=$(openssl x509 -hash -noout -in ca.crt)
cp ca.crt "../host-config/ca-certs/$hash.0"
cp ca.crt "../client-config/trust/$hash.0"
mv server.crt server.key ../host-config/
mv client.crt client.key ../client-config/
