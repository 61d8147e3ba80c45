#!/usr/bin/env bash
# The demo: until the patch run exists, check a sample patch list with the
# operators' tool.
set -euo pipefail
BUILD_DIR=${1:-build}
echo "Checking the sample patch list tests/fixtures/patchlist/good-list.txt:"
"$BUILD_DIR/bin/pelora-patchlist" check tests/fixtures/patchlist/good-list.txt
