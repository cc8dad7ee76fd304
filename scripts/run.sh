#!/usr/bin/env bash
# The main job: installs what is missing, builds kestrix, writes the sample
# bundle once (sample/bundle), then runs the moving-average crossover example
# over it and prints its figures and the path of its plot.
# The benchmarks have their own script, scripts/bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh

BUNDLE=sample/bundle
if [ -f "$BUNDLE/instruments.pk" ]; then
  echo "bundle: $BUNDLE is in place (remove it to write it again)"
else
  rm -rf "$BUNDLE"
  printf 'bundle: '
  /usr/bin/python3 scripts/make_bundle.py "$BUNDLE" --stocks 50 --years 3 --start-year 2015 \
    --full-span
fi
/usr/bin/python3 -m kestrix.runner examples/sma_crossover.py --bundle "$BUNDLE" \
  --start 2015-01-05 --end 2017-12-29 --cash 1000000 --plot sample/sma_crossover.png
