#!/usr/bin/env bash
# Configures (once) and builds every extension module into the package tree.
# KX_WERROR=1 turns compiler warnings into errors; KX_LTO=1 turns on link-time
# optimisation (off by default: slower builds for no measured gain).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${KX_BUILD_DIR:-build}
GEN=()
if command -v ninja >/dev/null 2>&1 && [ ! -f "$BUILD_DIR/Makefile" ]; then
  GEN=(-G Ninja)
fi
WERROR=OFF
if [ "${KX_WERROR:-0}" = "1" ]; then
  WERROR=ON
fi
LTO=OFF
if [ "${KX_LTO:-0}" = "1" ]; then
  LTO=ON
fi
echo "build: configuring $BUILD_DIR/ and building the extension modules into the package" \
  "tree (a cold build takes under a minute on 8 cores; with ccache a rebuild, seconds)"
start=$SECONDS
cmake -S . -B "$BUILD_DIR" "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release -DKX_WERROR=$WERROR \
  -DKX_LTO=$LTO >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
echo "build: $(wc -l < kestrix/native-modules.txt) extension modules up to date" \
  "in $((SECONDS - start)) s"
