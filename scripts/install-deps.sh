#!/usr/bin/env bash
# Installs the Debian 12 packages kestrix builds, tests and runs with.
# Idempotent: does nothing when every package is already installed.
set -euo pipefail

PACKAGES=(
  # build
  cmake g++ make pkg-config ninja-build ccache
  python3-dev pybind11-dev libblosc-dev
  # run time
  python3-numpy python3-pandas python3-six python3-simplejson python3-jsonpickle
  python3-click python3-dateutil ipython3
  python3-matplotlib  # the runner's --plot
  # tests: pytest, blosc for writing test bundles, GoogleTest, clang for the fuzz target,
  # clang-format for the format check
  python3-pytest python3-blosc libgtest-dev clang clang-format
  python3.11-dbg libasan8 libubsan1  # leak check (reference totals) and sanitizer runs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} Debian packages kestrix needs are installed"
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: missing Debian packages (${#missing[@]}); as root, run:" \
      "apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  SUDO=(sudo)
fi
echo "install-deps: installing ${#missing[@]} Debian packages with apt-get" \
  "(a few minutes on a fresh system): ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
