#!/bin/bash
# Runs a command on a pseudo-terminal of its own, so that wine gives the
# Windows program it starts a console, which it gives only to a program
# started on a terminal (a test run has none). The command's output goes
# through a file, shown once it has ended; its exit status is the command's.
# Ended by a signal (a test's time limit), it ends the command too.
#
#   inconsole.sh PROGRAM [ARGUMENTS...]
set -u
log=$(mktemp)
command=$(printf '%q ' "$@")
SHELL=/bin/bash script -qec "$command >$(printf '%q' "$log") 2>&1" /dev/null </dev/null >/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null' HUP INT TERM
wait "$pid"
status=$?
# A signal ended the wait: the command's end is waited for once more.
if kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    status=$?
fi
cat "$log"
rm -f "$log"
exit "$status"
