# Installed the way a desktop program is: the program, a desktop entry and AppStream metadata
# named for the application identifier, and the brand mark as hicolor theme icons.
include(GNUInstallDirs)

install(TARGETS ulvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(ULVO_ICONS ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(size ${ULVO_ICON_SIZES})
  install(FILES ${ULVO_GEN}/icons/${size}x${size}.png DESTINATION ${ULVO_ICONS}/${size}x${size}/apps
          RENAME ${ULVO_APP_ID}.png)
endforeach()
install(FILES ${ULVO_ICON_SVG} DESTINATION ${ULVO_ICONS}/scalable/apps RENAME ${ULVO_APP_ID}.svg)

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/assets/metainfo.xml.in ${ULVO_GEN}/${ULVO_APP_ID}.metainfo.xml @ONLY)
install(FILES ${ULVO_GEN}/${ULVO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The desktop entry names the installed program by its full path, which only the install knows.
install(CODE "
  set(IN \"${CMAKE_CURRENT_SOURCE_DIR}/assets/desktop-entry.in\")
  set(WORK \"${ULVO_GEN}/install\")
  set(BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(ULVO_APP_ID \"${ULVO_APP_ID}\")
  set(ULVO_PRODUCT_NAME \"${ULVO_PRODUCT_NAME}\")
  set(ULVO_SUMMARY \"${ULVO_SUMMARY}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/assets/install_desktop_entry.cmake\")
")
