#!/usr/bin/env bash
# Configures (once) and builds every extension module into the package tree.
# KX_WERROR=1 turns compiler warnings into errors.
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
cmake -S . -B "$BUILD_DIR" "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release -DKX_WERROR=$WERROR >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
