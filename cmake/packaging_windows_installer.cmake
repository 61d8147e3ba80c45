# The Windows installer (`cpack -G NSIS` in the Windows build folder, or
# `./run.sh package`): peloraonline-<version>-win32.exe installs the zip's
# files but standin/ into the folder the player chooses, which is the game
# folder (the one with dProtect.exe), adds Start menu entries for the two
# launchers (started in that folder) and an uninstaller that removes only
# what it installed, never the game's own files or a skin it did not write.
# The script is our own template (nsis/NSIS.template.in); its file lists are
# written from the staged tree by nsis/installer_files.cmake.
set(CPACK_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/nsis)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/nsis/installer_files.cmake)
set(CPACK_NSIS_PACKAGE_NAME "PeloraOnline")
set(CPACK_NSIS_DISPLAY_NAME "PeloraOnline")
# The game's name: the default folder and the Start menu folder.
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Drovik-Pelora")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "PeloraOnline")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The launcher of Drovik-Pelora: install it into the game folder, the folder with dProtect.exe")
# Start menu entries: program, entry name.
set(CPACK_PACKAGE_EXECUTABLES "PeloraOnline;PeloraOnline;PeloraOnlineClassic;PeloraOnline Classic")
set(CPACK_NSIS_MUI_ICON "${CMAKE_SOURCE_DIR}/win32/peloraonline.ico")
set(CPACK_NSIS_MUI_UNIICON "${CMAKE_SOURCE_DIR}/win32/peloraonline.ico")
set(CPACK_NSIS_INSTALLED_ICON_NAME "PeloraOnline.exe")
