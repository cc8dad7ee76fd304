#!/usr/bin/env bash
# Formats every tracked C++ file with the committed .clang-format style.
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists the files that differ and fails (CI)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 1 ] || { [ $# -eq 1 ] && [ "$1" != "--check" ]; }; then
  echo "format: usage: scripts/format.sh [--check] (got: $*)" >&2
  exit 2
fi
if ! command -v clang-format >/dev/null 2>&1; then
  echo "format: clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
mapfile -d '' FILES < <(git ls-files -z -- '*.cpp' '*.h' '*.cc' '*.hpp')
if [ "${1:-}" = "--check" ]; then
  echo "format: checking ${#FILES[@]} tracked C++ files against .clang-format"
  bad=()
  for f in "${FILES[@]}"; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
      bad+=("$f")
    fi
  done
  if [ ${#bad[@]} -gt 0 ]; then
    echo "not formatted (run scripts/format.sh): ${bad[*]}" >&2
    exit 1
  fi
  echo "format: all ${#FILES[@]} files match .clang-format"
else
  clang-format -i "${FILES[@]}"
  echo "formatted ${#FILES[@]} C++ files"
fi
