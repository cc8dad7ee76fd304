#!/usr/bin/env bash
# The leak check: tests/leaks under Debian's debug interpreter
# (python3.11-dbg), against modules built for it, so that
# sys.gettotalrefcount counts every reference the modules take and drop (a
# module built for the release interpreter leaves that total untouched). The
# modules are built in a copy of the tree of its own (build-leakcheck/tree,
# see copy-tree.sh). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
WORK=${KX_LEAKCHECK_DIR:-$PWD/build-leakcheck}
scripts/copy-tree.sh "$WORK"

GEN=()
if command -v ninja >/dev/null 2>&1 && [ ! -f "$WORK/build/Makefile" ]; then
  GEN=(-G Ninja)
fi
cmake -S "$WORK/tree" -B "$WORK/build" "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release -DKX_TESTS=OFF \
  -DPython_EXECUTABLE=/usr/bin/python3.11-dbg >/dev/null
cmake --build "$WORK/build" -j "$(nproc)"

cd "$WORK/tree"
# pandas' and numpy's release-built objects warn when the debug collector
# meets them: those warnings are no finding of this check.
/usr/bin/python3.11-dbg -m pytest -q -p no:cacheprovider -W ignore::ResourceWarning \
  -W "ignore::pytest.PytestUnraisableExceptionWarning" tests/leaks "$@"
