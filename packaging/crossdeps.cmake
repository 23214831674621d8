# Run by CPack before it makes the Debian package of a cross build for Linux on
# another processor (cmake/aarch64-linux-gnu.cmake, cmake/arm-linux-gnueabihf.cmake):
# sets the package's dependencies on the target's libraries. dpkg-shlibdeps
# finds those libraries in the cross compiler's folder, and the dependencies
# from the packages that hold them there (libc6-armhf-cross and the like),
# which name the target's packages either with the architecture (libc6:armhf)
# or with their own suffix (libgcc-s1-armhf-cross). Both are taken off: a
# package depends on packages of its own architecture, by their plain names.
# Where the cross package gives no version at all (libstdc++6, whose cross
# package has no symbols file and an unversioned shlibs line), the version of
# the library linked against is the lower bound: the upstream version of that
# cross package, as the target's own package of the same library carries it.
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
set(bounded)
string(REPLACE ", " ";" items "${depends}")
foreach(item IN LISTS items)
  if(NOT item MATCHES "[(]")
    execute_process(
      COMMAND dpkg-query -W "-f=\${Version}" ${item}-${arch}-cross
      RESULT_VARIABLE status
      OUTPUT_VARIABLE version
      ERROR_QUIET)
    # 12.2.0-14cross1: the upstream version is what stands before the revision.
    if(status EQUAL 0 AND version MATCHES "^([0-9][^-]*)-")
      set(item "${item} (>= ${CMAKE_MATCH_1})")
    endif()
  endif()
  list(APPEND bounded "${item}")
endforeach()
list(JOIN bounded ", " depends)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
