# What the cross builds of the Linux programs share, included by each
# toolchain file once it has set cross_processor (CMAKE_SYSTEM_PROCESSOR),
# cross_triplet (the GNU triplet of Debian's cross compiler) and cross_debarch
# (the Debian architecture of the package).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})

set(CMAKE_C_COMPILER ${cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)

# Libraries and headers of the target only; the programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Debian package's architecture, and the target's libraries for
# dpkg-shlibdeps, which reads their symbols files to set the dependencies.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${cross_debarch})
set(PAGECRYPT_TARGET_LIBDIR /usr/${cross_triplet}/lib)

# The test programs run under qemu-user, through cmake/qemu.sh.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu.sh)

# No benchmarks (Google Benchmark is not built for the target), and the
# sanitizers and fuzzing, which are not built for the target either, stay off.
set(PAGECRYPT_BENCH OFF CACHE BOOL "Build the benchmarks")
set(PAGECRYPT_SANITIZE OFF CACHE BOOL "Build with AddressSanitizer and UndefinedBehaviorSanitizer")
set(PAGECRYPT_FUZZ OFF CACHE BOOL "Build the libFuzzer targets (clang++ only)")
set(PAGECRYPT_TSAN OFF CACHE BOOL "Build with ThreadSanitizer")
