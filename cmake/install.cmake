# SPDX-License-Identifier: LGPL-2.1-or-later
# What `cmake --install` puts on a device or a development machine. Folders come from
# GNUInstallDirs: configured with -DCMAKE_INSTALL_PREFIX=/usr on Debian, the libraries go
# to lib/<multiarch triplet>.
#
#   component Runtime: the shared object with its SONAME link, and the system bus policy;
#   component Development: the libwsanalytics.so link, the headers under
#     include/wsanalytics/ (wsanalytics-host.h among them: what the library expects from
#     its host), wsanalytics.pc, the CMake package (find_package(wsanalytics)), the two
#     D-Bus interface descriptions, and in share/wsanalytics/ the host template, the
#     script that makes a host's gSOAP glue, and the analytics kit (kit/: the ONVIF
#     Analytics service for a gSOAP daemon, with its CMake function and script);
#   component sim: the host console and the simulated device's programs; the resolution
#     library stand-in stays in a private folder, lib/<triplet>/wsanalytics/, where only
#     the console looks for it.

set(WSA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/wsanalytics)
install(TARGETS wsanalytics EXPORT wsanalytics-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/wsanalytics.h
              ${PROJECT_SOURCE_DIR}/include/wsanalytics-export.h
              ${PROJECT_BINARY_DIR}/include/wsanalytics-version.h
              ${PROJECT_BINARY_DIR}/src/binding/analytics-binding.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wsanalytics COMPONENT Development)
# What the library expects from its host, and a template of it for a first host program.
install(FILES ${PROJECT_SOURCE_DIR}/include/wsanalytics-host.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wsanalytics COMPONENT Development)
# What a host program needs of gSOAP when the library takes it from the host: a script
# for builds by hand or by Make (pkg-config's gsoapglue), and the CMake package's
# wsanalytics_add_gsoap_glue().
configure_file(${PROJECT_SOURCE_DIR}/data/host/wsanalytics-gsoap-glue.sh.in
  ${PROJECT_BINARY_DIR}/wsanalytics-gsoap-glue.sh @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/data/host/wsanalytics-host-template.c
              ${PROJECT_BINARY_DIR}/wsanalytics-gsoap-glue.sh
  DESTINATION ${CMAKE_INSTALL_DATADIR}/wsanalytics COMPONENT Development)
# The analytics kit, compiled into a gSOAP daemon: found through the CMake package
# (wsanalytics_add_analytics_kit) and pkg-config's kitdir (wsanalytics-kit.sh).
configure_file(${PROJECT_SOURCE_DIR}/data/kit/wsanalytics-kit.sh.in
  ${PROJECT_BINARY_DIR}/wsanalytics-kit.sh @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/data/kit/wsanalytics-analytics.h
              ${PROJECT_SOURCE_DIR}/data/kit/wsanalytics-kit.h
              ${PROJECT_SOURCE_DIR}/data/kit/wsanalytics-kit.cpp
              ${PROJECT_SOURCE_DIR}/data/kit/wsanalytics-kit-gsoap.h
              ${PROJECT_SOURCE_DIR}/data/kit/wsanalytics-kit-memo.h
              ${PROJECT_SOURCE_DIR}/data/kit/wsanalytics-kit-memo.cpp
              ${PROJECT_SOURCE_DIR}/data/kit/wsanalytics-kit-c-names.cpp
              ${PROJECT_SOURCE_DIR}/data/kit/wsanalytics-kit-module.cpp
              ${PROJECT_SOURCE_DIR}/data/kit/wsanalytics-kit.cmake
              ${PROJECT_BINARY_DIR}/wsanalytics-kit.sh
  DESTINATION ${CMAKE_INSTALL_DATADIR}/wsanalytics/kit COMPONENT Development)

# The .pc file finds the prefix from where it lies, so that an install with
# `--prefix` elsewhere than the configured one still works.
set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
string(REGEX REPLACE "[^/]+" ".." WSA_PC_TO_PREFIX "${pc_dir}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wsanalytics.pc.in ${PROJECT_BINARY_DIR}/wsanalytics.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/wsanalytics.pc DESTINATION ${pc_dir} COMPONENT Development)

# The CMake package: the imported target wsanalytics::wsanalytics, relocatable like the
# .pc file.
include(CMakePackageConfigHelpers)
install(EXPORT wsanalytics-targets NAMESPACE wsanalytics:: DESTINATION ${WSA_CMAKE_DIR}
  COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/wsanalytics-config.cmake.in
  ${PROJECT_BINARY_DIR}/wsanalytics-config.cmake INSTALL_DESTINATION ${WSA_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_DATADIR)
# Within one major version the ABI stays put (scripts/abi.sh guards it).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/wsanalytics-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/wsanalytics-config.cmake
              ${PROJECT_BINARY_DIR}/wsanalytics-config-version.cmake
              ${PROJECT_SOURCE_DIR}/data/host/wsanalytics-gsoap-glue.cmake
  DESTINATION ${WSA_CMAKE_DIR} COMPONENT Development)

install(FILES ${PROJECT_SOURCE_DIR}/data/dbus/com.vorn.Onvif.Analytics1.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/src/binding/com.vorn.Onvif.Analytics1.xml
              ${PROJECT_SOURCE_DIR}/data/dbus/interfaces/com.vorn.Onvif.RuleProvider1.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces COMPONENT Development)

if(WSA_BUILD_SIM)
  install(TARGETS wsa-host wsa-sim-device wsa-sim-metadata wsa-sim-provider
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
  install(TARGETS wsa-sim-resolution
    LIBRARY DESTINATION ${WSA_SIM_PRIVATE_LIBDIR} COMPONENT sim)
endif()
