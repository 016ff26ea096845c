#!/usr/bin/env bash
# Builds Tovo, installs it into a folder of your choice and starts it there.
# Usage: scripts/run.sh [PORT] [FOLDER] [more tovo switches...]
#   PORT    HTTP port (default 8080; 80 needs root, see README)
#   FOLDER  where the program, its settings, log and icons live (default ./run)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
port="${1:-8080}"
dir="${2:-$top/run}"
shift $(( $# > 2 ? 2 : $# ))
"$top/scripts/deps.sh" run
"$top/scripts/release-build.sh" "$top/build-release"
mkdir -p "$dir"
install -m 0755 "$top/build-release/tovo" "$dir/tovo"
cp -r "$top/www/." "$dir/"
echo "Tovo is in $dir; open http://localhost:$port/ in a browser. Ctrl-C stops it."
exec "$dir/tovo" "$port" "$@"
