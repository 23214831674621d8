# Run by CPack before it makes the Debian package of a cross build for Linux on
# another processor (cmake/aarch64-linux-gnu.cmake, cmake/arm-linux-gnueabihf.cmake):
# sets the package's dependencies on the target's libraries. dpkg-shlibdeps
# finds those libraries in the cross compiler's folder, and the dependencies
# from the packages that hold them there (libc6-armhf-cross and the like),
# which name the target's packages either with the architecture (libc6:armhf)
# or with their own suffix (libgcc-s1-armhf-cross). Both are taken off: a
# package depends on packages of its own architecture, by their plain names.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
file(STRINGS ${CPACK_PAGECRYPT_PROGRAMS} programs)
set(work ${CPACK_PAGECRYPT_SHLIBDEPS_DIR})
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/debian)
file(TOUCH ${work}/debian/control)
execute_process(
  COMMAND dpkg-shlibdeps -O -l${CPACK_PAGECRYPT_TARGET_LIBDIR} ${programs}
  WORKING_DIRECTORY ${work}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
file(REMOVE_RECURSE ${work})
if(NOT status EQUAL 0 OR NOT out MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "dpkg-shlibdeps failed on the programs for ${arch}:\n${err}")
endif()
string(REGEX REPLACE "^shlibs:Depends=([^\n]*).*$" "\\1" depends "${out}")
string(REPLACE ":${arch}" "" depends "${depends}")
string(REPLACE "-${arch}-cross" "" depends "${depends}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
