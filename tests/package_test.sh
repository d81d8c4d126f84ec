#!/bin/sh
# Checks the Debian packages dpkg-buildpackage made (CHANGES, the .changes
# of a source and binary build): the program, the compressed man page and
# changelog and the copyright file under /usr; a program that runs and
# links only the C library and its loader; where lintian is installed, no
# error or warning from it on the source and binary packages and no
# hardening tag even among its notes; and an install, removal and purge in
# a throwaway root that leave nothing behind.
#   usage: package_test.sh CHANGES
set -eu
changes=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
deb=$(dirname "$changes")/$(sed -n 's/^ [0-9a-f]\{40\} [0-9]* \(cutoffrun_[^ ]*\.deb\)$/\1/p' "$changes")
[ -f "$deb" ] || { echo "no cutoffrun .deb in $changes" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

dpkg-deb --field "$deb" Package Version Architecture Depends
depends=$(dpkg-deb --field "$deb" Depends)
for needed in libc6 openssh-client procps; do
  echo "$depends" | grep -Eq "(^|, )$needed( |,|\$)" || { echo "Depends lacks $needed: $depends" >&2; exit 1; }
done
contents=$(dpkg-deb --contents "$deb")
for file in usr/bin/cutoffrun usr/share/man/man1/cutoffrun.1.gz usr/share/doc/cutoffrun/changelog.Debian.gz \
            usr/share/doc/cutoffrun/copyright; do
  echo "$contents" | grep -q " ./$file\$" || { echo "no /$file in the package" >&2; exit 1; }
done

dpkg-deb -x "$deb" "$dir/unpacked"
program=$dir/unpacked/usr/bin/cutoffrun
status=0
"$program" > "$dir/help" || status=$?
[ "$status" = 1 ] || { echo "help: status $status, expected 1" >&2; exit 1; }
head -n 1 "$dir/help" | grep -qx 'usage: cutoffrun \[ -seconds \] \[sftpargs\]' || { echo "help text wrong" >&2; exit 1; }
sh "$here/linked_libraries.sh" "$program"
file -b "$program" | grep -q ', stripped$' || { echo "the program is not stripped: $(file -b "$program")" >&2; exit 1; }
zcat "$dir/unpacked/usr/share/man/man1/cutoffrun.1.gz" | grep -q '^\.TH CUTOFFRUN 1' || { echo "man page wrong" >&2; exit 1; }

if command -v lintian > /dev/null; then
  if ! lintian --fail-on error,warning "$changes" 2>/dev/null; then
    echo "lintian found errors or warnings" >&2
    exit 1
  fi
  hardening=$(lintian --pedantic -I "$changes" 2>/dev/null | grep 'hardening-' || true)
  [ -z "$hardening" ] || { echo "not hardened: $hardening" >&2; exit 1; }
  echo "lintian: no error, no warning, no hardening tag"
fi

# dpkg's own install, removal and purge (as root), in a root of its own:
# nothing there but its database, so the dependencies are not looked for.
if [ "$(id -u)" != 0 ]; then
  echo "package $(basename "$deb") holds a working cutoffrun (install and purge not tried: they need root)"
  exit 0
fi
root=$dir/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: > "$root/var/lib/dpkg/status"
dpkg_root() {
  dpkg --root="$root" --log=/dev/null --force-depends "$@" > "$dir/dpkg.log" 2>&1 || { cat "$dir/dpkg.log" >&2; exit 1; }
}
# Nothing left but dpkg's database, and nothing of the package in it.
nothing_left() {
  left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o ! -name . ! -path ./var ! -path ./var/lib -print)
  left="$left$(ls "$root/var/lib/dpkg/info" | grep '^cutoffrun\.' || true)"
  [ -z "$left" ] || { echo "left after $1: $left" >&2; exit 1; }
}
dpkg_root --install "$deb"
status=0
"$root/usr/bin/cutoffrun" > /dev/null || status=$?
[ "$status" = 1 ] || { echo "installed program: status $status, expected 1" >&2; exit 1; }
MANWIDTH=80 man -l "$root/usr/share/man/man1/cutoffrun.1.gz" 2> /dev/null | grep -q '^ *cutoffrun - ' ||
  { echo "the installed man page does not render" >&2; exit 1; }
dpkg_root --remove cutoffrun
nothing_left "dpkg --remove"
dpkg_root --install "$deb"
dpkg_root --purge cutoffrun
nothing_left "dpkg --purge"
if dpkg --root="$root" --status cutoffrun > /dev/null 2>&1; then echo "dpkg still knows cutoffrun after the purge" >&2; exit 1; fi
echo "package $(basename "$deb") holds a working cutoffrun; it installs, and removal and purge leave nothing"
