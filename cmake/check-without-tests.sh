#!/bin/sh
# Checks that the programs and the demo build where GoogleTest and Google
# Benchmark are not installed: configures the sources in WORK_DIR (emptied
# first) as if neither were there, checks that the build says once what it
# leaves out and makes neither tests nor benchmarks, that the test command
# there fails saying why, and then builds and runs the demo.
#
# Usage: check-without-tests.sh SOURCE_DIR WORK_DIR GENERATOR CXX
set -eu

if [ $# -ne 4 ]; then
    echo "usage: $0 SOURCE_DIR WORK_DIR GENERATOR CXX" >&2
    exit 2
fi
src=$1 work=$2 generator=$3 cxx=$4

fail() {
    echo "check-without-tests: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
log=$work/configure.log
cmake -S "$src" -B "$work" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$log" 2>&1 ||
    { cat "$log" >&2; fail "the build does not configure without GoogleTest and Google Benchmark"; }

# CMake wraps a message at spaces: read the log as one line.
said=$(tr -s ' \n' '  ' <"$log")
count=$(grep -o 'Left out ' "$log" | wc -l)
[ "$count" -eq 1 ] || { cat "$log" >&2; fail "the build says $count times what it leaves out, not once"; }
for want in "the tests (no GoogleTest: apt-get install libgtest-dev)" \
    "the benchmarks (no Google Benchmark: apt-get install libbenchmark-dev)"; do
    case $said in
    *"$want"*) ;;
    *) cat "$log" >&2; fail "the build does not say that it left out $want" ;;
    esac
done
for part in tests bench; do
    [ ! -e "$work/$part" ] || fail "the build configures $part/ without its library"
done

# The test command fails there, naming the package, rather than pass with no
# tests of the programs.
if out=$(ctest --test-dir "$work" -R '^GoogleTest\.missing$' --output-on-failure 2>&1); then
    fail "ctest passes in a build without the tests:
$out"
fi
case $out in
*"The tests were left out"*"apt-get install libgtest-dev"*) ;;
*) fail "ctest does not say why the tests are missing:
$out" ;;
esac

cmake --build "$work" --target demo -j 2 >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; fail "the demo does not build without GoogleTest and Google Benchmark"; }
grep -q '^== round trip ok' "$work/build.log" ||
    { tail -n 40 "$work/build.log" >&2; fail "the demo did not report its round trip"; }
echo "check-without-tests: configured with the tests and benchmarks left out, said so once;" \
    "the demo built and ran"
