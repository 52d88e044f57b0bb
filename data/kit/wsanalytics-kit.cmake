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
# wsanalytics_add_analytics_kit(TARGET [MODULE] INTERFACE HEADER [MODE C|CXX]
#                               [SOAPCPP2_FLAGS ...] [IMPORT_DIRS ...] [LIBRARY TARGET]):
# serves the ONVIF Analytics service from TARGET, a gSOAP daemon, in one of two
# arrangements.
#
# Imported (the default): the daemon's interface header HEADER imports the kit's
# (#import "wsanalytics-analytics.h"). Runs soapcpp2 on HEADER in the daemon's mode (MODE
# C: -c, gSOAP's C runtime libgsoap; MODE CXX, the default: C++, libgsoap++) into
# TARGET's build folder, and adds to TARGET the generated serialisers and dispatcher
# (soapC, soapServer, and soapClient unless SOAPCPP2_FLAGS has -S), the kit's operations
# compiled against them in that mode, gSOAP's runtime and the library (LIBRARY, by default
# wsanalytics::wsanalytics). The generated namespace tables (NAME.nsmap, one per service)
# lie in the include path: the daemon includes one of them once.
#
# MODULE (C++ only): the kit's interface is compiled apart, with soapcpp2 -q into the C++
# namespace wsanalytics_kit_gsoap, and its dispatcher serves beside the daemon's
# (wsanalytics_kit_serve_with): for a daemon whose own interface declares the ONVIF types
# (tt:, tan:) itself, as one generated from the ONVIF descriptions with wsdl2h does.
# HEADER is then optional and does not import the kit's: given, it is compiled as in the
# imported arrangement (the daemon's own serialisers, dispatcher and namespace table);
# left out, the daemon builds its generated code itself. C has no namespaces, and
# soapcpp2's -p and -n rename only files and dispatchers, not serialisers: a C daemon
# imports the kit.
#
# SOAPCPP2_FLAGS default to -2 -L -x -w (SOAP 1.2, no sample libraries, messages, WSDL or
# schema files); IMPORT_DIRS are searched for #import beside the kit's folder and gSOAP's
# import folder. The kit's sources are C++17: a C daemon needs a C++ compiler for them
# (enable_language(CXX)), and links with it.
set(wsanalytics_KIT_DIR ${CMAKE_CURRENT_LIST_DIR})

function(wsanalytics_add_analytics_kit target)
  cmake_parse_arguments(PARSE_ARGV 1 kit "MODULE" "INTERFACE;MODE;LIBRARY" "SOAPCPP2_FLAGS;IMPORT_DIRS")
  if(NOT kit_INTERFACE AND NOT kit_MODULE)
    message(FATAL_ERROR "wsanalytics_add_analytics_kit: INTERFACE names the daemon's interface header")
  endif()
  if(NOT kit_MODE)
    set(kit_MODE CXX)
  endif()
  if(NOT kit_MODE MATCHES "^(C|CXX)$")
    message(FATAL_ERROR "wsanalytics_add_analytics_kit: MODE is C or CXX, not '${kit_MODE}'")
  endif()
  if(kit_MODULE AND NOT kit_MODE STREQUAL "CXX")
    message(FATAL_ERROR "wsanalytics_add_analytics_kit: the kit is a module of a C++ daemon only; a C daemon imports it")
  endif()
  if(NOT DEFINED kit_SOAPCPP2_FLAGS)
    set(kit_SOAPCPP2_FLAGS -2 -L -x -w)
  endif()
  if(NOT kit_LIBRARY)
    set(kit_LIBRARY wsanalytics::wsanalytics)
  endif()
  find_package(PkgConfig REQUIRED)
  # soapcpp2 runs at build time: the build machine's, also when cross-building.
  find_program(WSANALYTICS_SOAPCPP2 soapcpp2 REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  if(kit_MODE STREQUAL "C")
    set(runtime gsoap)
    set(ext c)
    list(APPEND kit_SOAPCPP2_FLAGS -c)
  else()
    set(runtime gsoap++)
    set(ext cpp)
  endif()
  string(MAKE_C_IDENTIFIER "wsanalytics_kit_${runtime}" pc_name)
  if(NOT TARGET PkgConfig::${pc_name})
    pkg_check_modules(${pc_name} REQUIRED IMPORTED_TARGET GLOBAL ${runtime})
  endif()
  pkg_get_variable(gsoap_prefix ${runtime} prefix)
  set(imports -I${wsanalytics_KIT_DIR} -I${gsoap_prefix}/share/gsoap/import)
  foreach(dir IN LISTS kit_IMPORT_DIRS)
    list(APPEND imports -I${dir})
  endforeach()
  set(generated)
  set(include_dirs ${wsanalytics_KIT_DIR})
  if(kit_INTERFACE)
    get_filename_component(interface ${kit_INTERFACE} ABSOLUTE)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-gsoap)
    set(daemon_generated ${dir}/soapC.${ext} ${dir}/soapServer.${ext})
    if(NOT "-S" IN_LIST kit_SOAPCPP2_FLAGS)
      list(APPEND daemon_generated ${dir}/soapClient.${ext})
    endif()
    add_custom_command(
      OUTPUT ${daemon_generated} ${dir}/soapH.h ${dir}/soapStub.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${WSANALYTICS_SOAPCPP2} ${kit_SOAPCPP2_FLAGS} ${imports} -d ${dir} ${interface}
      DEPENDS ${interface} ${wsanalytics_KIT_DIR}/wsanalytics-analytics.h
      COMMENT "Generating ${target}'s ONVIF services with soapcpp2"
      VERBATIM)
    list(APPEND generated ${daemon_generated} ${dir}/soapH.h ${dir}/soapStub.h)
    list(APPEND include_dirs ${dir})
  endif()
  set(kit_sources ${wsanalytics_KIT_DIR}/wsanalytics-kit.cpp ${wsanalytics_KIT_DIR}/wsanalytics-kit-memo.cpp)
  if(kit_MODULE)
    # The kit's interface alone, in a C++ namespace of its own; its namespace table is the
    # kit's own (wsanalytics-kit-module.cpp), so the generated one is not used.
    set(module_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-kit-module)
    set(module_prefix ${module_dir}/wsanalytics_kit_gsoap)
    add_custom_command(
      OUTPUT ${module_prefix}C.cpp ${module_prefix}Server.cpp ${module_prefix}H.h ${module_prefix}Stub.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${module_dir}
      COMMAND ${WSANALYTICS_SOAPCPP2} -qwsanalytics_kit_gsoap -L -x -w -S ${imports} -d ${module_dir}
              ${wsanalytics_KIT_DIR}/wsanalytics-analytics.h
      COMMAND ${CMAKE_COMMAND} -E remove ${module_dir}/AnalyticsService.nsmap
      DEPENDS ${wsanalytics_KIT_DIR}/wsanalytics-analytics.h
      COMMENT "Generating the analytics kit's module with soapcpp2"
      VERBATIM)
    list(APPEND generated ${module_prefix}C.cpp ${module_prefix}Server.cpp ${module_prefix}H.h
                          ${module_prefix}Stub.h)
    list(APPEND include_dirs ${module_dir})
    list(APPEND kit_sources ${wsanalytics_KIT_DIR}/wsanalytics-kit-module.cpp)
    target_compile_definitions(${target} PRIVATE WSANALYTICS_KIT_MODULE)
  endif()
  # Generated code is compiled with the generator's defaults, whatever the daemon's warnings.
  set_source_files_properties(${generated} PROPERTIES COMPILE_OPTIONS "-w")
  if(kit_MODE STREQUAL "C")
    target_compile_definitions(${target} PRIVATE WSANALYTICS_KIT_C_GLUE)
  endif()
  # In C++ the DOM's functions have C++ names; a library that takes gSOAP from its host
  # calls them by their C names, which the kit forwards.
  if(kit_MODE STREQUAL "CXX" AND wsanalytics_GSOAP STREQUAL "host")
    list(APPEND kit_sources ${wsanalytics_KIT_DIR}/wsanalytics-kit-c-names.cpp)
  endif()
  # The generated headers are sources too, so that they are made before anything includes them.
  target_sources(${target} PRIVATE ${generated} ${kit_sources})
  target_include_directories(${target} PRIVATE ${include_dirs})
  target_compile_features(${target} PRIVATE cxx_std_17)
  target_link_libraries(${target} PRIVATE ${kit_LIBRARY} PkgConfig::${pc_name})
endfunction()
