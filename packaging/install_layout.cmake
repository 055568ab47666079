# Run at install time, by "cmake --install" and by cpack: the files whose
# place or content depends on the installation prefix. That prefix is known
# only now: cpack installs under /usr and "cmake --install --prefix" anywhere,
# whatever prefix the build was configured with.
# packaging.cmake sets ZEZ_SBINDIR, ZEZ_SYSCONFDIR, ZEZ_UNITDIR (each
# relative to the prefix, or absolute), ZEZ_PACKAGING_DIR and ZEZ_STAGE_DIR
# (in the build tree) before this runs.

# zez_full_dir(VAR DIR): DIR under the prefix. As GNUInstallDirs has it, the
# prefix /usr keeps its configuration in /etc rather than /usr/etc.
function(zez_full_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND dir STREQUAL "etc")
    set(full "/etc")
  else()
    set(full "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(${var} "${full}" PARENT_SCOPE)
endfunction()

zez_full_dir(zez_sbindir "${ZEZ_SBINDIR}")
zez_full_dir(zez_sysconfdir "${ZEZ_SYSCONFDIR}")
zez_full_dir(zez_unitdir "${ZEZ_UNITDIR}")

file(INSTALL "${ZEZ_PACKAGING_DIR}/zez_iredid.logrotate"
     DESTINATION "${zez_sysconfdir}/logrotate.d" RENAME zez_iredid)

# The unit starts the daemon where this install puts it.
set(ZEZ_DAEMON_PATH "${zez_sbindir}/zez_iredid")
configure_file("${ZEZ_PACKAGING_DIR}/zez_iredid.service.in" "${ZEZ_STAGE_DIR}/zez_iredid.service" @ONLY)
file(INSTALL "${ZEZ_STAGE_DIR}/zez_iredid.service" DESTINATION "${zez_unitdir}")
