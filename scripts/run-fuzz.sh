#!/usr/bin/env bash
# Runs the fuzz targets built in build-fuzz/.
#   run-fuzz.sh --replay   every seed and kept regression input through each
#                          target once (what `make test` runs); fails on any crash
#   run-fuzz.sh SECONDS    each target for SECONDS from its seeds and kept
#                          inputs (the documents' own XML members seed the
#                          office cuts); new findings go to build-fuzz/findings/
set -uo pipefail
cd "$(dirname "$0")/.."
status=0

inputs_of() {
  local dir
  for dir in "fuzz/seeds/$1" "fuzz/regressions/$1"; do
    [ -d "$dir" ] && find "$dir" -type f
  done
}

if [ "${1:-}" = --replay ]; then
  for binary in build-fuzz/fuzz_*; do
    target=$(basename "$binary")
    mapfile -t files < <(inputs_of "$target")
    log="build-fuzz/replay-$target.log"
    if [ ${#files[@]} -eq 0 ]; then
      echo "$target: no seed inputs"
      status=1
    elif "$binary" -rss_limit_mb=2048 -timeout=30 "${files[@]}" >"$log" 2>&1; then
      echo "$target: ${#files[@]} inputs replayed"
    else
      echo "$target: a seed or kept input fails (see $log)"
      tail -n 30 "$log"
      status=1
    fi
  done
  echo "fuzz replay: $([ $status -eq 0 ] && echo passed || echo FAILED)"
  exit $status
fi

seconds="${1:-60}"

# The XML members of real office documents, with the byte that picks their
# format in front, seed the office cuts.
office_seeds=build-fuzz/seeds/fuzz_office_cuts
mkdir -p "$office_seeds"
documents=bench/corpus
[ -d ../shared/corpus ] && documents=../shared/corpus
python3 - "$documents" "$office_seeds" <<'PY'
import pathlib, re, sys, zipfile
members = {"docx": (0, r"word/document\.xml"), "xlsx": (1, r"xl/sharedStrings\.xml"),
           "pptx": (2, r"ppt/slides/slide\d+\.xml")}
out = pathlib.Path(sys.argv[2])
for document in sorted(pathlib.Path(sys.argv[1]).iterdir()):
    kind = members.get(document.suffix[1:])
    if kind is None:
        continue
    with zipfile.ZipFile(document) as archive:
        for name in archive.namelist():
            if re.fullmatch(kind[1], name):
                seed = out / (document.stem + "-" + name.replace("/", "_"))
                seed.write_bytes(bytes([kind[0]]) + archive.read(name))
PY

for binary in build-fuzz/fuzz_*; do
  target=$(basename "$binary")
  work="build-fuzz/corpus/$target"
  findings="build-fuzz/findings/$target"
  mkdir -p "$work" "$findings"
  seeds=()
  for dir in "fuzz/seeds/$target" "fuzz/regressions/$target" "build-fuzz/seeds/$target"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  # Known crash inputs must pass before new ground is explored.
  if [ -d "fuzz/regressions/$target" ] && ls "fuzz/regressions/$target"/* >/dev/null 2>&1; then
    if ! "$binary" "fuzz/regressions/$target"/* >"$findings/regressions.log" 2>&1; then
      echo "$target: a kept regression input fails again (see $findings/regressions.log)"
      status=1
    fi
  fi
  # The largest real document member (about 104 KiB) and the largest whole
  # Office 97-2003 seed (77 KiB) must fit whole.
  max_len=65536
  case "$target" in fuzz_office_cuts|fuzz_legacy_office) max_len=131072 ;; esac
  "$binary" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" "$work" "${seeds[@]}" >"$findings/run.log" 2>&1
  result=$?
  runs=$(grep -o 'Done [0-9]* runs' "$findings/run.log" | grep -o '[0-9]*' | tail -n 1)
  crashes=$(ls "$findings" | grep -c -E '^(crash|leak|timeout|oom|slow-unit)-' || true)
  echo "$target: ${runs:-?} executions in ${seconds}s, ${crashes} findings (exit $result)"
  [ "$result" -ne 0 ] && status=1
done
exit $status
