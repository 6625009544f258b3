#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs the main job: kelmar
# listens on a free loopback port, dovrin sends it the sample messages, and
# kelmar is stopped again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/release varnel kelmar dovrin

bin=build/release/src
"$bin/varnel" -version
"$bin/dovrin" -version

work="$(mktemp -d)"
kelmar_pid=""
cleanup() {
  if [ -n "$kelmar_pid" ]; then
    kill "$kelmar_pid" 2>/dev/null || true
    wait "$kelmar_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/kelmar" -address 127.0.0.1:0 >"$work/kelmar.out" 2>"$work/kelmar.err" &
kelmar_pid=$!

# kelmar prints the bound address as: listening on "127.0.0.1:PORT"
address=""
for _ in $(seq 1 100); do
  address="$(sed -n 's/^listening on "\(.*\)"$/\1/p' "$work/kelmar.out")"
  [ -n "$address" ] && break
  if ! kill -0 "$kelmar_pid" 2>/dev/null; then
    cat "$work/kelmar.err" >&2
    echo "run: kelmar did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$address" ]; then
  echo "run: kelmar did not report its address" >&2
  exit 1
fi
echo "== kelmar listening on $address"

echo "== dovrin: the sample messages and kelmar's acknowledgements"
"$bin/dovrin" -address "$address" samples/*.hl7

echo "== kelmar: what it received"
cat "$work/kelmar.out"
