# Sourced by the set-up scripts: each step prints one progress line, the tools'
# own output (apt-get, cmake, ninja) goes to a log file, and a failing step
# prints the log's path and its last lines.
#
#   step_begin NAME LOG TEXT [NOTE]
#                              starts NAME's line ("NAME: TEXT (NOTE; log: LOG) ... ") and
#                              empties LOG
#   quietly CMD [ARG...]       runs CMD with its output appended to the log; on failure
#                              ends the line, prints the log's tail and returns CMD's status
#   step_end TEXT              ends the line with TEXT
#   cmake_build SRC BUILD [CMAKE-ARG...]
#                              configures BUILD from SRC once (ninja where installed) and
#                              builds every target, quietly

KX_STEP=""
KX_LOG=/dev/null
KX_TAIL_LINES=40

step_begin() {
  KX_STEP=$1
  KX_LOG=$2
  mkdir -p "$(dirname "$KX_LOG")"
  : >"$KX_LOG"
  printf '%s: %s (%slog: %s) ... ' "$KX_STEP" "$3" "${4:+$4; }" "$KX_LOG"
}

step_end() {
  echo "$1"
}

quietly() {
  local rc=0
  echo "+ $*" >>"$KX_LOG"
  "$@" >>"$KX_LOG" 2>&1 </dev/null || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "failed"
    {
      echo "$KX_STEP: '$*' failed with exit status $rc; the last lines of $KX_LOG:"
      tail -n "$KX_TAIL_LINES" "$KX_LOG" | sed 's/^/  /'
    } >&2
  fi
  return "$rc"
}

cmake_build() {
  local src=$1 build=$2
  shift 2
  local gen=()
  if command -v ninja >/dev/null 2>&1 && [ ! -f "$build/Makefile" ]; then
    gen=(-G Ninja)
  fi
  quietly cmake -S "$src" -B "$build" "${gen[@]}" "$@"
  quietly cmake --build "$build" -j "$(nproc)"
}
