#!/bin/sh
# How encrypt and decrypt scale with the processors they may use: wall time,
# processor time (user + system) and voluntary context switches of one run on
# a generated file in the page cache, held to 1, 2 and 4 cores and on all of
# them, as medians of several runs. The cores are those this script may run
# on (taskset -c 8-13 bench/scale.sh holds it to those), the first of them
# for one core.
#
# Usage: bench/scale.sh [build-dir [size-MiB [repetitions]]]
# Needs: taskset (util-linux), GNU time at /usr/bin/time (package time).
set -eu

build=${1:-build}
mib=${2:-256}
reps=${3:-5}
enc=$build/encrypt/encrypt
dec=$build/decrypt/decrypt
for tool in "$enc" "$dec" /usr/bin/time; do
    [ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }
done
command -v taskset >/dev/null || { echo "missing taskset" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pagescale.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
printf '%s\n' "a long benchmark password" > "$work/pw"
head -c "$((mib * 1048576))" /dev/urandom > "$work/src"
"$enc" "$work/src" "$work/src.enc" < "$work/pw" > /dev/null
# mycores, firstcores: the cores this script may run on.
. "$(dirname "$0")/cores.sh"

# The median of each column of the numbers on standard input.
medians() {
    awk '{ for (i = 1; i <= NF; i++) v[i, NR] = $i; n = NF }
        END { for (i = 1; i <= n; i++) {
            for (a = 1; a <= NR; a++) c[a] = v[i, a]
            for (a = 1; a <= NR; a++) for (b = a + 1; b <= NR; b++)
                if (c[b] < c[a]) { t = c[a]; c[a] = c[b]; c[b] = t }
            m = (NR % 2) ? c[(NR + 1) / 2] : (c[NR / 2] + c[NR / 2 + 1]) / 2
            printf "%s%s", m, (i < n) ? " " : "\n" } }'
}

echo "file: $mib MiB, $reps runs each, medians; cores: $(firstcores 1000)"
printf '%-8s %-18s %8s %8s %8s %10s\n' program cores wall cpu "cpu/wall" switches
for prog in encrypt decrypt; do
    for cores in "$(firstcores 1)" "$(firstcores 2)" "$(firstcores 4)" "$(firstcores 1000)"; do
        : > "$work/times"
        for _ in $(seq "$reps"); do
            rm -f "$work/out"
            if [ "$prog" = encrypt ]; then
                from=$work/src
            else
                from=$work/src.enc
            fi
            /usr/bin/time -f '%e %U %S %w' -o "$work/one" taskset -c "$cores" \
                "$build/$prog/$prog" "$from" "$work/out" < "$work/pw" > /dev/null
            awk '{ print $1, $2 + $3, $4 }' "$work/one" >> "$work/times"
        done
        medians < "$work/times" | awk -v p="$prog" -v c="$cores" '{
            printf "%-8s %-18s %8.3f %8.3f %8.2f %10d\n", p, c, $1, $2, $2 / $1, $3 }'
    done
done
