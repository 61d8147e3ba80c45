# The Windows build's surroundings: the archive DLL beside the programs, and
# Wine to run the programs and tests of a cross build, in a prefix of its own.

# libarchive.dll is the one library that ships beside the programs; the RAR
# reader loads it at its first use.
set(PELORA_ARCHIVE_DLL ${PELORA_WIN_DEPS}/bin/libarchive.dll)
if(NOT EXISTS ${PELORA_ARCHIVE_DLL})
  message(FATAL_ERROR "${PELORA_ARCHIVE_DLL} is missing: run scripts/build-windows-deps.sh ${CMAKE_BINARY_DIR} first")
endif()
# Every library is linked statically (find_library takes the .a files).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

file(COPY ${PELORA_ARCHIVE_DLL} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

if(CMAKE_CROSSCOMPILING)
  find_program(PELORA_WINE wine)
  find_program(PELORA_WINESERVER wineserver)
  if(NOT PELORA_WINE OR NOT PELORA_WINESERVER)
    message(FATAL_ERROR "wine and wineserver are needed to run the Windows tests (scripts/install-deps.sh)")
  endif()
  # bin/wine-run PROGRAM ARGS...: runs a program of this build in the prefix
  # wineprefix/ of the build folder, made at its first use.
  set(PELORA_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(PELORA_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${PELORA_WINE_RUN} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELORA_WINE_RUN})
endif()
