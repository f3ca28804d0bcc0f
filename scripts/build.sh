#!/usr/bin/env bash
# Configures and builds one of the three builds into build/<name>.
#   scripts/build.sh native|aarch64|armhf
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
name=${1:-native}
dir=$top/build/$name
# The cross builds are tested under qemu and carry no debug information,
# which saves a quarter of their compile time; the native build keeps it
# for the sanitizers' reports.
nodebug=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")
case $name in
  native)  args=(-DZAV_SANITIZE=ON -DZAV_TEST_HOOKS=ON) ;;
  aarch64) args=(-DCMAKE_TOOLCHAIN_FILE=$top/cmake/aarch64.cmake "${nodebug[@]}") ;;
  armhf)   args=(-DCMAKE_TOOLCHAIN_FILE=$top/cmake/armhf.cmake "${nodebug[@]}") ;;
  *) echo "usage: $0 native|aarch64|armhf" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
