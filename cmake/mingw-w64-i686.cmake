# Cross-builds the Windows programs: 32-bit (the game's VFS library is a
# 32-bit DLL), mingw-w64 with the posix thread model (std::thread and
# std::mutex), tested under Wine.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
# The libraries Debian does not ship for mingw-w64 (libarchive, libcurl,
# libdeflate, googletest) come from scripts/build-windows-deps.sh, installed in
# PELORA_WIN_DEPS (default: deps/prefix inside the build folder).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PELORA_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PELORA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELORA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELORA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${PELORA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${PELORA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "ranlib")

# The dependency prefix; try_compile projects get it through the variable list.
if(NOT PELORA_WIN_DEPS)
  if(DEFINED ENV{PELORA_WIN_DEPS})
    set(PELORA_WIN_DEPS $ENV{PELORA_WIN_DEPS})
  else()
    set(PELORA_WIN_DEPS ${CMAKE_BINARY_DIR}/deps/prefix)
  endif()
endif()
set(PELORA_WIN_DEPS ${PELORA_WIN_DEPS} CACHE PATH "Prefix of the cross-built Windows dependencies")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELORA_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH ${PELORA_WIN_DEPS} /usr/${PELORA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the Windows libraries' .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${PELORA_WIN_DEPS}/lib/pkgconfig:/usr/${PELORA_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
