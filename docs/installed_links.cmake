# SPDX-License-Identifier: LGPL-2.1-or-later
# Copies a guide for the installed documents: its links into the build tree's docs/
# (../build/docs/X from docs/, build/docs/X from the top) become links beside it, where
# the installed documents hold the generated references.
#
#   cmake -DINPUT=GUIDE -DOUTPUT=FILE -P installed_links.cmake
file(READ ${INPUT} text)
string(REPLACE "](../build/docs/" "](" text "${text}")
string(REPLACE "](build/docs/" "](" text "${text}")
file(WRITE ${OUTPUT} "${text}")
