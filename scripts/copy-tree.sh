#!/usr/bin/env bash
# copy-tree.sh WORK: makes WORK/tree a copy of this checkout as it is now
# (tracked and new files alike, ignored ones left out), for a build of its own
# whose modules must not land in this checkout's package tree (the sanitizer
# and leak-check builds). The copy is kept between runs, files keep their
# times, so ccache and ninja redo only what changed; files an earlier copy had
# and the checkout no longer has are removed (a deleted test must not run).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "copy-tree: usage: scripts/copy-tree.sh WORK (the copy goes to WORK/tree)" >&2
  exit 2
fi
WORK=$1
TREE=$WORK/tree
mkdir -p "$TREE"

NEW=$(mktemp)
trap 'rm -f "$NEW"' EXIT
git ls-files -co --exclude-standard | while IFS= read -r f; do
  if [ -f "$f" ]; then printf '%s\n' "$f"; fi
done | LC_ALL=C sort >"$NEW"
if [ -f "$WORK/files" ]; then
  LC_ALL=C comm -23 "$WORK/files" "$NEW" | (cd "$TREE" && xargs -r -d '\n' rm -f --)
fi
tr '\n' '\0' <"$NEW" | tar --null -T - -cf - | tar -xpf - -C "$TREE"
cp "$NEW" "$WORK/files"
