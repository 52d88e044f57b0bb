# SPDX-License-Identifier: LGPL-2.1-or-later
# Copies a guide for the installed documents: its links into the build tree's docs/
# (../build/docs/X from docs/, build/docs/X from the top) become links beside it, where
# the installed documents hold the generated references.
#
#   cmake -DINPUT=GUIDE -DOUTPUT=FILE -P installed_links.cmake
# The README also says, under its title, which of the folders it names are the source
# tree's and what lies beside it instead.
file(READ ${INPUT} text)
string(REPLACE "](../build/docs/" "](" text "${text}")
string(REPLACE "](build/docs/" "](" text "${text}")
get_filename_component(name ${INPUT} NAME)
if(name STREQUAL "README.md")
  string(REGEX REPLACE "^(# [^\n]*\n)" "\\1
> This is the source tree's README, installed with the documents. The folders it names
> (`scripts/`, `tests/`, `sim/`, `src/`, `data/`, `debian/`, ...) are the source tree's,
> which the packages do not hold: \"Installing\" lists what they install, and
> `man wsa-sim-camera` runs the simulated camera from the packages. Beside this file lie
> the API reference (`api/index.html`, and `man 3 analytics_init_dbus` and the other
> functions' pages), the D-Bus reference (`dbus/`), the guides (`architecture.md`,
> `rule-providers.md`) and `examples/`: the example providers in C and Python, their bus
> policy, a systemd unit, the `gdbus` lines and the small host of \"A first host
> program\" (`examples/host/host.c`).
" text "${text}")
endif()
file(WRITE ${OUTPUT} "${text}")
