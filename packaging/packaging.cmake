# Installation and the Debian package. Nothing goes into the CRM's own tree:
# the operator points the service at it (see the unit file and zez_iredid(8)).
#
# One set of rules serves "cmake --install" and cpack. A plain install
# follows its prefix; the package is always laid out for Debian under /usr,
# whatever prefix the build was configured with (by default /usr/local,
# where a package must not install).
include(GNUInstallDirs)
# Directories as Debian has them (0755), whatever the umask of whoever
# installs or makes the package.
set(ZEZ_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${ZEZ_DIRECTORY_PERMISSIONS})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${ZEZ_DIRECTORY_PERMISSIONS})

set(ZEZ_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory of the systemd unit, relative to the installation prefix")
set(ZEZ_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(ZEZ_STAGE_DIR "${PROJECT_BINARY_DIR}/packaging")
# Debian package names allow no '_'; the documentation directory, and the
# one of what the daemon and the integrator use at run time, take the
# package's name.
set(ZEZ_DEB_NAME "zez-iredid")
set(ZEZ_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZEZ_DEB_NAME}")
set(ZEZ_DATADIR "${CMAKE_INSTALL_DATAROOTDIR}/${ZEZ_DEB_NAME}")

# What is used at run time: the template the daemon is given, the example
# configuration, and what the integrator puts into the CRM, nginx, HAProxy,
# Kamailio and Prometheus. Not in the documentation directory, which slim systems
# leave out (dpkg --path-exclude=/usr/share/doc/*). Everything in
# integration/ ships.
file(GLOB ZEZ_INTEGRATION_FILES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/integration/*.php
  ${PROJECT_SOURCE_DIR}/integration/kamailio/*.cfg
  ${PROJECT_SOURCE_DIR}/integration/nginx/*.conf
  ${PROJECT_SOURCE_DIR}/integration/prometheus/*.yml)
set(ZEZ_DATA_FILES
  ${PROJECT_SOURCE_DIR}/examples/crm/config/conf.inc.php
  ${PROJECT_SOURCE_DIR}/examples/crm/cti/zez_iredid.tpl
  ${ZEZ_INTEGRATION_FILES}
  ${ZEZ_PACKAGING_DIR}/zez_iredid.haproxy.cfg
)

# The documentation directory, one file a line.
set(ZEZ_DOC_FILES
  ${PROJECT_SOURCE_DIR}/docs/deployment.md
  ${PROJECT_SOURCE_DIR}/docs/integration.md
  ${ZEZ_PACKAGING_DIR}/copyright
  ${ZEZ_STAGE_DIR}/changelog.gz
)

# Debian wants the manual page and the changelog compressed, and "gzip -n"
# leaves out the time stamp, so the same sources give the same bytes.
foreach(source man/zez_iredid.8 packaging/changelog)
  get_filename_component(name "${source}" NAME)
  add_custom_command(OUTPUT "${ZEZ_STAGE_DIR}/${name}.gz"
    COMMAND ${CMAKE_COMMAND} -E copy "${PROJECT_SOURCE_DIR}/${source}" "${ZEZ_STAGE_DIR}/${name}"
    COMMAND gzip -9nf "${ZEZ_STAGE_DIR}/${name}"
    DEPENDS "${PROJECT_SOURCE_DIR}/${source}"
    VERBATIM)
  list(APPEND ZEZ_GZIPPED "${ZEZ_STAGE_DIR}/${name}.gz")
endforeach()
add_custom_target(zez_iredid_compressed_docs ALL DEPENDS ${ZEZ_GZIPPED})

install(TARGETS zez_iredid RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES "${ZEZ_STAGE_DIR}/zez_iredid.8.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${ZEZ_DATA_FILES} DESTINATION ${ZEZ_DATADIR})
install(FILES ${ZEZ_DOC_FILES} DESTINATION ${ZEZ_DOCDIR})
# lintian's overrides, each with its reason, all about the static link.
if(ZEZ_STATIC)
  install(FILES "${ZEZ_PACKAGING_DIR}/lintian-overrides"
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${ZEZ_DEB_NAME})
endif()
# The logrotate snippet and the unit depend on the prefix of the install
# itself, so they are placed when it runs.
install(CODE "
  set(ZEZ_SBINDIR [[${CMAKE_INSTALL_SBINDIR}]])
  set(ZEZ_SYSCONFDIR [[${CMAKE_INSTALL_SYSCONFDIR}]])
  set(ZEZ_UNITDIR [[${ZEZ_SYSTEMD_UNIT_DIR}]])
  set(ZEZ_PACKAGING_DIR [[${ZEZ_PACKAGING_DIR}]])
  set(ZEZ_STAGE_DIR [[${ZEZ_STAGE_DIR}]])")
install(SCRIPT "${ZEZ_PACKAGING_DIR}/install_layout.cmake")

# The Debian package: cpack -G DEB after any configure and build. cpack
# installs into its staging directory as DESTDIR, with the prefix /usr, so
# install_layout.cmake sees the prefix the package has.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "zez_iredid")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "zez_iredid maintainers <maintainers@users.noreply.c-seed-cbfbf461.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "computer-telephony link daemon for a PHP web CRM")
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_NAME "${ZEZ_DEB_NAME}")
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
# A static daemon needs no shared library; a dynamic one depends on those it
# links (dpkg-shlibdeps, from dpkg-dev, then has to be installed).
if(ZEZ_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
# The logrotate snippet is the operator's to edit, so dpkg keeps its changes.
file(WRITE "${ZEZ_STAGE_DIR}/conffiles" "/etc/logrotate.d/zez_iredid\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${ZEZ_PACKAGING_DIR}/postinst;${ZEZ_PACKAGING_DIR}/prerm;${ZEZ_PACKAGING_DIR}/postrm;${ZEZ_STAGE_DIR}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
