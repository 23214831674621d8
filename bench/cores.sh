# The cores that a benchmark script may run on, for bench/run.sh and
# bench/scale.sh, which load it: taskset -c 8-13 bench/scale.sh holds them to
# those.

# The cores this script may run on, one number a line, and the first n of
# them as a list for taskset.
mycores() {
    grep '^Cpus_allowed_list:' /proc/self/status | awk '{ print $2 }' | tr ',' '\n' |
        awk -F- '{ to = NF > 1 ? $2 : $1; for (c = $1; c <= to; c++) print c }'
}
firstcores() {
    mycores | head -n "$1" | paste -s -d, -
}
