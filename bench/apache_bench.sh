#!/usr/bin/env bash
# Requests per second of "?cls=test" through Apache with mod_quarn, beside an empty static
# file served by the same Apache in the same run, with wrk at 64 connections. Prints both
# rates and their ratio, held to its target (Quarn at least 0.8 of the static rate) by
# bench/ratio_check.py.
#
#   bash bench/apache_bench.sh [build folder] [seconds per run]
#
# With QUARN_BENCH_SHORT=1 (CI's short run) each run takes a second: the figures mean
# nothing then, but a server that does not start or answer still fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build}")
short=false
[ -n "${QUARN_BENCH_SHORT:-}" ] && [ "${QUARN_BENCH_SHORT}" != 0 ] && short=true
if $short; then seconds=${2:-1}; warmup=1; else seconds=${2:-10}; warmup=2; fi
# The server gets its own Firebird root, whatever the caller's environment names: the
# launcher would otherwise take the caller's FIREBIRD (and make no root of its own), and the
# settings of Quarn and of the engine's client library come from the files written here only.
while IFS= read -r name; do
  case "$name" in FIREBIRD* | ISC_* | QUARN_*) unset "$name" ;; esac
done < <(compgen -e)
module="$build/hosts/apache/mod_quarn.so"
[ -f "$module" ] && [ -x "$build/hosts/standalone/quarn-server" ] || { echo "apache_bench: $module is missing; build first (bash scripts/test)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "apache_bench: wrk is missing (apt-get install wrk)" >&2; exit 1; }

bench_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/quarn-apache-bench.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  # With the engine's lock folder the data folder links to (in memory, outside it).
  python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); from bench_server import remove_work; remove_work(sys.argv[2])' \
    "$bench_dir" "$work" 2>/dev/null || rm -rf "$work"
}
trap cleanup EXIT

cp -R "$build/root" "$work/root"
chmod -R a+rX "$work"
# The web server's account rewrites the settings file beside the root.
[ "$(id -u)" -eq 0 ] && chown nobody "$work"

# A free loopback port.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# The launcher writes what the module needs (the settings file with the embedded defaults,
# the data folder, the private Firebird root) and the web server's configuration, without
# starting it; the static file is served beside Quarn by the same server.
launcher=("$build/hosts/standalone/quarn-server" --configure-only --root "$work/root" --data "$work/data"
          -d"$port" --threads 64 --module "$module")
[ "$(id -u)" -eq 0 ] && launcher+=(--user nobody)
"${launcher[@]}" > "$work/launcher.out" || { cat "$work/launcher.out" >&2; exit 1; }
conf="$work/data/run/httpd.conf"
htdocs="$work/data/run/htdocs"
: > "$htdocs/empty.txt"
chmod a+r "$htdocs/empty.txt"
{
  echo "<Directory \"$htdocs\">"
  echo "  Require all granted"
  echo "</Directory>"
  echo "<Location \"/empty.txt\">"
  echo "  SetHandler none"
  echo "</Location>"
} >> "$conf"

[ -f "$work/data/firebird/firebird.conf" ] || { echo "apache_bench: the launcher made no Firebird root:" >&2; cat "$work/launcher.out" >&2; exit 1; }
# The web server ends with this script however the script ends (SIGKILL included: its EXIT
# trap then does not run): setpriv asks the system to send it SIGTERM when its parent is gone.
FIREBIRD="$work/data/firebird" FIREBIRD_LOCK="$work/data/firebird/lock" \
  setpriv --pdeathsig TERM /usr/sbin/apache2 -DFOREGROUND -f "$conf" &
pid=$!

quarn_url="http://127.0.0.1:$port/quarn/x?cls=test"
static_url="http://127.0.0.1:$port/empty.txt"
for _ in $(seq 1 300); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "$quarn_url" || true)
  [ "$code" = 200 ] && break
  sleep 0.1
done
[ "$code" = 200 ] || { echo "apache_bench: Quarn did not answer (last status $code)" >&2; cat "$work/data/run/logs/error.log" >&2; exit 1; }

rate() {
  local out
  out=$(wrk -t4 -c64 -d"${seconds}s" "$1")
  # In the short run an error answer under load fails it.
  if $short && grep -q "Non-2xx" <<<"$out"; then
    echo "apache_bench: $1 gave error answers:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
# A short warm-up of both, then the measured runs.
wrk -t2 -c16 -d"${warmup}s" "$static_url" >/dev/null
wrk -t2 -c16 -d"${warmup}s" "$quarn_url" >/dev/null
static_rate=$(rate "$static_url")
quarn_rate=$(rate "$quarn_url")

echo "static empty file : $static_rate requests/s"
echo "Quarn ?cls=test   : $quarn_rate requests/s"
python3 bench/ratio_check.py "Quarn / static requests per second" "$quarn_rate/$static_rate" ">=" 0.8
