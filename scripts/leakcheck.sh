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
. scripts/lib/steps.sh
scripts/copy-tree.sh "$WORK"

start=$SECONDS
step_begin leakcheck "$WORK/build.log" "the modules for the debug interpreter, in a copy of the tree"
cmake_build "$WORK/tree" "$WORK/build" -DCMAKE_BUILD_TYPE=Release -DKX_TESTS=OFF \
  -DPython_EXECUTABLE=/usr/bin/python3.11-dbg
step_end "built in $((SECONDS - start)) s"

cd "$WORK/tree"
# pandas' and numpy's release-built objects warn when the debug collector
# meets them: those warnings are no finding of this check.
/usr/bin/python3.11-dbg -m pytest -q -p no:cacheprovider -W ignore::ResourceWarning \
  -W "ignore::pytest.PytestUnraisableExceptionWarning" tests/leaks "$@"
