#!/bin/bash
# Checks what a user gets from the build in BUILD_DIR: installs it into a
# temporary DESTDIR and checks that exactly the two programs and their two
# manual pages arrive, checks the hardening of the installed programs,
# round-trips a file with them, lints the manual pages, builds the Debian
# package and lints it too. Everything it writes goes to one temporary
# directory that it removes at the end.
#
# Usage: check-install.sh BUILD_DIR [HARDENING]
# HARDENING is what the build promises of the programs (cmake/harden.cmake
# says which applies):
#   all         everything that hardening-check and lintian look for (the
#               default);
#   no-fortify  all but _FORTIFY_SOURCE, which the sanitizer builds and
#               unoptimised builds leave out;
#   off         nothing: a build with PAGECRYPT_HARDEN=OFF.
# CXX names the compiler of the build (c++ if unset); the check uses it to
# find out whether this toolchain can mark a program for control-flow
# protection at all, and to find the disassembler of its target.
# PAGECRYPT_EMULATOR, when set, is the program that runs the installed
# programs of a cross build (cmake/qemu.sh for Linux on ARM).
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 BUILD_DIR [all|no-fortify|off]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
hardening=${2:-all}
case $hardening in
all | no-fortify | off) ;;
*)
    echo "$0: HARDENING is all, no-fortify or off, not '$hardening'" >&2
    exit 2
    ;;
esac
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
need hardening-check devscripts
need readelf binutils
need objdump binutils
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

# 2. The installed programs are hardened: hardening-check passes on both,
#    less what HARDENING leaves out. Two of its tests cannot see what the
#    build does, so on x86-64 the disassembly is checked for them instead:
#    - control flow: hardening-check wants the IBT and SHSTK marks, which the
#      linker gives a program only when every object in it has them, the C
#      library's start files included. Where those lack the marks (as Debian
#      12's do), no program can pass; there that test is skipped, and main
#      must start with the endbr64 landing pad that -fcf-protection puts at
#      each function that may be called through a pointer, as the C library
#      calls main;
#    - stack clash: hardening-check looks only for the probe loop of frames
#      of variable size and reports "unknown" without one. The fault it
#      guards against is a frame of more than a page taken in one step, past
#      the guard page; with -fstack-clash-protection no function does that
#      (large fixed frames are taken a page at a time, each page probed).
bin=$dest$prefix/bin
if [ "$hardening" = off ]; then
    echo "hardening: not checked, the build has PAGECRYPT_HARDEN=OFF"
else
    checks=()
    [ "$hardening" = no-fortify ] && checks+=(--nofortify)
    cxx=${CXX:-c++}
    printf 'int main() { return 0; }\n' >"$tmp/probe.cpp"
    marks=no
    "$cxx" -fcf-protection "$tmp/probe.cpp" -o "$tmp/probe" >/dev/null 2>&1 &&
        readelf -n "$tmp/probe" | grep -q 'x86 feature: IBT, SHSTK' && marks=yes
    [ "$marks" = yes ] || checks+=(--nocfprotection)
    # The target's own disassembler, for hardening-check as for the checks
    # below: the build machine's reads no program of another processor.
    objdump=$("$cxx" -print-prog-name=objdump)
    mkdir "$tmp/tools"
    ln -s "$(command -v "$objdump")" "$tmp/tools/objdump"
    if ! out=$(PATH=$tmp/tools:$PATH hardening-check "${checks[@]}" "$bin/encrypt" "$bin/decrypt" \
        2>&1); then
        fail "hardening-check fails on the installed programs:
$out"
    fi
    echo "$out"
    machine=$(readelf -h "$bin/encrypt" | sed -n 's/^ *Machine: *//p')
    "$objdump" -f "$bin/encrypt" >"$tmp/format"
    if grep -q '^architecture: UNKNOWN' "$tmp/format"; then
        echo "$machine: the disassembly is not checked: no disassembler for it ($objdump reads" \
            "no program of this processor; a cross build's binutils bring one)"
    elif [ "$machine" = "Advanced Micro Devices X86-64" ]; then
        for prog in encrypt decrypt; do
            "$objdump" -d --no-show-raw-insn -M intel "$bin/$prog" >"$tmp/$prog.s"
            if [ "$marks" = no ]; then
                first=$(awk '/<main>:$/ { getline; print $2; exit }' "$tmp/$prog.s")
                [ "$first" = endbr64 ] ||
                    fail "installed $prog is built without -fcf-protection: main starts with '$first'"
            fi
            # (The shell's 64-bit arithmetic reads an all-ones immediate as the
            # small negative number that it is.)
            big=$(sed -n 's/^.*\tsub  *rsp,\(0x[0-9a-f]*\)$/\1/p' "$tmp/$prog.s" |
                while read -r size; do [ $((size)) -le 4096 ] || echo $((size)); done)
            [ -z "$big" ] || fail "installed $prog is built without -fstack-clash-protection:" \
                "frames of ${big//$'\n'/, } bytes are taken at once"
        done
        echo "x86-64: no frame above a page taken at once$([ "$marks" = yes ] ||
            echo "; main starts with endbr64 (the C start files have no IBT and SHSTK marks)")"
    elif [ "$machine" = AArch64 ]; then
        # -mbranch-protection=standard, where the compiler takes it, starts
        # every function that may be called through a pointer with a landing
        # pad: paciasp where the function signs its return address, else
        # bti c. hardening-check knows neither.
        if "$cxx" -mbranch-protection=standard -c "$tmp/probe.cpp" -o "$tmp/probe.o" \
            >/dev/null 2>&1; then
            for prog in encrypt decrypt; do
                "$objdump" -d --no-show-raw-insn "$bin/$prog" >"$tmp/$prog.s"
                first=$(awk '/<main>:$/ { getline; print $2, $3; exit }' "$tmp/$prog.s")
                case $first in
                "paciasp "* | "bti c") ;;
                *) fail "installed $prog is built without -mbranch-protection=standard:" \
                    "main starts with '$first'" ;;
                esac
            done
            echo "aarch64: main starts with a landing pad of -mbranch-protection=standard"
        fi
        echo "aarch64: stack clash protection is not checked in the disassembly (the check" \
            "of frame sizes is x86-64's)"
    else
        echo "$machine: no control-flow protection for this processor; stack clash" \
            "protection is not checked in the disassembly (the check of frame sizes is x86-64's)"
    fi
fi

# 3. A round trip with the installed programs, the password piped in. The
#    input of 20003 bytes spans three blocks and ends in a short one that
#    takes filler.
work=$tmp/work
mkdir "$work"
# Every byte value, repeated: the same input on every run.
for i in $(seq 0 255); do printf "\\$(printf %03o "$i")"; done >"$work/bytes"
for _ in $(seq 78); do cat "$work/bytes"; done >"$work/plain"
head -c 35 "$work/bytes" >>"$work/plain"
pass='correct horse battery staple'
# The programs of a cross build run under their emulator.
run=()
[ -n "${PAGECRYPT_EMULATOR-}" ] && run=("$PAGECRYPT_EMULATOR")
printf '%s\n' "$pass" | "${run[@]}" "$bin/encrypt" "$work/plain" "$work/cipher" \
    >"$work/encrypt.out" ||
    fail "installed encrypt failed with status $?"
printf '%s\n' "$pass" | "${run[@]}" "$bin/decrypt" "$work/cipher" "$work/back" \
    >"$work/decrypt.out" ||
    fail "installed decrypt failed with status $?"
cmp -s "$work/plain" "$work/back" || fail "the round trip did not restore the input"
grep -q '^Finished block number 3$' "$work/decrypt.out" ||
    fail "decrypt did not report its three blocks"
head -c 8 "$work/cipher" | grep -q '^2,91,74,$' || fail "unexpected file header"

# 4. The manual pages render without a single warning.
for page in "$src/man/encrypt.1" "$src/man/decrypt.1"; do
    out=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page: $out"
    [ -z "$out" ] || fail "groff warns on $page:
$out"
    out=$(mandoc -T lint "$page" 2>&1) || fail "mandoc -T lint fails on $page:
$out"
    [ -z "$out" ] || fail "mandoc -T lint warns on $page:
$out"
done

# 5. The Debian package builds, holds what it should, and lintian finds no
#    error and no warning in it, nor any hardening tag (those are info tags)
#    but for what HARDENING leaves out. The info tag that is left is
#    binary-has-unneeded-section (.comment): CPack strips the programs with a
#    plain strip, which keeps the compiler's version notes in .comment.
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
    ./usr/share/doc/pagecrypt/format.md.gz \
    ./usr/share/man/man1/decrypt.1.gz ./usr/share/man/man1/encrypt.1.gz >"$tmp/debwant"
cmp -s "$tmp/debfiles" "$tmp/debwant" || fail "the package holds other files:
$(cat "$tmp/debfiles")"
# The description of the file format, which the manual pages name where the
# package installs it.
for page in encrypt.1 decrypt.1; do
    grep -q '/usr/share/doc/pagecrypt/format\.md\.gz' "$src/man/$page" ||
        fail "man/$page does not name the installed /usr/share/doc/pagecrypt/format.md.gz"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/pagecrypt/format.md.gz | gzip -dc |
    cmp -s - "$src/docs/format.md" ||
    fail "the package's /usr/share/doc/pagecrypt/format.md.gz is not docs/format.md"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "the package has no computed dependencies"
# The copyright file is in Debian's machine-readable format and grants the
# licence of LICENSE, to the word, by the same holders.
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/pagecrypt/copyright >"$tmp/copyright"
head -n 1 "$tmp/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the package's copyright file is not in the machine-readable format"
holders=$(sed -n 's/^Copyright (c) //p' "$src/LICENSE")
grep -qxF "Copyright: $holders" "$tmp/copyright" ||
    fail "the package's copyright file does not name '$holders' as LICENSE does"
# The stand-alone "License: ISC" paragraph, unindented, its "." lines empty,
# against LICENSE less its title and copyright line.
awk 'on && /^$/ { exit }
     on { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }
     prev == "" && /^License: ISC$/ { on = 1 }
     { prev = $0 }' "$tmp/copyright" >"$tmp/licence"
tail -n +5 "$src/LICENSE" | cmp -s - "$tmp/licence" ||
    fail "the package's copyright file does not hold the licence text of LICENSE"
lintian_args=()
[ "$(id -u)" -eq 0 ] && lintian_args+=(--allow-root)
# lintian's status is 2 when it finds a tag of a severity that --fail-on
# names; its own failures too.
if ! out=$(lintian "${lintian_args[@]}" -I --fail-on error,warning "$deb" 2>&1); then
    fail "lintian reports errors or warnings on the package:
$out"
fi
if [ -n "$out" ]; then echo "lintian: $out"; fi
case $hardening in
all) allowed='^$' ;;
no-fortify) allowed=': hardening-no-fortify-functions( |$)' ;;
off) allowed=': hardening-' ;;
esac
tags=$(grep -E '^[A-Z]: [^ ]+: hardening-' <<<"$out" | grep -Ev "$allowed" || true)
[ -z "$tags" ] || fail "lintian finds the packaged programs not hardened:
$tags"

# 6. The package installs and removes with dpkg, in a private root with an
#    empty package database (hence --force-depends: libc6 is not in it).
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg_args=(--root="$root" --log=/dev/null)
[ "$(id -u)" -eq 0 ] || dpkg_args+=(--force-not-root)
# A package for another processor (a cross build) installs all the same with
# --force-architecture; its programs are not run from there.
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
    dpkg_args+=(--force-architecture)
dpkg "${dpkg_args[@]}" --force-depends -i "$deb" >"$tmp/dpkg.log" 2>&1 ||
    { cat "$tmp/dpkg.log" >&2; fail "dpkg -i of the package failed"; }
[ -x "$root/usr/bin/encrypt" ] && [ -x "$root/usr/bin/decrypt" ] ||
    fail "dpkg -i did not install the programs"
dpkg "${dpkg_args[@]}" -r pagecrypt >"$tmp/dpkg.log" 2>&1 ||
    { cat "$tmp/dpkg.log" >&2; fail "dpkg -r of the package failed"; }
left=$(cd "$root" && find usr ! -type d 2>/dev/null || true)
[ -z "$left" ] || fail "dpkg -r left files behind: $left"

echo "install check passed: 4 files installed, hardening ($hardening), round trip," \
    "pages lint clean, package lint clean, dpkg -i and -r"
