#!/usr/bin/env bash
# Quick checks of the package's files that need no package: systemd's own
# verdict on the unit and a syntax check of the maintainer scripts.
# Usage: tests/package/check_unit.sh PROGRAM
#   PROGRAM  a built tovo, standing in for /usr/lib/tovo/tovo (which
#            systemd-analyze wants to find executable)
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
program="$(realpath "$1")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

sed "s|/usr/lib/tovo/tovo|$program|" "$top/packaging/tovo.service" > "$work/tovo.service"
# verify reports unknown keys and bad values but still exits 0: any word from it fails.
report="$(systemd-analyze verify "$work/tovo.service" 2>&1)" || true
if [ -n "$report" ]; then
  echo "$report"
  echo "FAIL  systemd-analyze verify tovo.service"
  exit 1
fi
echo "ok    systemd-analyze verify tovo.service"
for f in postinst prerm postrm; do
  sh -n "$top/packaging/deb/$f"
  echo "ok    sh -n $f"
done
