# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) after the files are staged: for the
# NSIS generator, writes installer_files.nsh beside the staged tree, the
# installer's file lists taken from that tree, so that the installer and the
# zip are made from the same files.
#   PeloraProgramFiles / un.PeloraProgramFiles  the launcher's own files
#     (programs, libarchive.dll, the readme, licenses/): written over, removed
#   PeloraSkinFiles / un.PeloraSkinFiles  the default skin, file by file
#     through PeloraSkinFile (NSIS.template.in), which never writes over a
#     skin file it did not write and never removes one that has changed
#   PeloraShortcuts / un.PeloraShortcuts  the Start menu entries of
#     CPACK_PACKAGE_EXECUTABLES, started in the install folder
# standin/ (the stand-in VFS library, for operators' test folders) stays out
# of a player's game folder: it is in the zip only.
if(NOT CPACK_GENERATOR STREQUAL "NSIS")
  return()
endif()
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
set(skin patcher/skin_pelora)

file(GLOB_RECURSE staged RELATIVE ${root} ${root}/*)
list(SORT staged)
set(install "")
set(uninstall "")
set(skin_install "")
set(skin_uninstall "")
set(folders "")
set(previous_folder "-")
foreach(file ${staged})
  if(file MATCHES "^standin/")
    continue()
  endif()
  get_filename_component(folder ${file} DIRECTORY)
  string(REPLACE "/" "\\" native "${file}")
  if(folder STREQUAL skin)
    get_filename_component(name ${file} NAME)
    string(APPEND skin_install "  !insertmacro PeloraSkinFile \"${name}\"\n")
    string(APPEND skin_uninstall "  !insertmacro un.PeloraSkinFile \"${name}\"\n")
    continue()
  endif()
  if(file MATCHES "^patcher/")
    message(FATAL_ERROR "installer_files.cmake: ${file} is neither a program file nor a skin file")
  endif()
  string(REPLACE "/" "\\" native_folder "${folder}")
  if(NOT folder STREQUAL previous_folder)
    if(folder STREQUAL "")
      string(APPEND install "  SetOutPath \"$INSTDIR\"\n")
    else()
      string(APPEND install "  SetOutPath \"$INSTDIR\\${native_folder}\"\n")
      list(APPEND folders ${native_folder})
    endif()
    set(previous_folder ${folder})
  endif()
  string(APPEND install "  File \"\${INST_DIR}\\${native}\"\n")
  string(APPEND uninstall "  Delete \"$INSTDIR\\${native}\"\n")
endforeach()
list(REMOVE_DUPLICATES folders)
# Deepest first; RMDir leaves a folder that still holds anything.
list(SORT folders)
list(REVERSE folders)
foreach(folder ${folders})
  string(APPEND uninstall "  RMDir \"$INSTDIR\\${folder}\"\n")
endforeach()

# CPACK_PACKAGE_EXECUTABLES: program name, menu entry name, in pairs.
set(shortcuts "")
set(shortcuts_removed "")
list(LENGTH CPACK_PACKAGE_EXECUTABLES count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET CPACK_PACKAGE_EXECUTABLES ${i} program)
  list(GET CPACK_PACKAGE_EXECUTABLES ${j} entry)
  string(APPEND shortcuts "  CreateShortCut \"$0\\${entry}.lnk\" \"$INSTDIR\\${program}.exe\"\n")
  string(APPEND shortcuts_removed "  Delete \"$0\\${entry}.lnk\"\n")
endforeach()

file(WRITE ${CPACK_TOPLEVEL_DIRECTORY}/installer_files.nsh
  "; Made by installer_files.cmake from the staged tree.\n"
  "!macro PeloraProgramFiles\n${install}!macroend\n"
  "!macro un.PeloraProgramFiles\n${uninstall}!macroend\n"
  "!macro PeloraSkinFiles\n${skin_install}!macroend\n"
  "!macro un.PeloraSkinFiles\n${skin_uninstall}!macroend\n"
  "; \$0: the Start menu folder.\n"
  "!macro PeloraShortcuts\n${shortcuts}!macroend\n"
  "!macro un.PeloraShortcuts\n${shortcuts_removed}!macroend\n")
