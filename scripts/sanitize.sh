#!/usr/bin/env bash
# Runs the test suites against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer over every extension module (KX_SANITIZE=1).
#
# The modules land in the package tree of the checkout they are built in, so
# this builds a copy of the tree of its own (build-sanitize/tree, see
# copy-tree.sh) and leaves the release .so files of this checkout alone.
# Debian's interpreter is not instrumented: the sanitizer runtimes are
# preloaded, the small-object allocator is off (it would hide freed blocks
# from AddressSanitizer) and leak detection is off (the interpreter keeps
# much of what it allocates until exit).
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WORK=${KX_SANITIZE_DIR:-$ROOT/build-sanitize}
TREE=$WORK/tree
. scripts/lib/steps.sh
scripts/copy-tree.sh "$WORK"

WERROR=OFF
if [ "${KX_WERROR:-0}" = "1" ]; then
  WERROR=ON
fi
start=$SECONDS
step_begin sanitize "$WORK/build.log" \
  "the modules with AddressSanitizer and UBSan, in a copy of the tree"
# RelWithDebInfo: optimised like the release build, with line numbers in the
# reports (a Release module is stripped).
cmake_build "$TREE" "$WORK/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_SANITIZE=ON \
  -DKX_WERROR=$WERROR
step_end "built in $((SECONDS - start)) s"

LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export LD_PRELOAD
export PYTHONMALLOC=malloc
# A finding ends the process with abort(): the interpreter's fault handler
# (pytest turns it on) then prints the Python stack, naming the test, and the
# status (134) tells a halt from failing tests. AddressSanitizer's reports also
# go to files, for those of a test's child process, whose output the test
# captures. UndefinedBehaviorSanitizer, combined with AddressSanitizer, writes
# to stderr whatever log_path says: pytest captures only Python's sys.stderr
# (--capture=sys), so a report written to the descriptor is not lost with the
# process.
REPORTS=$WORK/reports
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export ASAN_OPTIONS=detect_leaks=0:detect_odr_violation=0:halt_on_error=1:abort_on_error=1:log_path=$REPORTS/asan
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1
show_reports() {
  local rc=$?
  for f in "$REPORTS"/*; do
    [ -f "$f" ] && { echo "== $f"; cat "$f"; }
  done
  if [ "$rc" -gt 128 ]; then
    echo "sanitize: the suites stopped mid-run (signal $((rc - 128))): a sanitizer's report" \
      "and the stack of the test are above" >&2
  fi
  return $rc
}

ctest --test-dir "$WORK/build" --output-on-failure --no-tests=error -E '^pytest$' || show_reports
cd "$TREE"
/usr/bin/python3 -m pytest -q -p no:cacheprovider --capture=sys tests "$@" || show_reports
