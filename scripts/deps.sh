#!/usr/bin/env bash
# Installs the Debian packages Tovo needs that are not installed yet.
# Usage: scripts/deps.sh [run|test]
set -euo pipefail
need=(g++ cmake ninja-build pkg-config libboost-dev libboost-program-options-dev
      libcurl4-openssl-dev libssl-dev libdeflate-dev zlib1g-dev nlohmann-json3-dev
      libspdlog-dev libfmt-dev libhowardhinnant-date-dev libstb-dev)
if [ "${1:-run}" = test ]; then
  need+=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev curl ccache)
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
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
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
