#!/usr/bin/env bash
# One login's time on a host whose cores are all taken by other programs: the
# headless host and `stress-ng --cpu N` share the same CPUs (default 2-7), and
# three logins are timed with curl, first on idle cores, then under the hogs.
#   bench/login_busy_host.sh [BUILD_DIR=build] [CPUS=2-7]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
cpus=${2:-2-7}
n=$(($(taskset -c "$cpus" nproc)))
port=18931
work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null; kill "${hogs:-}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
command -v stress-ng >/dev/null || { echo "needs stress-ng (apt install stress-ng)" >&2; exit 1; }
mkdir -p "$work/up" "$work/data"
mkfifo "$work/in"
XDG_DATA_HOME=$work/data taskset -c "$cpus" "$build/harbolite-headless" <"$work/in" >"$work/out" 2>"$work/err" &
exec 3>"$work/in"
echo '{"cmd":"start_server","args":{"config":{"autoStart":false,"uploadDir":"'"$work/up"'","port":'$port',"passwordEnabled":true,"password":"pw","httpsEnabled":false,"bindIpv6":false,"diskMinFreeMb":0}}}' >&3
for _ in $(seq 50); do grep -q running "$work/out" 2>/dev/null && break; sleep 0.1; done
logins() {
  for _ in 1 2 3; do
    curl -s -o /dev/null -w '%{http_code} %{time_total} s\n' -X POST -H 'Content-Type: application/json' \
      -d '{"password":"pw"}' "http://127.0.0.1:$port/api/login"
  done
}
echo "idle cores:"; logins
taskset -c "$cpus" stress-ng --cpu "$n" --timeout 120 >/dev/null 2>&1 & hogs=$!
sleep 2
echo "$n CPU hogs on the host's $n CPUs:"; logins
