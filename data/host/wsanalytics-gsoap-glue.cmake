# SPDX-License-Identifier: MIT
# Copyright 2025 libwsanalytics maintainers
#
# Permission is hereby granted, free of charge, to any person obtaining a copy of this
# software and associated documentation files (the "Software"), to deal in the Software
# without restriction, including without limitation the rights to use, copy, modify,
# merge, publish, distribute, sublicense, and/or sell copies of the Software, and to
# permit persons to whom the Software is furnished to do so, subject to the following
# conditions: The above copyright notice and this permission notice shall be included in
# all copies or substantial portions of the Software. THE SOFTWARE IS PROVIDED "AS IS",
# WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE
# WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN
# NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR
# OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT
# OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
#
# wsanalytics_add_gsoap_glue(TARGET [CXX]): what a host program of libwsanalytics needs of
# gSOAP, added to TARGET. When the library takes gSOAP from its host (wsanalytics_GSOAP
# is "host"), the DOM glue that soapcpp2 makes at build time of a schema that imports
# dom.h, and gSOAP's C runtime (pkg-config's gsoap); with CXX, for a host built on gSOAP's
# C++ runtime, the glue in C++ with libgsoap++, and the two C-named forwarders of the DOM
# functions the library calls (the analytics kit's wsanalytics-kit-c-names.cpp), so that
# nothing is left for the host to write. When the library bundles gSOAP, nothing. A host
# daemon with a gSOAP schema of its own imports dom.h in it instead and does not call this
# (a C++ one takes the forwarders from the analytics kit). Needs soapcpp2 (Debian: gsoap)
# and gSOAP's pkg-config file (libgsoap-dev).
set(wsanalytics_GLUE_DIR ${CMAKE_CURRENT_LIST_DIR})
function(wsanalytics_add_gsoap_glue target)
  if(NOT wsanalytics_GSOAP STREQUAL "host")
    return()
  endif()
  if(ARGV1 STREQUAL "CXX")
    set(runtime gsoap++)
    set(ext cpp)
    set(mode "")
  else()
    set(runtime gsoap)
    set(ext c)
    set(mode -c)
  endif()
  string(MAKE_C_IDENTIFIER "wsanalytics_${runtime}" pc_name)
  find_package(PkgConfig REQUIRED)
  if(NOT TARGET PkgConfig::${pc_name})
    pkg_check_modules(${pc_name} REQUIRED IMPORTED_TARGET GLOBAL ${runtime})
  endif()
  # soapcpp2 runs at build time: the build machine's, also when cross-building.
  find_program(WSANALYTICS_SOAPCPP2 soapcpp2 REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  pkg_get_variable(wsanalytics_gsoap_prefix ${runtime} prefix)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-gsoap-glue)
  # Written only when changed, so that a new configure does not regenerate the glue.
  file(CONFIGURE OUTPUT ${dir}/glue.h CONTENT "#import \"dom.h\"\n")
  file(CONFIGURE OUTPUT ${dir}/namespaces.${ext} CONTENT "#include \"soapH.h\"\n#include \"soap.nsmap\"\n")
  add_custom_command(
    OUTPUT ${dir}/soapC.${ext} ${dir}/soapH.h ${dir}/soapStub.h ${dir}/soap.nsmap
    COMMAND ${WSANALYTICS_SOAPCPP2} ${mode} -CS -L -x -w -I${wsanalytics_gsoap_prefix}/share/gsoap/import
            -d ${dir} ${dir}/glue.h
    DEPENDS ${dir}/glue.h
    COMMENT "Generating ${target}'s gSOAP DOM glue with soapcpp2"
    VERBATIM)
  # Generated code is compiled with the generator's defaults, whatever the host's warnings.
  set_source_files_properties(${dir}/soapC.${ext} PROPERTIES COMPILE_OPTIONS "-w")
  set_source_files_properties(${dir}/namespaces.${ext} PROPERTIES OBJECT_DEPENDS "${dir}/soapH.h;${dir}/soap.nsmap")
  target_sources(${target} PRIVATE ${dir}/soapC.${ext} ${dir}/namespaces.${ext})
  if(ARGV1 STREQUAL "CXX")
    # The analytics kit lies beside this file in the source tree (data/kit) and is found
    # through the package once installed.
    if(NOT wsanalytics_KIT_DIR)
      set(wsanalytics_KIT_DIR ${wsanalytics_GLUE_DIR}/../kit)
    endif()
    target_sources(${target} PRIVATE ${wsanalytics_KIT_DIR}/wsanalytics-kit-c-names.cpp)
  endif()
  target_include_directories(${target} PRIVATE ${dir})
  target_link_libraries(${target} PRIVATE PkgConfig::${pc_name})
endfunction()
