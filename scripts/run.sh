#!/usr/bin/env bash
# The main job: installs what is missing, builds varnel, kelmar and dovrin,
# and runs varnel end to end on this machine against the platform test
# double, with kelmar as the hospital system (scripts/demo/demo.py).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/release varnel kelmar dovrin

build/release/src/varnel -v
# The demo stops every process it started when it ends, also on Ctrl-C,
# SIGTERM or SIGHUP (its own handler plays the part of a trap).
exec /usr/bin/python3 -B scripts/demo/demo.py --bin build/release/src
