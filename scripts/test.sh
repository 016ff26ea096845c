#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a plain build,
# an ASan+UBSan build, and the threaded tests under TSan.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
scripts/deps.sh test
jobs=$(nproc)
# Lets ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$top"

echo "== plain build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300

echo "== browser tests"
# The operator's pages in Debian's chromium against the program just built.
TOVO_BINARY="$top/build/tovo" node --test tests/browser/pages.test.js

echo "== ASan + UBSan"
# Sanitizer builds: -O1 with line tables only, quicker to build than -O2 -g.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1" \
  -DTOVO_SANITIZE=address,undefined -DTOVO_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600

echo "== TSan (threaded tests)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1" \
  -DTOVO_SANITIZE=thread -DTOVO_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 -R Threaded
