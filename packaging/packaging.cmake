# Installation and the Debian package. Nothing goes into the CRM's own tree:
# the operator points the service at it (see the unit file and zez_iredid(8)).
include(GNUInstallDirs)

set(ZEZ_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory of the systemd unit, relative to the installation prefix")
set(ZEZ_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}")

install(TARGETS zez_iredid RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/zez_iredid.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/examples/crm/cti/zez_iredid.tpl
              ${PROJECT_SOURCE_DIR}/examples/crm/config/conf.inc.php
              ${ZEZ_PACKAGING_DIR}/zez_iredid.haproxy.cfg
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names /usr/sbin/zez_iredid; another prefix gets a copy that names
# the daemon where it is installed.
set(ZEZ_UNIT_FILE "${ZEZ_PACKAGING_DIR}/zez_iredid.service")
if(NOT CMAKE_INSTALL_FULL_SBINDIR STREQUAL "/usr/sbin")
  file(READ "${ZEZ_UNIT_FILE}" ZEZ_UNIT_TEXT)
  string(REPLACE "/usr/sbin/zez_iredid" "${CMAKE_INSTALL_FULL_SBINDIR}/zez_iredid" ZEZ_UNIT_TEXT "${ZEZ_UNIT_TEXT}")
  set(ZEZ_UNIT_FILE "${PROJECT_BINARY_DIR}/packaging/zez_iredid.service")
  file(WRITE "${ZEZ_UNIT_FILE}" "${ZEZ_UNIT_TEXT}")
endif()
install(FILES "${ZEZ_UNIT_FILE}" DESTINATION ${ZEZ_SYSTEMD_UNIT_DIR})

# The full form: with the prefix /usr this is /etc, as logrotate expects.
set(ZEZ_LOGROTATE_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d")
install(FILES ${ZEZ_PACKAGING_DIR}/zez_iredid.logrotate DESTINATION ${ZEZ_LOGROTATE_DIR} RENAME zez_iredid)

# Debian package: cmake -DCMAKE_INSTALL_PREFIX=/usr, then cpack -G DEB.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "zez_iredid: a Debian package wants -DCMAKE_INSTALL_PREFIX=/usr (now ${CMAKE_INSTALL_PREFIX})")
endif()
# The logrotate snippet is the operator's to edit, so dpkg keeps its changes.
file(WRITE "${PROJECT_BINARY_DIR}/packaging/conffiles" "${ZEZ_LOGROTATE_DIR}/zez_iredid\n")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "zez_iredid")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "zez_iredid maintainers <maintainers@users.noreply.c-seed-cbfbf461.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "computer-telephony link daemon for a PHP web CRM")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES TRUE)
# Debian package names allow no '_'.
set(CPACK_DEBIAN_PACKAGE_NAME "zez-iredid")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# CPack puts the summary first and indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zez_iredid runs beside a PHP web CRM on the same host. It reads the CRM's
conf.inc.php, detaches, and serves short requests on a TCP port: a
self-test, a user's pending incoming-call notification (handed over once
and deleted) and a per-user text rendered from a template.

The systemd unit is installed but neither enabled nor started: it needs
the CRM's paths first (see zez_iredid(8)).")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${ZEZ_PACKAGING_DIR}/postinst;${ZEZ_PACKAGING_DIR}/postrm;${PROJECT_BINARY_DIR}/packaging/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
