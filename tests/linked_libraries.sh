#!/bin/sh
# Fails unless PROGRAM links the C library and nothing else: the C++
# runtime would cost every run pages and start-up time. Where the C library
# keeps something the program uses in its loader (the stack guard on
# arm64), that loader, the one PROGRAM names as its interpreter, may be
# needed too. Works on a program for any machine.
#   usage: linked_libraries.sh PROGRAM
set -eu
program=$1
loader=$(readelf -l "$program" | sed -n 's|.*\[Requesting program interpreter: \(.*/\)*\(.*\)\]|\2|p')
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case " $needed" in *" libc.so.6 "*) ;; *) echo "$program does not link the C library: $needed" >&2; exit 1 ;; esac
for library in $needed; do
  [ "$library" = libc.so.6 ] || [ "$library" = "$loader" ] ||
    { echo "$program links more than the C library and its loader ($loader): $needed" >&2; exit 1; }
done
