#!/bin/sh
# Builds the Debian package from a build tree and checks what it holds: the
# program, the compressed man page and changelog and the copyright file
# under /usr, a program that runs and links only the C library and its
# loader, and, where lintian is installed, no error or warning from it and
# no hardening tag even among its notes.
set -eu
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
(cd "$build" && cpack -G DEB -B "$dir" > "$dir/cpack.log") || { cat "$dir/cpack.log" >&2; exit 1; }
deb=$(ls "$dir"/cutoffrun_*.deb)
dpkg-deb --field "$deb" Package Version Depends
contents=$(dpkg-deb --contents "$deb")
for file in usr/bin/cutoffrun usr/share/man/man1/cutoffrun.1.gz usr/share/doc/cutoffrun/changelog.gz \
            usr/share/doc/cutoffrun/copyright; do
  echo "$contents" | grep -q " ./$file\$" || { echo "no /$file in the package" >&2; exit 1; }
done
dpkg-deb -x "$deb" "$dir/root"
status=0
"$dir/root/usr/bin/cutoffrun" > "$dir/help" || status=$?
[ "$status" = 1 ] || { echo "help: status $status, expected 1" >&2; exit 1; }
head -n 1 "$dir/help" | grep -qx 'usage: cutoffrun \[ -seconds \] \[sftpargs\]' || { echo "help text wrong" >&2; exit 1; }
sh "$(dirname "$0")/linked_libraries.sh" "$dir/root/usr/bin/cutoffrun"
zcat "$dir/root/usr/share/man/man1/cutoffrun.1.gz" | grep -q '^\.TH CUTOFFRUN 1' || { echo "man page wrong" >&2; exit 1; }
if command -v lintian > /dev/null; then
  if ! lintian --fail-on error,warning "$deb" 2>/dev/null; then
    echo "lintian found errors or warnings" >&2
    exit 1
  fi
  hardening=$(lintian --pedantic -I "$deb" 2>/dev/null | grep 'hardening-' || true)
  [ -z "$hardening" ] || { echo "not hardened: $hardening" >&2; exit 1; }
  echo "lintian: no error, no warning, no hardening tag"
fi
echo "package $(basename "$deb") holds a working cutoffrun"
