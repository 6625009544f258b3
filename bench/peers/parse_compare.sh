#!/bin/sh
# Parse speed of the message model (bench_hl7's BM_Parse*, character-set
# decoding included) beside npm's simple-hl7 3.3.0 parsing the same bytes,
# measured in one run: messages per second, the best of ten repetitions
# each, and the ratio to simple-hl7.
#
# Usage: bench/peers/parse_compare.sh BUILD [BUILD...]
#   BUILD: a Release build folder with bench/bench_hl7 (the first one writes
#   the inputs; more builds, say of an older commit, get columns of their own).
# Needs node and npm; simple-hl7 is installed into $PEERS_DIR (default
# /tmp/varnel-bench-peers) on first use.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
peers=${PEERS_DIR:-/tmp/varnel-bench-peers}
[ $# -ge 1 ] || { echo "usage: $0 BUILD [BUILD...]" >&2; exit 2; }
if [ ! -d "$peers/node_modules/simple-hl7" ]; then
  npm install --silent --no-audit --no-fund --prefix "$peers" simple-hl7@3.3.0 >&2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1/bench/bench_hl7" --write_inputs="$work"
i=0
for build in "$@"; do
  i=$((i + 1))
  "$build/bench/bench_hl7" --benchmark_filter='BM_Parse' --benchmark_repetitions=10 \
    --benchmark_format=json >"$work/build$i.json"
  echo "$build" >"$work/build$i.name"
done
NODE_PATH="$peers/node_modules" node "$here/simple_hl7_parse.js" \
  "$work/adt.hl7" "$work/siu.hl7" "$work/mdm.hl7" >"$work/peer.txt"

python3 - "$work" "$i" <<'PY'
import json, os, sys
work, builds = sys.argv[1], int(sys.argv[2])
inputs = {"BM_ParseADT_A08": "adt.hl7", "BM_ParseSIU_S12": "siu.hl7", "BM_ParseMDM_T02_4MB": "mdm.hl7"}
peer = {}
for line in open(os.path.join(work, "peer.txt")):
    path, rate = line.split()
    peer[os.path.basename(path)] = float(rate)
cols = []
for b in range(1, builds + 1):
    best = {}
    for run in json.load(open(os.path.join(work, f"build{b}.json")))["benchmarks"]:
        if run.get("run_type") == "iteration" and run["run_name"] in inputs:
            best[run["run_name"]] = max(best.get(run["run_name"], 0.0), run["items_per_second"])
    cols.append((open(os.path.join(work, f"build{b}.name")).read().strip(), best))
for name, best in cols:
    print(f"build {name}")
header = f"{'message':<22}{'bytes':>10}{'simple-hl7/s':>14}"
for b in range(1, builds + 1):
    header += f"{f'build{b}/s':>14}{'ratio':>8}"
print(header)
for bench, file in inputs.items():
    size = os.path.getsize(os.path.join(work, file))
    line = f"{bench[8:]:<22}{size:>10}{peer[file]:>14.0f}"
    for _, best in cols:
        line += f"{best[bench]:>14.0f}{best[bench] / peer[file]:>8.2f}"
    print(line)
PY
