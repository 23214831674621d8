#!/bin/sh
# Encrypts a file with a piped password, decrypts it back and compares.
# Usage: roundtrip.sh ENCRYPT DECRYPT FILE WORKDIR
set -eu
encrypt=$1 decrypt=$2 file=$3 work=$4
mkdir -p "$work"
password='a demonstration password'

echo "== encrypt $file -> $work/sample.enc"
printf '%s\n' "$password" | "$encrypt" "$file" "$work/sample.enc"
echo
echo "== decrypt $work/sample.enc -> $work/sample.out"
printf '%s\n' "$password" | "$decrypt" "$work/sample.enc" "$work/sample.out"
echo
if cmp -s "$file" "$work/sample.out"; then
    echo "== round trip ok: $work/sample.out equals $file"
else
    echo "== round trip FAILED: $work/sample.out differs from $file" >&2
    exit 1
fi
