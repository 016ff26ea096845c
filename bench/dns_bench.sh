#!/usr/bin/env bash
# Queries per second and latency of Tovo's name service for host-table hits on
# loopback, side by side with dnsmasq answering the same table, in one run.
#
# Usage: bench/dns_bench.sh
#   DNS_SERVE=path   the bench/dns_serve.cpp program (default: built here into
#                    build-dns-bench with the release settings)
#   SECONDS_PER_RUN  length of one dnsperf run (default 10)
#   RUNS             runs per server, alternating; medians are printed (default 3)
#   CLIENTS          dnsperf -c (default 1); OUTSTANDING dnsperf -q (default 100)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
secs="${SECONDS_PER_RUN:-10}"
runs="${RUNS:-3}"
clients="${CLIENTS:-1}"
outstanding="${OUTSTANDING:-100}"

# dnsperf and dnsmasq (the program alone, without the system service that
# would take port 53) come from Debian.
missing=()
command -v dnsperf >/dev/null || missing+=(dnsperf)
command -v dnsmasq >/dev/null || [ -x /usr/sbin/dnsmasq ] || missing+=(dnsmasq-base)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
dnsmasq_bin="$(command -v dnsmasq || echo /usr/sbin/dnsmasq)"

serve="${DNS_SERVE:-}"
if [ -z "$serve" ]; then
  build="$top/build-dns-bench"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVO_MODULES="base;dns" \
    -DTOVO_BUILD_TESTS=OFF -DTOVO_BUILD_BENCH=ON >/dev/null
  ninja -C "$build" -j1 dns_serve >/dev/null
  serve="$build/dns_serve"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A UDP port on 127.0.0.1 that no socket holds now.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    ss -Hlun "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

# The default host table's rows a recorder asks for: "*" rows answer with the
# listen address, the others with their address.
hosts=(guide.channelmaster.com cmguide.akamaized.net stb.channelmaster.com
       telemetry.channelmaster.com firmware.channelmaster.com)
addrs=(127.0.0.1 127.0.0.1 0.0.0.0 0.0.0.0 0.0.0.0)
for h in "${hosts[@]}"; do echo "$h A"; done >"$work/queries"

tovo_port="$(free_port)"
"$serve" "$tovo_port" 127.0.0.1 >"$work/tovo.log" 2>&1 &
pids+=($!)

mask_port="$(free_port)"
{
  echo "port=$mask_port"
  echo "listen-address=127.0.0.1"
  echo "bind-interfaces"
  echo "no-resolv"
  echo "no-hosts"
  echo "no-negcache"
  echo "pid-file="
  for i in "${!hosts[@]}"; do echo "address=/${hosts[$i]}/${addrs[$i]}"; done
} >"$work/dnsmasq.conf"
"$dnsmasq_bin" --keep-in-foreground --user=root --conf-file="$work/dnsmasq.conf" \
  >"$work/dnsmasq.log" 2>&1 &
pids+=($!)
sleep 1

# Both answer the vendor guide host with 127.0.0.1 before anything is measured.
for p in "$tovo_port" "$mask_port"; do
  echo "guide.channelmaster.com A" | dnsperf -s 127.0.0.1 -p "$p" -n 1 >"$work/check" 2>&1 || true
  grep -q "Queries completed: *1 " "$work/check" || {
    echo "server on port $p does not answer"; cat "$work/check" "$work"/*.log; exit 1; }
done

# One dnsperf run: prints "qps latency_ms".
measure() {
  dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -l "$secs" -c "$clients" -q "$outstanding" \
    >"$work/out" 2>&1
  awk '/Queries per second:/ {q=$4} /Average Latency \(s\):/ {l=$4*1000} /Queries lost:/ {lost=$3}
       END {printf "%.0f %.3f %s\n", q, l, lost}' "$work/out"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

echo "dnsperf: ${secs}s per run, $runs runs each, -c $clients -q $outstanding, ${#hosts[@]} table hits"
printf "%-8s %-4s %12s %12s %8s\n" server run qps "avg lat ms" lost
: >"$work/tovo.res"
: >"$work/dnsmasq.res"
for r in $(seq 1 "$runs"); do
  read -r q l lost < <(measure "$tovo_port")
  echo "$q $l" >>"$work/tovo.res"
  printf "%-8s %-4s %12s %12s %8s\n" tovo "$r" "$q" "$l" "$lost"
  read -r q l lost < <(measure "$mask_port")
  echo "$q $l" >>"$work/dnsmasq.res"
  printf "%-8s %-4s %12s %12s %8s\n" dnsmasq "$r" "$q" "$l" "$lost"
done

tq="$(cut -d' ' -f1 "$work/tovo.res" | median)"
tl="$(cut -d' ' -f2 "$work/tovo.res" | median)"
mq="$(cut -d' ' -f1 "$work/dnsmasq.res" | median)"
ml="$(cut -d' ' -f2 "$work/dnsmasq.res" | median)"
echo "median tovo:    $tq qps, $tl ms average latency"
echo "median dnsmasq: $mq qps, $ml ms average latency"
awk -v t="$tq" -v m="$mq" 'BEGIN {printf "tovo/dnsmasq query rate: %.2f (target: at least 1.00)\n", t / m}'
