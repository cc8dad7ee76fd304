#!/usr/bin/env bash
# Runs every benchmark under bench/ (by hand, never by the tests), after a build.
# Each prints its tables: ratios are the other side's time over kestrix's, min
# and median over alternated rounds (above 1: kestrix faster). The first run
# writes the benchmark bundles under bench/data/ (about 200 MB).
#   scripts/bench.sh [name ...]   only bench/bench_<name>.py, e.g. scripts/bench.sh risk stores
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 0 ]; then
  BENCHES=()
  for name in "$@"; do
    if [ ! -f "bench/bench_$name.py" ]; then
      known=$(cd bench && ls bench_*.py | sed 's/^bench_//; s/\.py$//' | tr '\n' ' ')
      echo "bench: no benchmark named '$name' (there are: ${known% })" >&2
      exit 2
    fi
    BENCHES+=("bench/bench_$name.py")
  done
else
  BENCHES=(bench/bench_*.py)
fi
scripts/build.sh
start=$SECONDS
for b in "${BENCHES[@]}"; do
  echo "== $b"
  /usr/bin/python3 "$b"
done
echo "ran ${#BENCHES[@]} benchmarks in $((SECONDS - start)) s"
