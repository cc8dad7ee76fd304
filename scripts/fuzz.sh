#!/usr/bin/env bash
# Fuzzes the bcolz reader: builds its libFuzzer target with clang and the address
# and undefined-behaviour sanitizers, then feeds it truncated and mangled chunk and
# metadata files, starting from valid tables and tests/cpp/fuzz_corpus.
#
#   scripts/fuzz.sh [seconds] [workers] [more libFuzzer flags]   (default 60 s, 1 worker)
#
# A finding is written to build/fuzz/crash-*; copy it into tests/cpp/fuzz_corpus/
# once mended, so the GoogleTest replay keeps it mended.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
WORKERS=${2:-1}
shift $(( $# < 2 ? $# : 2 ))

OUT=${KX_FUZZ_DIR:-build/fuzz}
mkdir -p "$OUT/obj" "$OUT/corpus"
CXX=(clang++)
if command -v ccache >/dev/null 2>&1; then CXX=(ccache clang++); fi
FLAGS=(-std=c++17 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Isrc -Itests/cpp)
OBJS=()
for src in src/bcolz/bcolz.cpp src/bcolz/json.cpp tests/cpp/writer.cpp \
           tests/cpp/fuzz_harness.cpp tests/cpp/fuzz_bcolz.cpp; do
  obj="$OUT/obj/$(basename "$src" .cpp).o"
  "${CXX[@]}" "${FLAGS[@]}" -c "$src" -o "$obj" &
  OBJS+=("$obj")
done
wait
clang++ "${FLAGS[@]}" "${OBJS[@]}" $(pkg-config --libs blosc) -o "$OUT/fuzz_bcolz"

rm -rf "$OUT/seeds"
KX_FUZZ_WRITE_SEEDS="$OUT/seeds" "$OUT/fuzz_bcolz"

# Work files go to memory where it exists: the harness writes a table per input.
if [ -d /dev/shm ]; then export TMPDIR=/dev/shm; fi
ARGS=(-max_total_time="$SECONDS_TO_RUN" -dict=tests/cpp/fuzz.dict -max_len=16384
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$OUT/" -print_final_stats=1)
if [ "$WORKERS" -gt 1 ]; then ARGS+=(-fork="$WORKERS"); fi
exec "$OUT/fuzz_bcolz" "${ARGS[@]}" "$@" "$OUT/corpus" "$OUT/seeds" tests/cpp/fuzz_corpus
