# SPDX-License-Identifier: BSD-2-Clause
# What `cmake --install` puts under the prefix besides the binaries (whose
# rules stay with their targets), in two components. The directories are
# GNUInstallDirs' (a vendor moves them with -DCMAKE_INSTALL_<DIR>=...);
# by default, under the prefix:
#
#   daemon    sbin/zavupnp, share/man/man8/zavupnp.8,
#             share/zavupnp/zavupnp.init (procd), share/zavupnp/zavupnp.service
#             (systemd): examples for the image, not activated by the install
#   standins  bin/nvram, bin/wps-standin and their pages in share/man/man1;
#             only with ZAVUPNP_STANDINS, since a router brings its own
#   both      share/doc/zavupnp/LICENSE, which every binary copy must carry
#
# tests/integration/test_install.py checks this list exactly.
set(ZAVUPNP_MAN_DIR ${PROJECT_SOURCE_DIR}/man)
set(ZAVUPNP_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(ZAVUPNP_EXAMPLES_DIR ${CMAKE_INSTALL_DATADIR}/zavupnp)

install(FILES ${ZAVUPNP_MAN_DIR}/zavupnp.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT daemon)
install(FILES ${ZAVUPNP_PACKAGING_DIR}/procd/zavupnp.init
        DESTINATION ${ZAVUPNP_EXAMPLES_DIR} COMPONENT daemon
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${ZAVUPNP_PACKAGING_DIR}/systemd/zavupnp.service DESTINATION ${ZAVUPNP_EXAMPLES_DIR} COMPONENT daemon)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT daemon)

if(ZAVUPNP_STANDINS)
  # With the platform's libraries there is no nvram target: the platform
  # ships that command.
  if(TARGET nvram)
    install(FILES ${ZAVUPNP_MAN_DIR}/nvram.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT standins)
  endif()
  install(FILES ${ZAVUPNP_MAN_DIR}/wps-standin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT standins)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT standins)
endif()
