#!/bin/sh
# Whole-run throughput of encrypt and decrypt beside cat and openssl enc, on a
# generated file in the page cache, on all cores, on two cores and on one core
# of those this script may run on (taskset -c 8-13 bench/run.sh holds it to
# those); then the peak resident memory of both programs for a 16 MiB and a
# 1 GiB file.
#
# Usage: bench/run.sh [build-dir [size-MiB [repetitions]]]
# Needs: openssl, taskset (util-linux), GNU time at /usr/bin/time (package time).
set -eu

build=${1:-build}
mib=${2:-256}
reps=${3:-5}
enc=$build/encrypt/encrypt
dec=$build/decrypt/decrypt
for tool in "$enc" "$dec" /usr/bin/time; do
    [ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }
done
command -v openssl >/dev/null || { echo "missing openssl" >&2; exit 1; }
command -v taskset >/dev/null || { echo "missing taskset" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pagebench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
pass="a long benchmark password"
printf '%s\n' "$pass" > "$work/pw"

# A file of n MiB of random bytes, read once so that it is in the page cache.
makefile() {
    head -c "$(($2 * 1048576))" /dev/urandom > "$1"
    cat "$1" > /dev/null
}

# Times one run of a command line after removing its output, so that every
# tool writes a fresh file; prints the wall time in nanoseconds.
once() {
    rm -f "$1"
    shift
    t0=$(date +%s%N)
    sh -c "$*"
    t1=$(date +%s%N)
    echo $((t1 - t0))
}

# The median of the numbers on standard input, in seconds.
median() {
    sort -n | awk '{ t[NR] = $1 } END {
        m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
        printf "%.4f\n", m / 1e9 }'
}

# mycores, firstcores: the cores this script may run on.
. "$(dirname "$0")/cores.sh"

src=$work/src
makefile "$src" "$mib"
"$enc" "$src" "$work/src.enc" < "$work/pw" > /dev/null
bytes=$((mib * 1048576))
echo "file: $mib MiB, $reps runs each, median wall time; cores: $(firstcores 1000)"
printf '%-16s %10s %10s %10s %10s   %s\n' affinity cat openssl encrypt decrypt \
    "MB/s (ratios: enc/cat dec/cat enc/openssl dec/openssl)"
# The four tools take turns within each repetition, so that a slow spell of
# the machine falls on all of them alike.
for aff in "" "taskset -c $(firstcores 2)" "taskset -c $(firstcores 1)"; do
    : > "$work/times"
    for _ in $(seq "$reps"); do
        echo "c $(once "$work/out" "$aff cat '$src' > '$work/out'")" >> "$work/times"
        echo "o $(once "$work/out" "$aff openssl enc -aes-256-ctr -pbkdf2 -pass pass:'$pass' \
            -in '$src' -out '$work/out'")" >> "$work/times"
        echo "e $(once "$work/out" "$aff '$enc' '$src' '$work/out' < '$work/pw' > /dev/null")" \
            >> "$work/times"
        echo "d $(once "$work/out" "$aff '$dec' '$work/src.enc' '$work/out' < '$work/pw' \
            > /dev/null")" >> "$work/times"
        cmp -s "$src" "$work/out" || { echo "decrypt did not restore the file" >&2; exit 1; }
    done
    tc=$(awk '$1 == "c" { print $2 }' "$work/times" | median)
    to=$(awk '$1 == "o" { print $2 }' "$work/times" | median)
    te=$(awk '$1 == "e" { print $2 }' "$work/times" | median)
    td=$(awk '$1 == "d" { print $2 }' "$work/times" | median)
    echo "${aff:-all cores} $tc $to $te $td" | awk -v b="$bytes" '{
        n = NF; a = $1; for (i = 2; i <= n - 4; i++) a = a " " $i
        c = $(n - 3); o = $(n - 2); e = $(n - 1); d = $n
        printf "%-16s %10.0f %10.0f %10.0f %10.0f   %.2f %.2f %.2f %.2f\n", a,
            b / c / 1e6, b / o / 1e6, b / e / 1e6, b / d / 1e6, c / e, c / d, o / e, o / d }'
done

echo "peak resident memory (KiB):"
for size in 16 1024; do
    makefile "$src" "$size"
    rm -f "$work/src.enc"
    re=$(/usr/bin/time -f %M "$enc" "$src" "$work/src.enc" < "$work/pw" 2>&1 > /dev/null | tail -1)
    rd=$(/usr/bin/time -f %M "$dec" "$work/src.enc" "$work/out" < "$work/pw" 2>&1 > /dev/null |
        tail -1)
    cmp -s "$src" "$work/out" || { echo "decrypt did not restore the file" >&2; exit 1; }
    echo "  $size MiB: encrypt $re, decrypt $rd"
    rm -f "$work/out" "$work/src.enc"
done
