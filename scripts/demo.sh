#!/usr/bin/env bash
# The main job on this machine: builds the tool and the module stand-in (in
# build/demo, with the test hooks and without sanitizers or tests), starts
# the stand-in and runs zavtool against it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
b=$top/build/demo
# The stand-in needs root (it writes its replies into the tool's memory), and
# so do the private bpf file system and the packages: say so before building.
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/demo.sh: run it as root (it starts the module stand-in and mounts a private bpf file system)" >&2
  exit 1
fi
# Pins go to a private bpf file system, so the demo leaves none behind.
if [ -z "${ZAV_DEMO_NS:-}" ]; then
  # What the demo builds and runs with, installed where missing (the
  # stand-in is built beside the tests, whose configure needs GoogleTest).
  "$top/scripts/install.sh" cmake ninja-build g++ clang-14 googletest util-linux
  echo "building zavtool and the module stand-in in build/demo"
  # Configured once; the build step configures again when a CMake file changes.
  [ -f "$b/build.ninja" ] ||
    cmake -S "$top" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_TEST_HOOKS=ON >/dev/null
  cmake --build "$b" -j"$(nproc)" --target zavtool zav_standin >/dev/null
  exec env ZAV_DEMO_NS=1 unshare -m --propagation private "$0" "$@"
fi
mount -t bpf bpf /sys/fs/bpf
# Everything the demo writes stays in one folder, removed however it ends.
tmp=$(mktemp -d)
standin=
cleanup() {
  if [ -n "$standin" ]; then kill "$standin" 2>/dev/null || true; wait "$standin" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
log=$tmp/standin.log
# What the stand-in module holds at the start: an instance with its module
# information, a name map and function lists.
cat > "$tmp/state" <<'STATE'
instance hello hello.qel
modinfo hello 1 2026-12-16T08:00
namemap counters
namefunc tcp_hook on_tcp
idfunc 1000050 printf
evob 3 on_connect
STATE
"$b/tests/zav_standin" --log "$log" --state "$tmp/state" > "$tmp/port" &
standin=$!
for _ in $(seq 50); do [ -s "$tmp/port" ] && break; sleep 0.1; done
export ZAV_STANDIN_PORT=$(awk '{print $2}' "$tmp/port")
echo "module stand-in on netlink port $ZAV_STANDIN_PORT"

run() { echo; echo "\$ zavtool $*"; "$b/zavtool" "$@" || echo "(exit status $?)"; }
run            # the command list (the module is not asked)
run in         # a prefix with three candidates
run show instance
run s mod hello
run show namefunc
run show idfunc
run show evob
run show knamemap
run incuse impl  # prints nothing; exit status 0
run run hello one two
run unload knamemap counters
run unload instance hello
run show instance
run init       # the kernel's symbols, pushed to the module

# A program from C source: compiled for BPF, converted to a container with
# native code for this processor, its map created and pinned, loaded.
obj=$tmp/counter.o
clang-14 -O2 -target bpf -c "$top/examples/counter.c" -o "$obj"
run load qel "$obj"
echo "pinned: $(ls /sys/fs/bpf/zav/maps/)"
run show instance
run load qel "$obj"             # refused: the instance exists
run load qel -r -i counter2 "$obj"
run show instance
run unload instance counter
run unload all-instance
run show instance
echo
echo "requests the stand-in received, besides the family lookups and the"
echo "version queries (payloads cut to 32 bytes, symbol pushes counted):"
grep -e '^req ' "$log" | grep -v -e 'cmd=0x0 ' -e 'cmd=0x[12]0000 ' | sed -E 's/(payload=.{64}).*/\1.../'
echo "$(grep -c '^ksym ' "$log") kernel symbol requests"
echo "what the stand-in made of the loads:"
grep -e '^load' -e '^namemap' "$log"
