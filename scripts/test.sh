#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test suite
# (pytest over the built package and the C++ tests). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh

BUILD_DIR=${KX_BUILD_DIR:-build}
# C++ tests first (they are quick); pytest exits non-zero when it finds no tests.
echo "test: the C++ suites (ctest), then the Python suites (pytest)"
ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -E '^pytest$'
/usr/bin/python3 -m pytest -q tests "$@"
echo "test: every suite passed"
