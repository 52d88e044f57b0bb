# What `cmake --install` puts on a device or a development machine.
#
#   component library: the shared object with its SONAME and version links, the headers
#     under include/wsanalytics/, wsanalytics.pc, the system bus policy and the two D-Bus
#     interface descriptions, the host template in share/wsanalytics/;
#   component sim: the host console and the simulated device's programs with the
#     resolution library stand-in, for trying the library without a camera.

install(TARGETS wsanalytics
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT library)
install(FILES ${PROJECT_SOURCE_DIR}/include/wsanalytics.h
              ${PROJECT_SOURCE_DIR}/include/wsanalytics-export.h
              ${PROJECT_BINARY_DIR}/src/binding/analytics-binding.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wsanalytics COMPONENT library)
# What the library expects from its host, and a template of it for a first host program.
install(FILES ${PROJECT_SOURCE_DIR}/include/wsanalytics-host.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wsanalytics COMPONENT library)
install(FILES ${PROJECT_SOURCE_DIR}/data/host/wsanalytics-host-template.c
  DESTINATION ${CMAKE_INSTALL_DATADIR}/wsanalytics COMPONENT library)

# The .pc file finds the prefix from where it lies, so that an install with
# `--prefix` elsewhere than the configured one still works.
set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
string(REGEX REPLACE "[^/]+" ".." WSA_PC_TO_PREFIX "${pc_dir}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wsanalytics.pc.in ${PROJECT_BINARY_DIR}/wsanalytics.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/wsanalytics.pc DESTINATION ${pc_dir} COMPONENT library)

install(FILES ${PROJECT_SOURCE_DIR}/data/dbus/com.vorn.Onvif.Analytics1.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d COMPONENT library)
install(FILES ${PROJECT_SOURCE_DIR}/src/binding/com.vorn.Onvif.Analytics1.xml
              ${PROJECT_SOURCE_DIR}/data/dbus/interfaces/com.vorn.Onvif.RuleProvider1.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces COMPONENT library)

install(TARGETS wsa-host wsa-sim-device wsa-sim-metadata wsa-sim-provider
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
install(TARGETS wsa-sim-resolution
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sim)
