#!/bin/sh
# Makes the seed corpus of the fuzz targets with the built encrypt program.
# The decrypt seeds are encrypted under the password that the decrypt target
# uses (fuzzpassword in targets.h), so that their pages restore to real data.
# Usage: makecorpus.sh ENCRYPT (from the top folder of the project)
set -eu
encrypt=$1
password='fuzzing the page cipher'
corpus=fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$corpus/header" "$corpus/decrypt" "$corpus/readpass"

# Inputs of one short record, one record with awkward bytes, and two records.
head -c 200 examples/sample.txt >"$work/one"
{
    cat examples/sample.txt
    printf '\377\032\r\n,0 9\0-\377\032\r\n,0 9\0-'
} >"$work/odd"
for n in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    cat examples/sample.txt
done | head -c 10000 >"$work/two"
for f in one odd two; do
    printf '%s\n' "$password" | "$encrypt" "$work/$f" "$corpus/decrypt/$f.enc" >/dev/null
done

# A count field longer than any slot of decrypt's block loop, before whole
# records, and before a page cut short.
zeros=$(head -c 20000 /dev/zero | tr '\0' 0)
{
    head -c 8 "$corpus/decrypt/odd.enc" # 2,32,17,
    printf '%s' "$zeros"
    tail -c +9 "$corpus/decrypt/odd.enc"
} >"$corpus/decrypt/longcount.enc"
{
    head -c 8 "$corpus/decrypt/odd.enc"
    printf '%s' "$zeros"
    tail -c +9 "$corpus/decrypt/odd.enc" | head -c 300
} >"$corpus/decrypt/longcut.enc"

# Many records on the smallest page, 3 x 2, whose count fields take every
# length from 2 to 20 bytes, up and down and out of order: records then end
# at every place around the end of a slot and of what one read brings.
{
    printf '2,3,2,'
    for n in 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 \
        20 19 18 17 16 15 14 13 12 11 10 9 8 7 6 5 4 3 2 \
        9 17 4 12 20 2 15 7 11 18 5 14 3 19 8 16 10 6 13; do
        head -c $((n - 2)) /dev/zero | tr '\0' 0
        printf '6,'
        tail -c +$((n * 23)) examples/sample.txt | head -c 6
    done
} >"$corpus/decrypt/smallpage.enc"

# Headers and counts as encrypt writes them, and as a reader may meet them.
printf '2,24,9,200,' >"$corpus/header/plain"
printf '2, 24, 9,\n+0216,\r\n' >"$corpus/header/spaced"
printf '2,100,100,10000,5,' >"$corpus/header/full"
head -c 40 "$corpus/decrypt/two.enc" >"$corpus/header/record"

# Password lines: accepted, rejected, too long, with CR LF and NUL.
printf '%s\n' "$password" >"$corpus/readpass/plain"
printf 'short\n\n0123456789\r\n' >"$corpus/readpass/retries"
printf 'abc\000def\n%0101d\n' 0 >"$corpus/readpass/nul-and-long"
