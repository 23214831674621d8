# Renders a manual page as HTML for the Windows package, with each mention of
# the two pages, "encrypt(1)" and "decrypt(1)", a link to the other's file
# beside it.
#   cmake -DMANDOC=... -DIN=page.1 -DOUT=page.html -P htmlpage.cmake
execute_process(COMMAND ${MANDOC} -T html ${IN} OUTPUT_VARIABLE html RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "mandoc failed on ${IN}")
endif()
foreach(page encrypt decrypt)
  string(REPLACE "<b>${page}</b>(1)" "<a href=\"${page}.html\"><b>${page}</b>(1)</a>" html "${html}")
endforeach()
file(WRITE ${OUT} "${html}")
