#!/bin/bash
# Checks what a user gets from the build in BUILD_DIR: installs it into a
# temporary DESTDIR and checks that exactly the two programs and their two
# manual pages arrive, round-trips a file with the installed programs, lints
# the manual pages, builds the Debian package and lints it too. Everything it
# writes goes to one temporary directory that it removes at the end.
#
# Usage: check-install.sh BUILD_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)

fail() {
    echo "check-install: $*" >&2
    exit 1
}

# The tools and the Debian packages that bring them.
need() {
    command -v "$1" >/dev/null 2>&1 ||
        fail "'$1' is missing: install the Debian package '$2' (apt-get install $2)"
}
need groff groff-base
need mandoc mandoc
need lintian lintian
need dpkg-shlibdeps dpkg-dev
need dpkg-deb dpkg
need cpack cmake
need gzip gzip

tmp=$(mktemp -d)
# cmake --install writes its list of installed files into the build tree;
# keep the one that was there, or remove ours, so the check leaves no trace.
manifest=$build/install_manifest.txt
had_manifest=no
if [ -e "$manifest" ]; then
    had_manifest=yes
    cp -p "$manifest" "$tmp/manifest.saved"
fi
cleanup() {
    if [ "$had_manifest" = yes ]; then
        cp -p "$tmp/manifest.saved" "$manifest"
    else
        rm -f "$manifest"
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

# 1. A plain install under a prefix, into a DESTDIR.
prefix=/opt/pagecrypt
dest=$tmp/dest
DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" ||
    { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
got=$(cd "$dest" && find . ! -type d | sort)
want=$(printf '%s\n' \
    ".$prefix/bin/decrypt" \
    ".$prefix/bin/encrypt" \
    ".$prefix/share/man/man1/decrypt.1.gz" \
    ".$prefix/share/man/man1/encrypt.1.gz")
if [ "$got" != "$want" ]; then
    fail "the install holds other files than the two programs and their pages:
$got"
fi
for page in encrypt.1 decrypt.1; do
    gzip -dc "$dest$prefix/share/man/man1/$page.gz" | cmp -s - "$src/man/$page" ||
        fail "installed $page.gz is not man/$page"
done

# 2. A round trip with the installed programs, the password piped in. The
#    input of 20003 bytes spans three blocks and ends in a short one that
#    takes filler.
bin=$dest$prefix/bin
work=$tmp/work
mkdir "$work"
# Every byte value, repeated: the same input on every run.
for i in $(seq 0 255); do printf "\\$(printf %03o "$i")"; done >"$work/bytes"
for _ in $(seq 78); do cat "$work/bytes"; done >"$work/plain"
head -c 35 "$work/bytes" >>"$work/plain"
pass='correct horse battery staple'
printf '%s\n' "$pass" | "$bin/encrypt" "$work/plain" "$work/cipher" >"$work/encrypt.out" ||
    fail "installed encrypt failed with status $?"
printf '%s\n' "$pass" | "$bin/decrypt" "$work/cipher" "$work/back" >"$work/decrypt.out" ||
    fail "installed decrypt failed with status $?"
cmp -s "$work/plain" "$work/back" || fail "the round trip did not restore the input"
grep -q '^Finished block number 3$' "$work/decrypt.out" ||
    fail "decrypt did not report its three blocks"
head -c 8 "$work/cipher" | grep -q '^2,91,74,$' || fail "unexpected file header"

# 3. The manual pages render without a single warning.
for page in "$src/man/encrypt.1" "$src/man/decrypt.1"; do
    out=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page: $out"
    [ -z "$out" ] || fail "groff warns on $page:
$out"
    out=$(mandoc -T lint "$page" 2>&1) || fail "mandoc -T lint fails on $page:
$out"
    [ -z "$out" ] || fail "mandoc -T lint warns on $page:
$out"
done

# 4. The Debian package builds, holds what it should, and lintian finds no
#    error in it. Info tags that are left (lintian shows them only with -I):
#    hardening-no-bindnow and hardening-no-fortify-functions (the programs are
#    built with the project's own flags, not with Debian's hardening flags)
#    and binary-has-unneeded-section (.comment).
pkg=$tmp/pkg
mkdir "$pkg"
(cd "$pkg" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$pkg") >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; }
debs=("$pkg"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
deb=${debs[0]}
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$tmp/debfiles"
printf '%s\n' ./usr/bin/decrypt ./usr/bin/encrypt \
    ./usr/share/doc/pagecrypt/changelog.gz ./usr/share/doc/pagecrypt/copyright \
    ./usr/share/man/man1/decrypt.1.gz ./usr/share/man/man1/encrypt.1.gz >"$tmp/debwant"
cmp -s "$tmp/debfiles" "$tmp/debwant" || fail "the package holds other files:
$(cat "$tmp/debfiles")"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "the package has no computed dependencies"
lintian_args=()
[ "$(id -u)" -eq 0 ] && lintian_args+=(--allow-root)
# lintian's status is 2 when it finds an error tag; its own failures too.
if ! out=$(lintian "${lintian_args[@]}" --fail-on error "$deb" 2>&1); then
    fail "lintian reports errors on the package:
$out"
fi
if [ -n "$out" ]; then echo "lintian: $out"; fi

# 5. The package installs and removes with dpkg, in a private root with an
#    empty package database (hence --force-depends: libc6 is not in it).
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg_args=(--root="$root" --log=/dev/null)
[ "$(id -u)" -eq 0 ] || dpkg_args+=(--force-not-root)
dpkg "${dpkg_args[@]}" --force-depends -i "$deb" >"$tmp/dpkg.log" 2>&1 ||
    { cat "$tmp/dpkg.log" >&2; fail "dpkg -i of the package failed"; }
[ -x "$root/usr/bin/encrypt" ] && [ -x "$root/usr/bin/decrypt" ] ||
    fail "dpkg -i did not install the programs"
dpkg "${dpkg_args[@]}" -r pagecrypt >"$tmp/dpkg.log" 2>&1 ||
    { cat "$tmp/dpkg.log" >&2; fail "dpkg -r of the package failed"; }
left=$(cd "$root" && find usr ! -type d 2>/dev/null || true)
[ -z "$left" ] || fail "dpkg -r left files behind: $left"

echo "install check passed: 4 files installed, round trip, pages lint clean," \
    "package lint clean, dpkg -i and -r"
