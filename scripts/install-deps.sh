#!/usr/bin/env bash
# Installs the Debian 12 packages kestrix builds, tests and runs with.
# Idempotent: does nothing when every package is already installed. apt-get's
# output goes to build/install-deps.log ($KX_BUILD_DIR/install-deps.log).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh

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

hint() {
  echo "install-deps: missing Debian packages (${#missing[@]}); as root, run:" \
    "apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
}

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || hint
  # sudo that needs a password can only ask for it on a terminal; with none
  # to ask on, say what to run instead of letting sudo fail.
  if ! sudo -n true >/dev/null 2>&1; then
    [ -t 0 ] || hint
    sudo -v || hint
  fi
  SUDO=(sudo)
fi
start=$SECONDS
step_begin install-deps "${KX_BUILD_DIR:-build}/install-deps.log" \
  "installing ${#missing[@]} Debian packages with apt-get" "minutes on a fresh system"
echo "missing: ${missing[*]}" >>"$KX_LOG"
export DEBIAN_FRONTEND=noninteractive
quietly "${SUDO[@]}" apt-get update
quietly "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
step_end "installed in $((SECONDS - start)) s"
