#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Extra arguments go to the CMake configure step (e.g. -DKELVADRIN_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default "$@"
cmake --build --preset default
ctest --preset default
