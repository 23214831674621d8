# The cross build of the Linux programs for 64-bit ARM (aarch64) with Debian's
# g++-aarch64-linux-gnu, tested under qemu-user (qemu-aarch64):
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
#   cmake --build build-arm64 -j && ctest --test-dir build-arm64
# With -DBUILD_TESTING=OFF it needs nothing but the cross compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(cross_triplet aarch64-linux-gnu)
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
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
set(PAGECRYPT_TARGET_LIBDIR /usr/${cross_triplet}/lib)

# The test programs run under qemu-user, through cmake/qemu.sh.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu.sh)

# No benchmarks (Google Benchmark is not built for the target), and the
# sanitizers and fuzzing, which are not built for the target either, stay off.
set(PAGECRYPT_BENCH OFF CACHE BOOL "Build the benchmarks")
set(PAGECRYPT_SANITIZE OFF CACHE BOOL "Build with AddressSanitizer and UndefinedBehaviorSanitizer")
set(PAGECRYPT_FUZZ OFF CACHE BOOL "Build the libFuzzer targets (clang++ only)")
set(PAGECRYPT_TSAN OFF CACHE BOOL "Build with ThreadSanitizer")
