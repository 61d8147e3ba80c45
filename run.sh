#!/usr/bin/env bash
# One entry point for building, testing and demonstrating the launcher.
#   ./run.sh test   install what is missing, build, run every test (and
#                   replay the fuzz targets' kept inputs in build-fuzz/)
#   ./run.sh demo   install, build, serve a demo update server and patch a demo game
#   ./run.sh build  install and build only
#   ./run.sh package  install, build and make the Debian package
#                   (build/peloraonline_<version>_<arch>.deb) and the Windows
#                   programs' zip and installer (build-win/peloraonline-<version>-win32.zip, .exe)
#   ./run.sh bench [NAME...]  Release build in build-release/, run every
#                   benchmark (or those whose program name contains NAME),
#                   print one table of their rows
# Environment: BUILD_DIR (default build, or build-asan), JOBS (default: all
#              cores), PELORA_SANITIZE=1 for an AddressSanitizer/UBSan build.
#              build, test and package also cross-build the Windows programs
#              into WIN_BUILD_DIR (default build-win; its libraries from
#              Debian's sources, made once) and test them under Wine;
#              PELORA_WINDOWS=0 leaves the Windows build out (so does
#              PELORA_SANITIZE=1).
set -euo pipefail
cd "$(dirname "$0")"

SANITIZE=OFF
if [ "${PELORA_SANITIZE:-0}" = 1 ]; then SANITIZE=ON; fi
if [ "$SANITIZE" = ON ]; then BUILD_DIR=${BUILD_DIR:-build-asan}; else BUILD_DIR=${BUILD_DIR:-build}; fi
JOBS=${JOBS:-$(nproc)}

WIN_BUILD_DIR=${WIN_BUILD_DIR:-build-win}
WINDOWS=${PELORA_WINDOWS:-1}
if [ "$SANITIZE" = ON ]; then WINDOWS=0; fi

# The fuzz targets (clang, libFuzzer) in build-fuzz/: each replays its seeds
# and kept findings once as a CTest test.
fuzz_replay() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DPELORA_FUZZ=ON -DPELORA_GUI=OFF >/dev/null
  cmake --build build-fuzz -j "$JOBS"
  ctest --test-dir build-fuzz -j "$JOBS" --output-on-failure --timeout 300
}

build() {
  bash scripts/install-deps.sh
  cmake -S . -B "$BUILD_DIR" -DPELORA_SANITIZE="$SANITIZE" >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS"
  if [ "$WINDOWS" = 1 ]; then build_windows; fi
}

# The Windows programs, cross-built with mingw-w64; their tests compare with
# the Linux build's programs.
build_windows() {
  JOBS=$JOBS bash scripts/build-windows-deps.sh "$WIN_BUILD_DIR"
  cmake -S . -B "$WIN_BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
    -DPELORA_LINUX_BUILD="$PWD/$BUILD_DIR" >/dev/null
  cmake --build "$WIN_BUILD_DIR" -j "$JOBS"
}

case "${1:-}" in
  build)
    build
    ;;
  test)
    build
    # A UTF-8 locale for RAR Unicode names; GUI tests start their own Xvfb.
    export LC_ALL=C.UTF-8
    fuzz_replay
    if [ "$SANITIZE" = ON ]; then
      export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
    fi
    ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure --timeout 600
    if [ "$WINDOWS" = 1 ]; then
      # Under Wine, in the build's own prefix (made at the first run).
      ctest --test-dir "$WIN_BUILD_DIR" -j "$JOBS" --output-on-failure --timeout 600
    fi
    ;;
  package)
    build
    (cd "$BUILD_DIR" && cpack -G DEB)
    ls "$BUILD_DIR"/peloraonline_*.deb
    if [ "$WINDOWS" = 1 ]; then
      (cd "$WIN_BUILD_DIR" && cpack -G "ZIP;NSIS")
      ls "$WIN_BUILD_DIR"/peloraonline-*-win32.zip "$WIN_BUILD_DIR"/peloraonline-*-win32.exe
    fi
    ;;
  demo)
    WINDOWS=0
    build
    exec bash scripts/demo.sh "$BUILD_DIR"
    ;;
  bench)
    shift
    bash scripts/install-deps.sh
    cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DPELORA_SANITIZE=OFF >/dev/null
    cmake --build build-release -j "$JOBS"
    exec python3 bench/common/run_benchmarks.py build-release "$@"
    ;;
  *)
    echo "usage: ./run.sh test | demo | build | package | bench [NAME...]" >&2
    exit 2
    ;;
esac
