#!/usr/bin/env bash
# Configures (once) and builds every extension module into the package tree,
# printing one line; cmake's and ninja's output go to $BUILD_DIR/build.log.
# KX_WERROR=1 turns compiler warnings into errors; KX_LTO=1 turns on link-time
# optimisation (off by default: slower builds for no measured gain).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh

BUILD_DIR=${KX_BUILD_DIR:-build}
WERROR=OFF
if [ "${KX_WERROR:-0}" = "1" ]; then
  WERROR=ON
fi
LTO=OFF
if [ "${KX_LTO:-0}" = "1" ]; then
  LTO=ON
fi
what=("the extension modules")
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  what=("configuring $BUILD_DIR/, then the extension modules" "under a minute on 8 cores")
fi
start=$SECONDS
step_begin build "$BUILD_DIR/build.log" "${what[@]}"
cmake_build . "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKX_WERROR=$WERROR -DKX_LTO=$LTO
step_end "$(wc -l < kestrix/native-modules.txt) modules up to date in $((SECONDS - start)) s"
