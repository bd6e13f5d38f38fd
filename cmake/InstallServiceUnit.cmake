# Run by `cmake --install`: writes the service unit for the install folder of this install (a
# `--prefix` given now included) and installs it into ORVA_UNIT_DIR, below DESTDIR when set.
set(ORVA_INSTALL_DIR "${CMAKE_INSTALL_PREFIX}")
set(ORVA_EXEC_START "${CMAKE_INSTALL_PREFIX}/orvalink")
if(ORVA_EXEC_START MATCHES "[ \t]")
  set(ORVA_EXEC_START "\"${ORVA_EXEC_START}\"")
endif()
configure_file("${ORVA_UNIT_TEMPLATE}" "${ORVA_UNIT_STAGING}/orvalink.service" @ONLY)
file(INSTALL DESTINATION "${ORVA_UNIT_DIR}" TYPE FILE FILES "${ORVA_UNIT_STAGING}/orvalink.service")
