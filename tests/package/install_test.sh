#!/usr/bin/env bash
# Installs the Debian package on this machine and checks it the way an
# operator lives with it: the user and the state folder, the enabled unit, the
# program started as the unit starts it (user tovo, CAP_NET_BIND_SERVICE
# only, here through setpriv instead of systemd) answering on ports 80 and 53,
# the program and pages out of that user's reach, a clean stop on SIGTERM, an
# upgrade that keeps the settings, removal that keeps the state and a purge
# that removes it and the user. Prints the start-up time and the memory at
# rest of the installed program.
#
# Run as root on a machine you can spare (a CI machine or a container): it
# refuses to run where a tovo package, user or /var/lib/tovo already exists,
# and on the way out, whatever happened, it stops what it started, purges the
# package and removes the user and /var/lib/tovo. Ports 80/tcp and 53/udp on
# 127.0.0.1 must be free. Takes well under a minute with the package made.
# Usage: tests/package/install_test.sh [PACKAGE.deb]
#   (without a package it makes one for this machine with scripts/package.sh)
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
probe="$top/tests/package/probe.py"
unit=/lib/systemd/system/tovo.service
state=/var/lib/tovo

[ "$(id -u)" -eq 0 ] || { echo "install_test.sh: run it as root" >&2; exit 2; }
if dpkg-query -W -f='${Status}' tovo 2>/dev/null | grep -qv "not-installed"; then
  echo "install_test.sh: a tovo package is on this machine; not touching it" >&2
  exit 2
fi
if getent passwd tovo >/dev/null || getent group tovo >/dev/null || [ -e "$state" ]; then
  echo "install_test.sh: a tovo user, group or $state exists; not touching it" >&2
  exit 2
fi

deb="${1:-}"
if [ -z "$deb" ]; then
  deb="$("$top/scripts/package.sh" | tail -n1)"
fi
deb="$(realpath "$deb")"

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  dpkg --purge tovo >/dev/null 2>&1 || true
  rm -rf "$state"
  getent passwd tovo >/dev/null && userdel tovo 2>/dev/null || true
  getent group tovo >/dev/null && groupdel tovo 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {
  local what="$1"
  shift
  if "$@" >"$work/check.out" 2>&1; then
    passed=$((passed + 1))
    echo "ok    $what"
  else
    failed=$((failed + 1))
    echo "FAIL  $what"
    sed 's/^/      /' "$work/check.out" | head -20
  fi
}
refused() { ! "$@"; }
same() { [ "$1" = "$2" ] || { echo "got '$1', expected '$2'"; return 1; }; }
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n1; }

echo "== install $(basename "$deb")"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" \
  >"$work/apt.txt" 2>&1 || { cat "$work/apt.txt"; exit 1; }

check "system user tovo, no login, home $state" \
  same "$(getent passwd tovo | awk -F: '$3 < 1000 { print $6 ":" $7 }')" "$state:/usr/sbin/nologin"
check "state folder owned by tovo, 0750" same "$(stat -c '%U:%G %a' "$state")" "tovo:tovo 750"
check "service enabled at boot" \
  same "$(readlink /etc/systemd/system/multi-user.target.wants/tovo.service)" "$unit"
check "program and pages are root's and not writable by others" \
  same "$(find /usr/lib/tovo \( ! -user root -o ! -group root -o -perm /022 \) -printf '%p ')" ""
if command -v systemd-analyze >/dev/null; then
  # Unknown keys and bad values are reported with exit code 0: any word fails.
  check "systemd-analyze verify on the installed unit" \
    same "$(systemd-analyze verify "$unit" 2>&1 || echo "exit code $?")" ""
fi

# The unit's user, capability, environment, working folder and command, as
# systemd would apply them; the tests' own switches keep everything on
# loopback and the update check and vendor lookup off the network.
user="$(unit_value User)"
caps="$(unit_value AmbientCapabilities | tr 'A-Z' 'a-z' | sed 's/cap_//g; s/ /,+/g')"
as_service() {
  setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
    --inh-caps="-all,+$caps" --ambient-caps="-all,+$caps" --bounding-set="-all,+$caps" -- "$@"
}
check "unit runs as tovo with CAP_NET_BIND_SERVICE only" same "$user $caps" "tovo net_bind_service"

for f in /usr/lib/tovo/tovo /usr/lib/tovo/index.html; do
  check "tovo cannot write $f" refused as_service sh -c "echo x >> '$f'"
done
check "tovo cannot add files to /usr/lib/tovo" refused as_service touch /usr/lib/tovo/new.html

# The name service at once, not only once a schedule exists.
printf '{"TovoDoesDNS": true, "TovoDelayDNS": false, "CheckVersion": false}\n' >"$state/tovo.json"
chown tovo:tovo "$state/tovo.json"
chmod 0600 "$state/tovo.json"

echo "== start as the unit does, through setpriv"
read -r -a exec_start <<<"$(unit_value ExecStart)"
environment="$(unit_value Environment)"
start_ns=$(date +%s%N)
(
  cd "$(unit_value WorkingDirectory)"
  umask "$(unit_value UMask)"
  exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$environment" \
    TOVO_UPDATE_SITE=http://127.0.0.1:1 TOVO_CM_SERVER=127.0.0.1:1 \
    setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
    --inh-caps="-all,+$caps" --ambient-caps="-all,+$caps" --bounding-set="-all,+$caps" \
    -- "${exec_start[@]}" -s 127.0.0.1 -i -w 1
) >"$work/out.txt" 2>&1 &
pid=$!
# Waits in the shell itself: a Python start takes longer than Tovo's.
answers() {
  exec 3<>/dev/tcp/127.0.0.1/80 && printf 'HEAD / HTTP/1.0\r\n\r\n' >&3 &&
    read -r -t 2 line <&3 && [[ "$line" == HTTP/* ]]
}
until (answers) 2>/dev/null; do
  if ! kill -0 "$pid" 2>/dev/null || (( $(date +%s%N) - start_ns > 20000000000 )); then
    echo "FAIL  the installed program does not answer on port 80"
    cat "$work/out.txt"
    exit 1
  fi
  sleep 0.005
done
startup_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))

status_of() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }
check "the program runs as tovo" same "$(status_of Uid)" "$(id -u tovo)"
check "with CAP_NET_BIND_SERVICE alone (effective and ambient)" \
  same "$(status_of CapEff) $(status_of CapAmb)" "0000000000000400 0000000000000400"
check "and no new privileges" same "$(status_of NoNewPrivs)" "1"
check "serves the packaged start page on port 80" \
  same "$("$probe" status 80 /)" "200"
check "the page is the installed one" \
  cmp <("$probe" body 80 /index.html) /usr/lib/tovo/index.html
install -o tovo -g tovo -m 0644 /usr/lib/tovo/veruzozi.png "$state/myicons/3.1.png"
check "serves the operator's icons from $state" \
  same "$("$probe" status 80 /myicons/3.1.png)" "200"
check "never serves the settings file" same "$("$probe" status 80 /tovo.json)" "404"
dns_answer() {
  for _ in $(seq 50); do
    "$probe" dns 53 guide.channelmaster.com 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
check "answers the recorders' guide host on port 53" same "$(dns_answer)" "127.0.0.1"
check "writes its settings (0600), log and icon folders in $state as tovo" \
  same "$(stat -c '%U' "$state/tovolog.txt" "$state/sdicons" "$state/cmicons" | sort -u)
$(stat -c '%U %a' "$state/tovo.json")" "tovo
tovo 600"
sleep 1
rss_kb=$(status_of VmRSS)

echo "== stop with SIGTERM, as systemd does"
kill -TERM "$pid"
code=0
wait "$pid" || code=$?
pid=""
check "ends with exit code 0" same "$code" "0"
# The settings as they stood at the end of the run (the listen address is
# set at start), the file they replaced kept as the newest backup.
check "saved the recorders' states and the settings" python3 -c '
import json, sys
saved = json.load(open(sys.argv[1]))
assert saved["Tovo_IP"] == "127.0.0.1" and "DVR_States" in saved, saved.get("Tovo_IP")
assert json.load(open(sys.argv[2])).get("Tovo_IP") != "127.0.0.1"' "$state/tovo.json" "$state/tovo1.json"
check "said so in its log" grep -q "MAIN: Saving DVR_States" "$state/tovolog.txt"
settings_sum="$(sha256sum "$state/tovo.json")"
uid="$(id -u tovo)"

echo "== upgrade (the same package again)"
dpkg -i "$deb" >"$work/dpkg.txt" 2>&1 || { cat "$work/dpkg.txt"; exit 1; }
check "keeps the settings file as it was" same "$(sha256sum "$state/tovo.json")" "$settings_sum"
check "keeps the user" same "$(id -u tovo)" "$uid"
check "keeps the operator's icon" test -f "$state/myicons/3.1.png"
check "the service stays enabled" test -L /etc/systemd/system/multi-user.target.wants/tovo.service

echo "== remove"
dpkg -r tovo >"$work/dpkg.txt" 2>&1 || { cat "$work/dpkg.txt"; exit 1; }
check "removes the program and its pages" refused test -e /usr/lib/tovo
check "keeps the state folder and the settings" same "$(sha256sum "$state/tovo.json")" "$settings_sum"
check "keeps the user" getent passwd tovo

echo "== purge"
dpkg -P tovo >"$work/dpkg.txt" 2>&1 || { cat "$work/dpkg.txt"; exit 1; }
check "removes the state folder" refused test -e "$state"
check "removes the user and its group" refused getent passwd tovo
check "and the group" refused getent group tovo
check "removes the boot link" refused test -e /etc/systemd/system/multi-user.target.wants/tovo.service
dpkg-deb -e "$deb" "$work/control"
check "a second purge finds nothing to do" sh -e "$work/control/postrm" purge

echo "== figures"
echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes; installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "start-up of the installed program to its first answer: $startup_ms ms"
echo "memory at rest (1 s after start, no schedule): RSS $((rss_kb / 1024)) MB ($rss_kb kB)"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
