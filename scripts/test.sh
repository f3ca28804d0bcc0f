#!/usr/bin/env bash
# Installs what the builds and tests need on a fresh machine, then builds and
# tests the three builds: native x86-64 with sanitizers, static AArch64 and
# static 32-bit ARM (their tests under qemu-user).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

pkgs=(cmake ninja-build g++ clang-14 llvm-14 libclang-rt-14-dev clang-19 googletest libbenchmark-dev
      g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user util-linux)
"$top/scripts/install.sh" "${pkgs[@]}"
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(native aarch64 armhf)
status=0
for b in "${builds[@]}"; do
  echo "=== build $b"
  log=$(mktemp)
  if ! "$top/scripts/build.sh" "$b" >"$log" 2>&1; then
    cat "$log"; rm -f "$log"; echo "build $b failed"; status=1; continue
  fi
  # What the configure step says (its notices) is shown. A static link warns
  # about getaddrinfo in GoogleTest; nothing else is expected. Any other
  # warning is shown with the whole compiler message it belongs to (the
  # step's lines up to the next one).
  awk 'function show() { if (bad) printf "%s", step; step = ""; bad = 0 }
       /^\[[0-9]+\/[0-9]+\] / { show(); built = 1 }
       !built && !/^ninja: no work to do/ { bad = 1 }
       { step = step $0 "\n" }
       /(warning|error):/ && !/getaddrinfo/ { bad = 1 }
       END { show() }' "$log"
  rm -f "$log"
  echo "=== test $b"
  (cd "$top/build/$b" && ctest --no-tests=error --output-on-failure -j"$(nproc)") || status=1
done
# The ELF library's fuzzer, for a bounded time (longer by hand: scripts/fuzz.sh N).
if [ $# -eq 0 ]; then
  echo "=== fuzz"
  log=$(mktemp)
  if "$top/scripts/fuzz.sh" "${ZAV_FUZZ_SECS:-30}" >"$log" 2>&1; then
    tail -n 4 "$log"
  else
    tail -n 40 "$log"; echo "fuzzing failed"; status=1
  fi
  rm -f "$log"
fi
exit $status
