#!/usr/bin/env bash
# Starts the helper on a fresh copy of the demo server tree in examples/,
# with a configuration beside the built executable, reading requests from
# the terminal.
set -euo pipefail
cd "$(dirname "$0")/.."

demo="$PWD/build/demo-server"
rm -rf "$demo"
cp -r examples/server "$demo"
cat > build/norrith-helper.cfg <<CFG
# Written by make run: the demo server tree and a verbose log.
basedir = $demo
loglevel = 3
liveindex = off
CFG

cat >&2 <<'HELP'
norrith-helper on the demo tree (log: build/norrith.log). Try:
  1 INTF
  2 USER demo REQ {command=searchFiles;filter=report;}
  3 USER demo REQ command=searchFiles&filter=gnu&filterField=content
  4 USER anna@example.org REQ {command=fetchFilesIndex;}
  5 QUIT
HELP
exec build/norrith-helper
