#!/usr/bin/env bash
# Installs the Debian packages Tovo needs that are not installed yet.
# Usage: scripts/deps.sh [run|test]
set -euo pipefail
need=(g++ cmake ninja-build pkg-config libboost-dev libboost-program-options-dev
      libcurl4-openssl-dev libssl-dev libdeflate-dev zlib1g-dev nlohmann-json3-dev
      libspdlog-dev libfmt-dev libhowardhinnant-date-dev libstb-dev)
if [ "${1:-run}" = test ]; then
  need+=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev curl ccache)
fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing missing packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
