#!/bin/bash
# Checks the Windows package of the cross build in BUILD_DIR: builds the ZIP
# archive with CPack into a temporary directory, checks that it unpacks into
# one folder with exactly the two programs, README.txt for Windows users, the
# licence as LICENSE.txt when the tree has one, the description of the file
# format as format.md (all three with CR LF line ends) and
# the two manual pages as HTML that link to each other and have their section
# on Windows, and round-trips a file with
# the packaged programs under wine (through WINE_RUN, cmake/wine.sh). The
# programs must need no DLL but those that every Windows has (KERNEL32 and
# msvcrt, and ADVAPI32, where the stack protector takes its guard from), none
# of the compiler's; OBJDUMP (the cross build's objdump) lists what they import.
# Everything it writes goes to one temporary directory that it removes.
#
# Usage: check-zip.sh BUILD_DIR WINE_RUN OBJDUMP
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 BUILD_DIR WINE_RUN OBJDUMP" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
wine=$2
objdump=$3
src=$(cd "$(dirname "$0")/.." && pwd)

fail() {
    echo "check-zip: $*" >&2
    exit 1
}

for tool in cpack unzip cmp; do
    command -v "$tool" >/dev/null 2>&1 || fail "'$tool' is missing"
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# 1. The archive builds and holds what it should, in one folder.
(cd "$tmp" && cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
    fail "cpack -G ZIP failed: $(cat "$tmp/cpack.log")"
zip=$(ls "$tmp"/out/*.zip)
unzip -q "$zip" -d "$tmp/unpacked"
top=$(ls "$tmp/unpacked")
[ "$(echo "$top" | wc -l)" -eq 1 ] || fail "the archive does not unpack into one folder: $top"
want="README.txt decrypt.exe decrypt.html encrypt.exe encrypt.html format.md"
[ -f "$src/LICENSE" ] && want="LICENSE.txt $want"
got=$(cd "$tmp/unpacked/$top" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | xargs)
[ "$got" = "$want" ] || fail "the archive holds '$got', not '$want'"
pkg=$tmp/unpacked/$top
# A text file for Windows: every line ends in CR LF, and without the CRs it
# is the given text of the tree.
crlftext() {
    [ -s "$1" ] || fail "$(basename "$1") is empty"
    if LC_ALL=C grep -q $'[^\r]$' "$1" || LC_ALL=C grep -q $'^$' "$1"; then
        fail "$(basename "$1") has a line that does not end in CR LF"
    fi
    sed 's/\r$//' "$1" | cmp -s - "$2" || fail "$(basename "$1") is not the text of $3"
}
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
sed "s/@PROJECT_VERSION@/$version/" "$src/packaging/README-windows.txt" >"$tmp/README.txt"
crlftext "$pkg/README.txt" "$tmp/README.txt" "packaging/README-windows.txt"
for word in cmd.exe PowerShell Get-Content "type pass.txt" encrypt.html decrypt.html format.md; do
    grep -q -- "$word" "$pkg/README.txt" || fail "README.txt does not mention $word"
done
# Each title's underline, of = or -, is as long as the title.
bad=$(sed 's/\r$//' "$pkg/README.txt" |
    awk '/^(=+|-+)$/ && prev != "" && length($0) != length(prev) { print NR - 1 ": " prev }
         { prev = $0 }')
[ -z "$bad" ] || fail "README.txt has titles whose underline is not as long as they are:
$bad"
crlftext "$pkg/format.md" "$src/docs/format.md" "docs/format.md"
if [ -f "$src/LICENSE" ]; then
    crlftext "$pkg/LICENSE.txt" "$src/LICENSE" "LICENSE"
fi
for page in encrypt decrypt; do
    head -c 15 "$pkg/$page.html" | grep -q '^<!DOCTYPE html>' || fail "$page.html is no HTML page"
    grep -q "<title>${page^^}(1)</title>" "$pkg/$page.html" || fail "$page.html is not ${page}(1)"
    grep -q '<h1 class="Sh" id="WINDOWS">' "$pkg/$page.html" || fail "$page.html has no section WINDOWS"
    tr '\r\n' '  ' <"$pkg/$page.html" | grep -q 'format\.md</i> *beside' ||
        fail "$page.html does not name the format.md beside it"
done
grep -q '<a href="decrypt.html">' "$pkg/encrypt.html" || fail "encrypt.html does not link to decrypt.html"
grep -q '<a href="encrypt.html">' "$pkg/decrypt.html" || fail "decrypt.html does not link to encrypt.html"
for prog in encrypt decrypt; do
    head -c 2 "$pkg/$prog.exe" | grep -q '^MZ' || fail "$prog.exe is no Windows program"
    dlls=$("$objdump" -p "$pkg/$prog.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' |
        tr '[:upper:]' '[:lower:]' | LC_ALL=C sort | xargs)
    for dll in kernel32.dll msvcrt.dll; do
        [[ " $dlls " == *" $dll "* ]] || fail "$prog.exe does not import $dll: $dlls"
    done
    others=$(echo "$dlls" | tr ' ' '\n' |
        { grep -vx -e kernel32.dll -e msvcrt.dll -e advapi32.dll || true; } | xargs)
    [ -z "$others" ] || fail "$prog.exe needs DLLs that Windows does not have: $others"
done

# 2. A round trip with the packaged programs, the password piped in: every
#    byte value, 20003 bytes in three blocks, the last short and with filler.
work=$tmp/work
mkdir "$work"
for i in $(seq 0 255); do printf "\\$(printf %03o "$i")"; done >"$work/bytes"
for _ in $(seq 78); do cat "$work/bytes"; done >"$work/plain"
head -c 35 "$work/bytes" >>"$work/plain"
password='a packaged password'
(cd "$work" && printf '%s\n' "$password" | "$wine" "$pkg/encrypt.exe" plain cipher >encrypt.out) ||
    fail "the packaged encrypt.exe failed: $(cat "$work/encrypt.out")"
(cd "$work" && printf '%s\n' "$password" | "$wine" "$pkg/decrypt.exe" cipher back >decrypt.out) ||
    fail "the packaged decrypt.exe failed: $(cat "$work/decrypt.out")"
cmp -s "$work/plain" "$work/back" || fail "the packaged programs do not restore the file"
head -c 8 "$work/cipher" | grep -q '^2,91,74,$' || fail "unexpected file header"
echo "check-zip: $(basename "$zip") holds $got and its programs round-trip a file"
