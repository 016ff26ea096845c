#!/usr/bin/env bash
# Start-up to first served request, and memory at rest, of the built program.
# Usage: bench/startup.sh [BUILD_DIR] [RUNS]
# If the folder bench/fixture/ holds snapshot files (*.pkl), they are loaded;
# the build bench makes those of a 60-channel, 21-day guide:
#   mkdir -p bench/fixture && BENCH_SNAPSHOTS_TO=$PWD/bench/fixture build/build_bench
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build}"
runs="${2:-5}"
work="$(mktemp -d)"
trap 'kill %1 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$build/tovo" "$work/"
cp -r "$top/www/." "$work/"
ls "$top"/bench/fixture/*.pkl >/dev/null 2>&1 && cp "$top"/bench/fixture/*.pkl "$work/"
echo '{"TovoDoesDNS": false, "CheckVersion": false}' > "$work/tovo.json"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
times=()
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  "$work/tovo" "$port" -s 127.0.0.1 -i -w 1 >/dev/null 2>&1 &
  pid=$!
  until curl -s -o /dev/null -I "http://127.0.0.1:$port/"; do sleep 0.005; done
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000000 )))
  sleep 1
  rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  hwm=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
  kill -INT $pid; wait $pid || true
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "start-up to first served request: median ${sorted[$((runs / 2))]} ms (runs: ${times[*]} ms)"
echo "memory at rest: RSS $((rss / 1024)) MB ($rss kB), peak $((hwm / 1024)) MB ($hwm kB)"
