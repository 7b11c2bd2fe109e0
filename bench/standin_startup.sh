#!/usr/bin/env bash
# How fast tarvo-sim starts serving with the full built-in catalogue, and
# how much memory it holds then: the time from starting the program to its
# "serving" line, and its peak resident memory at that point (read from
# /proc, so Linux only). A list of one dataref (--catalog) gives the
# program's own share for comparison. Writes the figures as JSON and fails
# when the full catalogue is over either target (0.5 s, 50 MB).
#
#   bench/standin_startup.sh TARVO_SIM OUTPUT.json [RUNS]
set -euo pipefail
sim=$1 out=$2 runs=${3:-10}
target_ms=500 target_mb=50

# measure ARGS...: sets median_ms, max_ms and peak_mb over the runs.
measure() {
  local times=() peaks=() i start end pid line
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    coproc SIM { exec "$sim" --port 0 --no-channel "$@"; }
    pid=$SIM_PID
    read -r line <&"${SIM[0]}"
    end=$(date +%s%N)
    case $line in
      *serving*) ;;
      *) echo "tarvo-sim did not start: $line" >&2; exit 1 ;;
    esac
    peaks+=("$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")")
    times+=("$(((end - start) / 1000))")
    kill -TERM "$pid"
    wait "$pid" || true
  done
  median_ms=$(printf '%s\n' "${times[@]}" | sort -n | awk '{v[NR] = $1} END {printf "%.1f", v[int((NR + 1) / 2)] / 1000}')
  max_ms=$(printf '%s\n' "${times[@]}" | sort -n | awk 'END {printf "%.1f", $1 / 1000}')
  peak_mb=$(printf '%s\n' "${peaks[@]}" | sort -n | awk 'END {printf "%.1f", $1 / 1024}')
}

one=$(mktemp)
trap 'rm -f "$one"' EXIT
printf '2 1210 one dataref\n\nsim/time/paused\tint\tn\tboolean\n' > "$one"
measure --catalog "$one"
small_median=$median_ms small_max=$max_ms small_peak=$peak_mb
measure

cat > "$out" <<JSON
{
  "runs": $runs,
  "full_catalogue": {"start_to_serving_median_ms": $median_ms, "start_to_serving_max_ms": $max_ms,
                     "peak_resident_mb": $peak_mb},
  "one_dataref": {"start_to_serving_median_ms": $small_median, "start_to_serving_max_ms": $small_max,
                  "peak_resident_mb": $small_peak},
  "targets": {"start_to_serving_ms": $target_ms, "peak_resident_mb": $target_mb}
}
JSON
echo "stand-in start to serving, $runs runs: full catalogue median $median_ms ms, max $max_ms ms" \
  "(target $target_ms ms), peak resident $peak_mb MB (target $target_mb MB);" \
  "one dataref: median $small_median ms, peak $small_peak MB"
if awk "BEGIN {exit !($max_ms > $target_ms || $peak_mb > $target_mb)}"; then
  echo "over target" >&2
  exit 1
fi
