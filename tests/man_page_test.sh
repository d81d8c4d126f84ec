#!/bin/sh
# The man page renders through man -l, with groff's warnings all on, and
# passes mandoc's lint where mandoc is installed; any warning fails.
set -eu
page=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
MANROFFOPT=-ww MANWIDTH=80 man -l "$page" > /dev/null 2> "$out"
groff -ww -man -Tutf8 -z "$page" 2>> "$out"
if command -v mandoc > /dev/null; then mandoc -T lint "$page" >> "$out" 2>&1 || true; fi
if [ -s "$out" ]; then
  cat "$out" >&2
  exit 1
fi
# Every section a reader looks for is there.
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES CAVEATS; do
  grep -q "^\.SH \"*$section\"*\$" "$page" || { echo "missing section $section" >&2; exit 1; }
done
