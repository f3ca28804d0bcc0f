#!/usr/bin/env bash
# The main job on this machine: builds the native tool, starts the module
# stand-in and runs zavtool against it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" native >/dev/null
b=$top/build/native
log=$(mktemp)
"$b/tests/zav_standin" --log "$log" > "$log.port" &
standin=$!
trap 'kill $standin 2>/dev/null; rm -f "$log" "$log.port"' EXIT
for _ in $(seq 50); do [ -s "$log.port" ] && break; sleep 0.1; done
export ZAV_STANDIN_PORT=$(awk '{print $2}' "$log.port")
echo "module stand-in on netlink port $ZAV_STANDIN_PORT"

run() { echo; echo "\$ zavtool $*"; "$b/zavtool" "$@" || echo "(exit status $?)"; }
run            # version check, then the command list
run in         # a prefix with three candidates
echo
echo "requests the stand-in received:"
cat "$log"
