# What `cmake --install` puts under the prefix besides the binaries (whose
# rules stay with their targets), in two components:
#
#   daemon    sbin/zavupnp, share/man/man8/zavupnp.8,
#             share/zavupnp/zavupnp.init (procd), share/zavupnp/zavupnp.service
#             (systemd): examples for the image, not activated by the install
#   standins  bin/nvram, bin/wps-standin and their pages in share/man/man1;
#             only with ZAVUPNP_STANDINS, since a router brings its own
#
# tests/integration/test_install.py checks this list exactly.
set(ZAVUPNP_MAN_DIR ${PROJECT_SOURCE_DIR}/man)
set(ZAVUPNP_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(FILES ${ZAVUPNP_MAN_DIR}/zavupnp.8 DESTINATION share/man/man8 COMPONENT daemon)
install(FILES ${ZAVUPNP_PACKAGING_DIR}/procd/zavupnp.init
        DESTINATION share/zavupnp COMPONENT daemon
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${ZAVUPNP_PACKAGING_DIR}/systemd/zavupnp.service DESTINATION share/zavupnp COMPONENT daemon)

if(ZAVUPNP_STANDINS)
  # With the platform's libraries there is no nvram target: the platform
  # ships that command.
  if(TARGET nvram)
    install(FILES ${ZAVUPNP_MAN_DIR}/nvram.1 DESTINATION share/man/man1 COMPONENT standins)
  endif()
  install(FILES ${ZAVUPNP_MAN_DIR}/wps-standin.1 DESTINATION share/man/man1 COMPONENT standins)
endif()
