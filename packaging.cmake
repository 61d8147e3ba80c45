# The installed tree and the Debian package (`cpack -G DEB` in the build
# folder, or `./run.sh package`):
#   bin/                          the launchers and the operators' tools
#   lib/peloraonline/             the modules the launcher loads (HarrowVFS.so,
#                                 pelora-notice.so) and the Windows helper
#                                 pelora-vfs-host.exe, found from bin/ by the
#                                 programs themselves
#   share/peloraonline/skin_pelora  the default skin
#   share/applications/           the menu entries
#   share/icons/hicolor/N x N/apps/ the program's icon
#   share/man/man1/               a page for every program
# The Windows build (packaging_windows.cmake) lays its programs out flat in
# one folder, for a zip.
if(WIN32)
  include(cmake/packaging_windows.cmake)
  return()
endif()
# Every program of the list is installed when it is built (PELORA_GUI=OFF
# builds no launchers).
set(PELORA_INSTALLED_PROGRAMS PeloraOnline PeloraOnlineClassic pelora-patch pelora-patchlist pelora-mkpatch pelora-skin
  pelora-grf pelora-vfs)
foreach(program ${PELORA_INSTALLED_PROGRAMS})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(TARGETS HarrowVFS LIBRARY DESTINATION ${PELORA_PRIVATE_LIBDIR})
# The Windows build's pelora-vfs-host.exe, through which the launcher binds a
# game folder's HarrowVFS.dll under Wine; in the package when that build has
# made it (./run.sh builds it before packaging).
set(PELORA_WINDOWS_VFS_HOST ${CMAKE_SOURCE_DIR}/build-win/bin/pelora-vfs-host.exe CACHE FILEPATH
  "The Windows build's pelora-vfs-host.exe, installed beside the modules when it exists")
install(FILES ${PELORA_WINDOWS_VFS_HOST} DESTINATION ${PELORA_PRIVATE_LIBDIR} OPTIONAL)
install(DIRECTORY assets/skin_pelora DESTINATION ${CMAKE_INSTALL_DATADIR}/peloraonline)
file(GLOB pelora_man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.1)
install(FILES ${pelora_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET PeloraOnline)
  install(TARGETS pelora_notice LIBRARY DESTINATION ${PELORA_PRIVATE_LIBDIR})
  install(FILES assets/PeloraOnline.desktop classic/PeloraOnlineClassic.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME peloraonline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "PeloraOnline")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "patcher and launcher of the PeloraOnline game client")
set(CPACK_PACKAGE_DESCRIPTION "PeloraOnline brings the game folder it is started in up to date from the
game's update server (RAR and GRF patches, the game's VFS archive) and starts
the game. The package holds both launchers (PeloraOnline, PeloraOnlineClassic),
their menu entries, the default skin and the operators' tools.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "PeloraOnline maintainers <maintainers@peloraonline.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the programs and modules themselves, but for
# libarchive, which they load at its first use.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libarchive13 (>= 3.4.0)")
# The game itself is a Windows program.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wine")
include(CPack)
