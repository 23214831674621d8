# The package of the Windows build: a ZIP archive made by CPack from the cross
# build,
#   (cd build-win && cpack -G ZIP)
# that unpacks into one folder with encrypt.exe and decrypt.exe, README.txt
# for Windows users, the licence as LICENSE.txt when the tree has one, the
# description of the file format as format.md (all three with the CR LF line
# ends of Windows' text files) and the manual pages as HTML that link to each
# other, which mandoc makes when the build machine has it (without it the
# archive goes out without them, and the build says so).
install(TARGETS encrypt decrypt RUNTIME DESTINATION .)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/README-windows.txt ${CMAKE_CURRENT_BINARY_DIR}/README.txt
               @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt @ONLY
                 NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION .)
endif()
configure_file(${PROJECT_SOURCE_DIR}/docs/format.md ${CMAKE_CURRENT_BINARY_DIR}/format.md @ONLY
               NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/format.md DESTINATION .)

find_program(PAGECRYPT_MANDOC mandoc)
if(PAGECRYPT_MANDOC)
  set(htmlpages)
  foreach(page encrypt decrypt)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${page}.html)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DMANDOC=${PAGECRYPT_MANDOC} -DIN=${PROJECT_SOURCE_DIR}/man/${page}.1
              -DOUT=${out} -P ${CMAKE_CURRENT_SOURCE_DIR}/htmlpage.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1 ${CMAKE_CURRENT_SOURCE_DIR}/htmlpage.cmake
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
