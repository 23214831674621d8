#!/bin/sh
# Runs a Linux program built for ARM under qemu-user: the toolchain files
# cmake/aarch64-linux-gnu.cmake and cmake/arm-linux-gnueabihf.cmake make this
# the emulator through which CMake and CTest start the test programs, and the
# wrappers of the build (emulated/encrypt and emulated/decrypt in the build
# folder) start the two programs through it.
#
#   qemu.sh PROGRAM [ARGUMENTS...]  runs PROGRAM with ARGUMENTS
#
# The emulator follows from the program's ELF header (64-bit ARM: qemu-aarch64,
# 32-bit ARM: qemu-arm), and the target's C and C++ libraries come from the
# folder where Debian's cross compilers keep them.
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 PROGRAM [ARGUMENTS...]" >&2
    exit 2
fi
# e_machine, the two bytes at offset 18 (little-endian on both targets).
machine=$(od -An -tu1 -j18 -N2 "$1" 2>/dev/null | tr -s ' ' | sed 's/^ //')
case $machine in
"183 0") exec qemu-aarch64 -L /usr/aarch64-linux-gnu "$@" ;;
"40 0") exec qemu-arm -L /usr/arm-linux-gnueabihf "$@" ;;
*)
    echo "$0: $1 is no ARM Linux program" >&2
    exit 126
    ;;
esac
