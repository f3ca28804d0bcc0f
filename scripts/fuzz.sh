#!/usr/bin/env bash
# Builds the libFuzzer target of the ELF library with clang and runs it.
#   scripts/fuzz.sh [SECONDS [LIBFUZZER OPTIONS...]]   (default 60)
# The corpus starts from the compiled test objects, the hand-made ones of
# tests/fuzz/seeds/ and their containers (plain, scrambled and compiled for
# each target); inputs that once failed (tests/fuzz/crashes/) are replayed
# first. A new crash is written to build/fuzz/; copy it into
# tests/fuzz/crashes/ and add a unit test for it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift || true
dir=$top/build/fuzz
cmake -S "$top/tests/fuzz" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j4 >/dev/null
mkdir -p "$dir/corpus" "$dir/seeds"
for src in "$top"/tests/elf/fixtures/*.c "$top"/tests/tool/fixtures/*.c; do
  stem=$(basename "$src" .c)
  clang-14 -O2 -target bpf -c "$src" -o "$dir/seeds/$stem.o"
  clang-14 -O2 -g -target bpf -c "$src" -o "$dir/seeds/${stem}_g.o"
done
# Hand-made objects of shapes the conversion refuses (tests/fuzz/seeds/).
cp "$top"/tests/fuzz/seeds/*.o "$dir/seeds/"
# containers of the seed objects, plain and scrambled, plain and compiled
"$dir/qel_seeds" "$dir/seeds" "$dir"/seeds/*.o
# The library's own refusal lines (standard output) are what it should say to
# inputs it refuses, not findings: the run closes the target's standard
# output, so the log holds libFuzzer's lines and any report (standard error).
crashes=("$top"/tests/fuzz/crashes/*)
if [ -e "${crashes[0]}" ]; then
  "$dir/elf_fuzz" -close_fd_mask=1 -runs=1 "${crashes[@]}"
fi
cd "$dir"
./elf_fuzz -close_fd_mask=1 -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$@" corpus seeds
