#!/usr/bin/env bash
# The Raspberry Pi (arm64) package, made on this amd64 machine with Debian's
# cross toolchain, and the proof that the build works: the arm64 program and
# every test binary run under qemu-user. Prints the time of each part.
# Takes long (a whole cross build, then the tests emulated): not part of
# scripts/test.sh. Needs root or sudo for the packages and for binfmt_misc.
# Usage: scripts/arm64-check.sh [ctest arguments...]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build-release-arm64"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export CCACHE_BASEDIR="$top"

"$top/scripts/deps.sh" arm64
# The end-to-end tests start the arm64 program themselves: the kernel hands
# arm64 programs to qemu through binfmt_misc (qemu-user-static's entry).
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
  $sudo mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if ! grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 2>/dev/null; then
  $sudo update-binfmts --enable qemu-aarch64
fi

seconds() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(seconds)" 'BEGIN { printf "%.1f s", b - a }'; }

echo "== arm64 package (cross build)"
t0=$(seconds)
deb="$("$top/scripts/package.sh" arm64 | tee /dev/stderr | tail -n1)"
package_time="$(took "$t0")"
file "$build/tovo"

echo "== arm64 tests (cross build)"
t0=$(seconds)
cmake -S "$top" -B "$build" -DTOVO_BUILD_TESTS=ON >/dev/null
cmake --build "$build"
tests_build_time="$(took "$t0")"

echo "== arm64 program and tests under qemu-user"
t0=$(seconds)
qemu-aarch64-static "$build/tovo" -h
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 900 "$@" || status=$?
run_time="$(took "$t0")"
# The package folder goes back to the release build's own settings.
cmake -S "$top" -B "$build" -DTOVO_BUILD_TESTS=OFF >/dev/null

echo "== arm64 figures"
echo "package: $deb ($(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB)"
echo "cross build and package: $package_time"
echo "cross build of the tests: $tests_build_time"
echo "tovo -h and every test under qemu-user: $run_time"
exit "$status"
