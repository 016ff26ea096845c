#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: every test under
# ASan+UBSan, the operator's pages in a browser, and the threaded tests under
# TSan. The benchmarks are built (not run) so that they keep compiling.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
scripts/deps.sh test
jobs=$(nproc)
# Lets ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$top"
# Sanitizer builds: -O1 with line tables only, quicker to build than -O2 -g;
# unity builds (a few sources per compiler run) halve the build time on two
# cores. Day-to-day builds stay one file at a time.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1"
  -DCMAKE_UNITY_BUILD=ON)

echo "== layers"
scripts/check_layers.sh

echo "== ASan + UBSan"
cmake -S . -B build-asan "${common[@]}" -DTOVO_SANITIZE=address,undefined >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600

echo "== packaging files"
# The unit and the maintainer scripts; the package itself is checked by
# tests/package/install_test.sh, which installs it and so runs apart.
tests/package/check_unit.sh build-asan/tovo

echo "== browser tests"
# The operator's pages in Debian's chromium against the program just built.
TOVO_BINARY="$top/build-asan/tovo" node --test tests/browser/pages.test.js tests/browser/views.test.js

echo "== TSan (threaded tests)"
cmake -S . -B build-tsan "${common[@]}" -DTOVO_SANITIZE=thread -DTOVO_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 -R Threaded
