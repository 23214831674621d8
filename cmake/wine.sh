#!/bin/sh
# Runs the Windows programs of a cross build under wine: the toolchain file
# cmake/mingw-w64.cmake makes this the emulator through which CMake and CTest
# start the test programs, and the wrappers of the build (emulated/encrypt and
# emulated/decrypt in the build folder) start the two programs through it.
#
#   wine.sh PROGRAM [ARGUMENTS...]  runs PROGRAM with ARGUMENTS
#   wine.sh --start                 starts a session: a wine server that stays
#                                   until --stop, and the prefix booted
#   wine.sh --stop                  ends the session and every program in it
#
# Without a session every run starts a server and wine's helper processes,
# which keep the run's standard output and error open for seconds after it
# has ended; a session starts them once, on /dev/null. The wine prefix is
# $PAGECRYPT_WINEPREFIX, else ~/.cache/pagecrypt/wine, made on first use.
set -eu

prefix=${PAGECRYPT_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/pagecrypt/wine}
export WINEPREFIX="$prefix"
export WINEDEBUG=-all                     # no messages of wine's own on standard error
export WINEDLLOVERRIDES="mscoree,mshtml=" # a new prefix without the .NET and HTML engines
export LC_ALL=C.UTF-8                     # arguments and names pass as UTF-8
# The 64-bit loader itself: /usr/bin/wine would also warn about a missing wine32.
wine=/usr/lib/wine/wine64
server=wineserver

# The loader sits at a fixed address (0x7d000000) and, as Debian builds wine
# without its preloader, nothing holds the addresses above it: the kernel
# puts the loader's heap anywhere in the gigabyte behind it, and about one
# start in 5,000 that heap covers the page that wine must map at 0x7ffe0000
# for the shared user data. wine then ends with status 1 before the program
# is loaded, and WINEDEBUG=-all keeps its one line ("failed to map the
# shared user data") to itself. With address randomization off for wine's
# processes the heap lies right behind the loader, far below that page. A
# system that does not allow turning it off runs wine as it is.
norandom=
if setarch -R true 2>/dev/null; then
    norandom="setarch -R"
fi

# Makes the prefix when it is not there yet; programs started at once wait
# for the first of them to make it.
prefix_ready() {
    [ -f "$prefix/.update-timestamp" ] && return 0
    mkdir -p "$prefix"
    (
        flock 9
        if [ ! -f "$prefix/.update-timestamp" ]; then
            $norandom "$wine" wineboot -i </dev/null >/dev/null 2>&1 9>&-
        fi
    ) 9>"$prefix.lock"
}

case ${1-} in
--start)
    mkdir -p "$prefix"
    if ! "$server" -p </dev/null >/dev/null 2>&1; then
        # A server runs already: a session's, or one that ends a few seconds
        # after its last program. That one is waited for and replaced; one
        # that is still there after 10 s belongs to a session.
        if timeout 10 "$server" -w; then
            "$server" -p </dev/null >/dev/null 2>&1
        fi
    fi
    $norandom "$wine" wineboot -i </dev/null >/dev/null 2>&1
    ;;
--stop)
    "$server" -k 2>/dev/null || true
    ;;
"")
    echo "usage: $0 PROGRAM [ARGUMENTS...] | --start | --stop" >&2
    exit 2
    ;;
*)
    prefix_ready
    exec $norandom "$wine" "$@"
    ;;
esac
