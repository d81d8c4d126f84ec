#!/bin/sh
# Builds the Debian package from a build tree and checks what it holds:
# the program and the man page under /usr, and a program that runs.
set -eu
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
(cd "$build" && cpack -G DEB -B "$dir" > "$dir/cpack.log") || { cat "$dir/cpack.log" >&2; exit 1; }
deb=$(ls "$dir"/cutoffrun_*.deb)
dpkg-deb --field "$deb" Package Version Depends
contents=$(dpkg-deb --contents "$deb")
echo "$contents" | grep -q ' ./usr/bin/cutoffrun$' || { echo "no /usr/bin/cutoffrun in the package" >&2; exit 1; }
echo "$contents" | grep -q ' ./usr/share/man/man1/cutoffrun.1' || { echo "no man page in the package" >&2; exit 1; }
dpkg-deb -x "$deb" "$dir/root"
status=0
"$dir/root/usr/bin/cutoffrun" > "$dir/help" || status=$?
[ "$status" = 1 ] || { echo "help: status $status, expected 1" >&2; exit 1; }
head -n 1 "$dir/help" | grep -qx 'usage: cutoffrun \[ -seconds \] \[sftpargs\]' || { echo "help text wrong" >&2; exit 1; }
echo "package $(basename "$deb") holds a working cutoffrun"
