# The cross build of the Linux programs for 32-bit ARM with hardware floating
# point (armhf) with Debian's g++-arm-linux-gnueabihf, tested under qemu-user
# (qemu-arm):
#   cmake -S . -B build-armhf --toolchain cmake/arm-linux-gnueabihf.cmake
#   cmake --build build-armhf -j && ctest --test-dir build-armhf
# With -DBUILD_TESTING=OFF it needs nothing but the cross compiler.
set(cross_processor arm)
set(cross_triplet arm-linux-gnueabihf)
set(cross_debarch armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
