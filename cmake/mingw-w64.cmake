# The cross build of the Windows programs with mingw-w64 (Debian's
# g++-mingw-w64-x86-64-posix, whose threads are winpthreads), tested under wine:
#   cmake -S . -B build-win --toolchain cmake/mingw-w64.cmake
#   cmake --build build-win -j && ctest --test-dir build-win
# With -DBUILD_TESTING=OFF it needs nothing but the cross compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

# Libraries and headers of the target only; the programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Linked statically: the programs then need no DLL of the compiler's (the C++
# library, winpthreads) and import from KERNEL32 and msvcrt alone.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# No -fstack-clash-protection, should the build check for it: GCC 12 for
# mingw-w64 takes the flag but stops with an internal error (in
# seh_emit_stackalloc) on functions with large frames, and Windows programs
# probe every frame larger than a page anyway (___chkstk_ms), which is what the
# flag adds elsewhere. The result is the one that check_cxx_compiler_flag
# would have cached.
set(PAGECRYPT_HAS_fstack_clash_protection OFF CACHE BOOL "-fstack-clash-protection works")

# The test programs run under wine, through cmake/wine.sh.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine.sh)
set(PAGECRYPT_WINE ${CMAKE_CURRENT_LIST_DIR}/wine.sh)

# No benchmarks (Google Benchmark is not built for the target), and the
# sanitizers and fuzzing, which mingw-w64 lacks, stay off.
set(PAGECRYPT_BENCH OFF CACHE BOOL "Build the benchmarks")
set(PAGECRYPT_SANITIZE OFF CACHE BOOL "Build with AddressSanitizer and UndefinedBehaviorSanitizer")
set(PAGECRYPT_FUZZ OFF CACHE BOOL "Build the libFuzzer targets (clang++ only)")
set(PAGECRYPT_TSAN OFF CACHE BOOL "Build with ThreadSanitizer")
