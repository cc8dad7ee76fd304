#!/usr/bin/env bash
# The main job: installs what is missing, builds kestrix and runs the
# benchmarks, printing each figure beside its plain-Python equivalent.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh
for b in bench/bench_*.py; do
  /usr/bin/python3 "$b"
done
