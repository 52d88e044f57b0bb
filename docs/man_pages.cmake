# SPDX-License-Identifier: LGPL-2.1-or-later
# Keeps of Doxygen's manual pages in DIR those a reader looks up: the header's sections,
# the headers, the types, and the pages that lead a function's, variable's or macro's
# name to its section's. It drops the page of the headers' folder (named after the build
# tree), the pages of the records' fields, whose names (name, type, channel, ...) would
# shadow other manual pages, and those of the host's functions (ws_conf_get, ...), which
# are the host's to document: wsanalytics-host.h's page describes them.
#
# Doxygen writes a quoted text that opens a line ("com.vorn.Onvif.Analytics1") as a line
# that starts with ', which roff reads as a request: such a line is made to start with \&.
#
#   cmake -DDIR=MAN3_DIR -P man_pages.cmake
file(GLOB pages RELATIVE ${DIR} ${DIR}/*.3)
set(records "")
foreach(page ${pages})
  file(READ ${DIR}/${page} text)
  if(text MATCHES "\n\\.SS \"Data Fields\"")
    list(APPEND records ${page})
  endif()
endforeach()
foreach(page ${pages})
  file(READ ${DIR}/${page} text)
  if(page MATCHES "^_")
    file(REMOVE ${DIR}/${page})
  elseif(text MATCHES "^\\.so man3/([^\n]*)")
    list(FIND records ${CMAKE_MATCH_1} record)
    if(NOT record EQUAL -1 OR CMAKE_MATCH_1 STREQUAL "wsanalytics-host.h.3")
      file(REMOVE ${DIR}/${page})
    endif()
  elseif(text MATCHES "\n'")
    string(REPLACE "\n'" "\n\\&'" text "${text}")
    file(WRITE ${DIR}/${page} "${text}")
  endif()
endforeach()
