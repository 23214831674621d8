# The package of the Windows build: a ZIP archive made by CPack from the cross
# build,
#   (cd build-win && cpack -G ZIP)
# that unpacks into one folder with encrypt.exe and decrypt.exe, the README,
# the licence when the tree has one and the manual pages as HTML, which mandoc
# makes when the build machine has it (without it the archive goes out without
# them, and the build says so).
install(TARGETS encrypt decrypt RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
endif()

find_program(PAGECRYPT_MANDOC mandoc)
if(PAGECRYPT_MANDOC)
  set(htmlpages)
  foreach(page encrypt decrypt)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${page}.html)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${PAGECRYPT_MANDOC} -T html ${PROJECT_SOURCE_DIR}/man/${page}.1 > ${out}
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1
      COMMENT "Rendering manual page ${page}.1 as HTML"
      VERBATIM)
    list(APPEND htmlpages ${out})
  endforeach()
  add_custom_target(htmlpages ALL DEPENDS ${htmlpages})
  install(FILES ${htmlpages} DESTINATION .)
else()
  message(WARNING "mandoc not found: the Windows package goes without its HTML manual pages "
                  "(apt-get install mandoc)")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME pagecrypt)
set(CPACK_PACKAGE_VENDOR "pagecrypt developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "password file encryption by page shuffling")
set(CPACK_PACKAGE_FILE_NAME pagecrypt-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The package check: the archive's files, the DLLs its programs need, and a
# round trip with them under wine.
if(PAGECRYPT_WINE AND PAGECRYPT_MANDOC)
  add_test(NAME package
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check-zip.sh ${PROJECT_BINARY_DIR} ${PAGECRYPT_WINE}
                   ${CMAKE_OBJDUMP})
  set_tests_properties(package PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED wine)
endif()
