#!/usr/bin/env bash
# The release build that scripts/run.sh starts and scripts/package.sh packs:
# optimised, no tests or benchmarks, warnings shown but never fatal.
# Usage: scripts/release-build.sh [BUILD_DIR] [more cmake -D options...]
# Prints nothing but the build's own output; the program is BUILD_DIR/tovo.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build-release}"
shift $(( $# > 0 ? 1 : 0 ))
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTOVO_BUILD_TESTS=OFF -DTOVO_BUILD_BENCH=OFF -DTOVO_WERROR=OFF "$@" >/dev/null
cmake --build "$build" --target tovo
