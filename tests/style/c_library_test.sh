#!/bin/sh
# c_library_test.sh LIBC PROGRAM...: no program defines a function of the C library. A program's
# own definition is the one every shared library in its process calls by that name (GLib, the X
# client library, WebKit), so a quirk of one library worked around that way reaches them all.
set -eu
libc=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The C library's functions (T, and i for the ones it picks at load time), without versions.
nm -D --defined-only "$libc" | awk '$2 == "T" || $2 == "i" || $2 == "W" { sub(/@.*/, "", $3); print $3 }' |
  sort -u >"$tmp/libc"
[ -s "$tmp/libc" ] || { echo "no functions read from $libc" >&2; exit 1; }
status=0
for program; do
  nm -D --defined-only "$program" | awk '{ sub(/@.*/, "", $3); print $3 }' | sort -u >"$tmp/program"
  both=$(comm -12 "$tmp/libc" "$tmp/program")
  if [ -n "$both" ]; then
    echo "$program defines the C library's $(echo $both)" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "no program defines a function of the C library ($#)"
exit $status
