# The Windows programs' zip (`cpack -G ZIP` in the Windows build folder, or
# `./run.sh package`): peloraonline-<version>-win32.zip holding one folder
#   PeloraOnline.exe, PeloraOnlineClassic.exe  the launchers (win32/)
#   patcher/skin_pelora/  the default skin, where the launchers read it
#   pelora-*.exe          the operators' tools and the patch run
#   libarchive.dll        the RAR reader, loaded at the first RAR patch
#   standin/HarrowVFS.dll the stand-in VFS library, for trying the tools
#                         without the game; never to be copied over the
#                         game's own HarrowVFS.dll
#   README-Windows.txt    how to use them
#   licenses/             the licenses of the libraries inside
foreach(program pelora-patch pelora-patchlist pelora-mkpatch pelora-grf pelora-vfs)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION .)
  endif()
endforeach()
install(FILES ${PELORA_ARCHIVE_DLL} DESTINATION .)
install(TARGETS HarrowVFS LIBRARY DESTINATION standin RUNTIME DESTINATION standin)
install(FILES ${CMAKE_SOURCE_DIR}/docs/README-Windows.txt DESTINATION .)
install(DIRECTORY ${PELORA_WIN_DEPS}/share/licenses/ DESTINATION licenses)
# The C and C++ runtime, zlib, libgcrypt and libgpg-error linked into the
# programs.
foreach(runtime gcc-mingw-w64-base mingw-w64-common libz-mingw-w64 libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev)
  if(EXISTS /usr/share/doc/${runtime}/copyright)
    install(FILES /usr/share/doc/${runtime}/copyright DESTINATION licenses RENAME ${runtime}.txt)
  endif()
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME peloraonline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "PeloraOnline")
set(CPACK_PACKAGE_FILE_NAME peloraonline-${PROJECT_VERSION}-win32)
set(CPACK_STRIP_FILES ON)
include(${CMAKE_CURRENT_LIST_DIR}/packaging_windows_installer.cmake)
include(CPack)
