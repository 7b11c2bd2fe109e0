# Runs a CTest suite once, or round after round beside a CPU hog to bring out
# tests that lean on timing. Sourced by scripts/test and scripts/test-windows.
#
#   TARVO_REPEAT=N   run each suite N times over (0 or unset: once, as usual)

# tarvo_hog_start: one busy loop per processor, at the suite's own priority,
# stopped by tarvo_hog_stop (also on exit).
tarvo_hog_pids=()
tarvo_hog_start() {
  [ -n "${TARVO_HOG:-}" ] && return 0  # a calling script runs one already
  local i
  for i in $(seq "$(nproc)"); do
    (while :; do :; done) &
    tarvo_hog_pids+=($!)
  done
  trap tarvo_hog_stop EXIT
  export TARVO_HOG=1
  echo "-- CPU hog: ${#tarvo_hog_pids[@]} busy loops"
}
tarvo_hog_stop() {
  [ ${#tarvo_hog_pids[@]} -eq 0 ] && return 0
  kill "${tarvo_hog_pids[@]}" 2>/dev/null || true
  wait "${tarvo_hog_pids[@]}" 2>/dev/null || true
  tarvo_hog_pids=()
}

# tarvo_ctest DIR [CTEST ARGS]: the suite in DIR once, or TARVO_REPEAT rounds,
# each logged to DIR/rounds/N.log, going on after a failure; the end names each
# failing test with the rounds it failed in.
tarvo_ctest() {
  local dir=$1
  shift
  local rounds=${TARVO_REPEAT:-0}
  if [ "$rounds" -le 0 ]; then
    ctest --test-dir "$dir" --output-on-failure "$@"
    return
  fi
  mkdir -p "$dir/rounds"
  local -A failed=()
  local round status=0 log name
  for round in $(seq "$rounds"); do
    log="$dir/rounds/$round.log"
    if ctest --test-dir "$dir" --output-on-failure "$@" >"$log" 2>&1; then
      echo "-- $dir: round $round of $rounds passed"
      continue
    fi
    status=1
    echo "-- $dir: round $round of $rounds FAILED (log: $log)"
    while read -r name; do
      failed[$name]+=" $round"
      echo "   $name"
    done < <(sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p')
  done
  if [ "$status" -eq 0 ]; then
    echo "-- $dir: $rounds rounds, no failure"
  else
    echo "-- $dir: failures in $rounds rounds:"
    for name in "${!failed[@]}"; do
      echo "   $name: round(s)${failed[$name]}"
    done
  fi
  return "$status"
}
