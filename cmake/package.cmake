# The Debian package: the executable, the systemd units (installed disabled)
# and the folders. `cpack -G DEB` in the build folder makes
# durev-iziru_<version>_<arch>.deb.
if(WIN32)
  return()
endif()

set(_units_dir ${PROJECT_BINARY_DIR}/package/units)
set(_exe_installed /usr/lib/zirod-agent/durev-iziru)
add_custom_command(
  OUTPUT ${_units_dir}/durev-iziru.service ${_units_dir}/durev-iziru-update.service
         ${_units_dir}/durev-iziru-update.timer
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_units_dir}
  COMMAND durev_print_units ${_exe_installed} /var/lib/zirod-agent/data ${_units_dir}
  DEPENDS durev_print_units
  COMMENT "systemd units for the package")
add_custom_target(durev_package_units ALL
  DEPENDS ${_units_dir}/durev-iziru.service ${_units_dir}/durev-iziru-update.service
          ${_units_dir}/durev-iziru-update.timer)

install(TARGETS durev-iziru RUNTIME DESTINATION lib/zirod-agent COMPONENT agent)
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../lib/zirod-agent/durev-iziru \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/durev-iziru\" SYMBOLIC)"
  COMPONENT agent)
install(FILES ${_units_dir}/durev-iziru.service ${_units_dir}/durev-iziru-update.service
              ${_units_dir}/durev-iziru-update.timer
        DESTINATION /lib/systemd/system COMPONENT agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME durev-iziru)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Zirod <suporte@zirod.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Agente local do Zirod Connect")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Agente local do Zirod Connect: leva os pedidos do Zirod até os sistemas liberados na lista local.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The build keeps its debug information; the package does not need it.
set(CPACK_STRIP_FILES ON)
# The SQL Server driver is loaded at run time by its path.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tdsodbc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/deb/postinst ${PROJECT_SOURCE_DIR}/cmake/deb/prerm
  ${PROJECT_SOURCE_DIR}/cmake/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENTS_ALL agent)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
