#!/usr/bin/env bash
# Installs the Debian packages Tovo needs that are not installed yet.
# Usage: scripts/deps.sh [run|test|package|arm64]
#   package  also what makes and checks the Debian package
#   arm64    also the cross toolchain, the :arm64 libraries and qemu-user, to
#            build the package for the Raspberry Pi and run its tests here
set -euo pipefail
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
need=(g++ cmake ninja-build pkg-config libboost-dev libboost-program-options-dev
      libcurl4-openssl-dev libssl-dev libdeflate-dev zlib1g-dev nlohmann-json3-dev
      libspdlog-dev libfmt-dev libhowardhinnant-date-dev libstb-dev)
case "${1:-run}" in
  package) need+=(dpkg-dev lintian) ;;
  arm64)
    need+=(dpkg-dev lintian crossbuild-essential-arm64 qemu-user-static)
    for p in libboost-dev libboost-program-options-dev libcurl4-openssl-dev libssl-dev \
             libdeflate-dev zlib1g-dev libspdlog-dev libfmt-dev libstb-dev libgtest-dev \
             libgmock-dev; do
      need+=("$p:arm64")
    done
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
      $sudo dpkg --add-architecture arm64
    fi
    ;;
esac
if [ "${1:-run}" = test ]; then
  need+=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev curl ccache)
  # systemd-analyze checks the package's unit.
  need+=(systemd)
  # tv_validate_file checks the XMLTV export against the XMLTV DTD.
  need+=(xmltv-util)
  # Browser tests: Debian's chromium, and node with npm unless a node with npm is there already.
  need+=(chromium)
  { command -v node && command -v npm; } >/dev/null 2>&1 || need+=(nodejs npm)
fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ "${1:-run}" = test ]; then
  # playwright-core as pinned by the lock file; it drives the chromium above
  # and never downloads a browser of its own.
  browser_tests="$(cd "$(dirname "$0")/../tests/browser" && pwd)"
  if [ ! -d "$browser_tests/node_modules/playwright-core" ] ||
     [ "$browser_tests/package-lock.json" -nt "$browser_tests/node_modules/.package-lock.json" ]; then
    (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
fi
