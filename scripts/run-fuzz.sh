#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds, starting from its
# seed inputs and the kept regression inputs, and prints executions and
# crashes per target. New findings are written to build-fuzz/findings/.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
status=0
for binary in build-fuzz/fuzz_*; do
  target=$(basename "$binary")
  work="build-fuzz/corpus/$target"
  findings="build-fuzz/findings/$target"
  mkdir -p "$work" "$findings"
  seeds=()
  for dir in "fuzz/seeds/$target" "fuzz/regressions/$target"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  # Known crash inputs must pass before new ground is explored.
  if [ -d "fuzz/regressions/$target" ] && ls "fuzz/regressions/$target"/* >/dev/null 2>&1; then
    if ! "$binary" "fuzz/regressions/$target"/* >"$findings/regressions.log" 2>&1; then
      echo "$target: a kept regression input fails again (see $findings/regressions.log)"
      status=1
    fi
  fi
  "$binary" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" "$work" "${seeds[@]}" >"$findings/run.log" 2>&1
  result=$?
  runs=$(grep -o 'Done [0-9]* runs' "$findings/run.log" | grep -o '[0-9]*' | tail -n 1)
  crashes=$(ls "$findings" | grep -c -E '^(crash|leak|timeout|oom)-' || true)
  echo "$target: ${runs:-?} executions in ${seconds}s, ${crashes} findings (exit $result)"
  [ "$result" -ne 0 ] && status=1
done
exit $status
