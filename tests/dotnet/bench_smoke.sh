#!/bin/sh
# The C# benchmark keeps working: every case once, against a stand-in of its
# own; nothing judges a time.
#   bench_smoke.sh TARVO_SIM BENCH MODULE FOLDER
set -eu
sim=$1 bench=$2 module=$3 dir=$4
channel="tarvo-dotnet-bench-smoke-$$"
mkdir -p "$dir"
"$sim" --no-tcp --channel "$channel" </dev/null >"$dir/sim.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
# Until the stand-in says it serves (or has stopped).
while ! grep -q serving "$dir/sim.log"; do
  kill -0 "$pid" 2>/dev/null || { cat "$dir/sim.log"; exit 1; }
  sleep 0.05
done
"$bench" --channel "$channel" --flat "$module" --processes 2 --repetitions 1 --rounds 2 --block 2 --warmup 0 \
  --json "$dir/smoke.json"
grep -q '"GetInt (round trip)"' "$dir/smoke.json"
