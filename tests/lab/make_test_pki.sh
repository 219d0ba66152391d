#!/bin/sh
# make_test_pki.sh <out dir> <account host>...
# The test world's certificates: a test CA (which the test build trusts), a
# server certificate it signs for the account service's host names and the
# loopback test names, and an untrusted self-signed pair for the negative cases.
set -eu
out=$1
shift
mkdir -p "$out"
cd "$out"

sans="DNS:localhost,DNS:primary.account.vexa.test,DNS:mirror1.account.vexa.test"
sans="$sans,DNS:mirror2.account.vexa.test,DNS:mirror3.account.vexa.test,IP:127.0.0.1"
for host in "$@"; do
  sans="$sans,DNS:${host%%:*}"
done

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
leaf_ext=$(mktemp)
trap 'rm -f "$leaf_ext" server.csr untrusted.csr untrusted-ca.key ca.srl untrusted-ca.srl' EXIT
printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n' "$sans" >"$leaf_ext"

ca() {  # ca <key> <pem> <name>
  key "$1"
  openssl req -x509 -new -key "$1" -out "$2" -days 3650 -subj "/CN=$3" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
leaf() {  # leaf <key> <pem> <ca key> <ca pem>
  key "$1"
  openssl req -new -key "$1" -out "${2%.pem}.csr" -subj "/CN=vexa test server"
  openssl x509 -req -in "${2%.pem}.csr" -CA "$4" -CAkey "$3" -CAcreateserial -out "$2" \
    -days 3650 -extfile "$leaf_ext" 2>/dev/null
}

ca ca.key ca.pem "vexa test CA"
leaf server.key server.pem ca.key ca.pem
ca untrusted-ca.key untrusted-ca.pem "vexa untrusted CA"
leaf untrusted.key untrusted.pem untrusted-ca.key untrusted-ca.pem
