# The Windows installer (`cpack -G NSIS` in the Windows build folder, or
# `./run.sh package`): peloraonline-<version>-win32.exe installs the same
# files as the zip into the folder the player chooses, which is the game
# folder (the one with dProtect.exe), adds Start menu entries for the two
# launchers (started in that folder) and an uninstaller that removes only
# what it installed, never the game's own files.
set(CPACK_NSIS_PACKAGE_NAME "PeloraOnline")
set(CPACK_NSIS_DISPLAY_NAME "PeloraOnline")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Drovik-Pelora")
set(CPACK_NSIS_WELCOME_TITLE "PeloraOnline: choose your game folder")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The launcher of Drovik-Pelora: install it into the game folder, the folder with dProtect.exe")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
set(CPACK_PACKAGE_EXECUTABLES "PeloraOnline;PeloraOnline;PeloraOnlineClassic;PeloraOnline Classic")
set(CPACK_NSIS_MUI_ICON "${CMAKE_SOURCE_DIR}/win32/peloraonline.ico")
set(CPACK_NSIS_MUI_UNIICON "${CMAKE_SOURCE_DIR}/win32/peloraonline.ico")
set(CPACK_NSIS_INSTALLED_ICON_NAME "PeloraOnline.exe")
# Not put on the search path: the launchers are started from the game folder.
set(CPACK_NSIS_MODIFY_PATH OFF)
