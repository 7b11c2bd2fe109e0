#!/usr/bin/env bash
# Text that is not ASCII crosses from the Windows tool (under Wine) to the
# Linux stand-in and back byte for byte: dataref names, values, messages and
# file names, each compared as bytes.
# Usage: windows_text.sh TARVO_EXE LINUX_TARVO_SIM   (Wine's prefix as set up)
set -euo pipefail
tool=$1
sim=$2
wine=${TARVO_WINE:-wine}

work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

text='Grüße ✈'
name='test/größe'
cat >"$work/datarefs.json" <<JSON
[
  {"name": "test/text", "type": "byte[40]", "writable": true, "value": "N172SP"},
  {"name": "$name", "type": "int", "writable": true, "value": 7}
]
JSON
"$sim" --port 0 --no-channel --datarefs "$work/datarefs.json" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q serving "$work/sim.log" && break
  sleep 0.1
done
port=$(sed -n 's/.*serving tcp [0-9.]*:\([0-9]*\).*/\1/p' "$work/sim.log")
[ -n "$port" ] || { cat "$work/sim.log"; echo "the stand-in did not start" >&2; exit 1; }

failures=0
# The tool's standard output or error, without the CR that Windows puts
# before each LF.
tarvo() { "$wine" "$tool" --tcp "127.0.0.1:$port" "$@" | tr -d '\r'; }
expect() { # what, got, wanted
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  got:    %s\n  wanted: %s\n' "$1" "$(printf %s "$2" | od -An -tx1)" \
      "$(printf %s "$3" | od -An -tx1)" >&2
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

tarvo set test/text:string "$text"
expect "a value arrives as UTF-8" "$(tarvo get test/text:byte-array:12)" \
  "71 114 195 188 195 159 101 32 226 156 136 0"
expect "a value reads back" "$(tarvo get test/text:string)" "$text"
expect "a value reads back as JSON" "$(tarvo get test/text:string --json)" \
  "{\"name\":\"test/text\",\"offset\":0,\"type\":\"string\",\"value\":\"$text\"}"
expect "a name reaches the stand-in" "$(tarvo get "$name:int")" "7"
err=$("$wine" "$tool" --tcp "127.0.0.1:$port" get "$name-x:int" 2>&1 >/dev/null | tr -d '\r' | head -n 1 || true)
expect "a refused name comes back in the message" "$err" \
  "tarvo: get: refused by the simulator: tarvo::ProtocolException: unknown dataref: $name-x"
tarvo message "$text" --duration 2
expect "a message arrives as UTF-8" "$(sed -n 's/.*message for [0-9.]* s: //p' "$work/sim.log")" "$text"
tarvo record "$name:int" --count 2 --out "$work/flug-ü.csv" 2>/dev/null
expect "a file name is UTF-8" "$(sed -n 1p "$work/flug-ü.csv" 2>/dev/null | grep -o "$name" || true)" "$name"

[ "$failures" -eq 0 ] || { echo "$failures failed" >&2; exit 1; }
