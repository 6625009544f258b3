#!/bin/sh
# Makes the test certificates into the folder $1 (see certificates.h): two
# unrelated CAs and leaf certificates with EC P-256 keys, valid for two
# days. Written into a fresh folder that is renamed into place, so a reader
# sees all files or none.
set -eu
dir="$1"
[ -d "$dir" ] && exit 0
mkdir -p "$(dirname "$dir")"
tmp="$(mktemp -d "$dir.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj /CN=varnel-test-ca 2>/dev/null
openssl req -x509 $ec -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=other-ca 2>/dev/null
# leaf NAME CA EXTENSION
leaf() {
  openssl req $ec -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf '%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 2 \
    -extfile "$1.ext" 2>/dev/null
  rm "$1.csr" "$1.ext"
}
leaf server ca "subjectAltName=IP:127.0.0.1,DNS:localhost"
leaf ip-only ca "subjectAltName=IP:127.0.0.1"
leaf host-only ca "subjectAltName=DNS:localhost"
leaf client ca "extendedKeyUsage=clientAuth"
leaf stranger other-ca "extendedKeyUsage=clientAuth"
chmod 700 "$tmp"
cd /
mv -T "$tmp" "$dir" 2>/dev/null || true
