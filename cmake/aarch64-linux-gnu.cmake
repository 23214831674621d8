# The cross build of the Linux programs for 64-bit ARM (aarch64) with Debian's
# g++-aarch64-linux-gnu, tested under qemu-user (qemu-aarch64):
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
#   cmake --build build-arm64 -j && ctest --test-dir build-arm64
# With -DBUILD_TESTING=OFF it needs nothing but the cross compiler.
set(cross_processor aarch64)
set(cross_triplet aarch64-linux-gnu)
set(cross_debarch arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
