#!/usr/bin/env bash
# Time per request of a 50-row form through Apache with mod_quarn (the stand-alone launcher
# on the test catalog of tests/shop, its orders in an embedded Firebird database, the
# server cache off; each of the web server's children keeps its attachments pooled), beside the same HTML served by the same Apache as a static file, with
# wrk in the same run. Prints both rates and how many times longer a form request takes,
# held to its target (at most 10 times) by bench/ratio_check.py.
#
#   bash bench/forms_bench.sh [build folder] [seconds per run]
#
# With QUARN_BENCH_SHORT=1 (CI's short run) each run takes a second: the figures mean
# nothing then, but a server that does not start or answer still fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build}")
short=false
[ -n "${QUARN_BENCH_SHORT:-}" ] && [ "${QUARN_BENCH_SHORT}" != 0 ] && short=true
if $short; then seconds=${2:-1}; warmup=1; else seconds=${2:-10}; warmup=2; fi
launcher="$build/hosts/standalone/quarn-server"
package="$build/tests/shop/Quarn.Pxr"
isql=/usr/bin/isql-fb
rows=50
threads=32
[ -x "$launcher" ] || { echo "forms_bench: $launcher is missing; build first (bash scripts/test)" >&2; exit 1; }
[ -f "$package" ] || { echo "forms_bench: $package is missing; build the target quarn_shop_package" >&2; exit 1; }
command -v wrk >/dev/null || { echo "forms_bench: wrk is missing (apt-get install wrk)" >&2; exit 1; }
[ -x "$isql" ] || { echo "forms_bench: $isql is missing (apt-get install firebird3.0-utils)" >&2; exit 1; }

bench_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/quarn-forms-bench.XXXXXX)
pid=""
stop_launcher() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  pid=""
}
cleanup() {
  stop_launcher
  # With the engine's lock folder the data folder links to (in memory, outside it).
  python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); from bench_server import remove_work; remove_work(sys.argv[2])' \
    "$bench_dir" "$work" 2>/dev/null || rm -rf "$work"
}
trap cleanup EXIT

cp -R "$build/root" "$work/root"
cp "$package" "$work/root/Quarn.Pxr"
chmod -R a+rX "$work"
chmod 755 "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
as_child=()
user_args=()
if [ "$(id -u)" -eq 0 ]; then
  as_child=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  user_args=(--user nobody)
  # The service account rewrites the settings beside the root: the folder is given to it,
  # as the launcher changes no folder it is given.
  chown nobody: "$work"
fi

start_launcher() {
  : > "$work/launcher.log"
  # The launcher (and with it the web server) ends with this script however the script ends:
  # setpriv asks the system to send it SIGTERM when its parent is gone.
  setpriv --pdeathsig TERM "$launcher" --root "$work/root" --data "$work/data" --port "$port" --threads "$threads" \
    "${user_args[@]}" >"$work/launcher.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    if grep -q "Quarn is listening on" "$work/launcher.log"; then
      # The port it listens on (the one found free may have been taken since).
      port=$(sed -n 's|.*Quarn is listening on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/launcher.log" | head -n 1)
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "forms_bench: the launcher did not start" >&2
  cat "$work/launcher.log" >&2
  exit 1
}

# The first start lays out the data folder (the engine's root among it) and the web
# server's configuration.
start_launcher
stop_launcher

# The database of the catalog's default connector: the file "shop.fdb" in the catalog's
# root, made by the account the web server's children run as, with their engine root, in a
# folder that account may write, then moved into the root.
mkdir -p "$work/shop"
chmod 777 "$work/shop"
{
  echo "CREATE DATABASE '$work/shop/shop.fdb' USER 'SYSDBA' DEFAULT CHARACTER SET UTF8;"
  echo "CREATE TABLE CUSTOMERS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40));"
  echo "CREATE TABLE ORDERS (ID INTEGER NOT NULL PRIMARY KEY, REGION VARCHAR(10), TOTAL INTEGER, CUSTOMER INTEGER);"
  echo "COMMIT;"
  for id in $(seq 1 $rows); do
    region=North
    [ $((id % 2)) -eq 0 ] && region=South
    echo "INSERT INTO ORDERS VALUES ($id, '$region', $((id % 9)), $((id % 3 + 1)));"
  done
  echo "COMMIT;"
} > "$work/shop.sql"
chmod 644 "$work/shop.sql"
FIREBIRD="$work/data/firebird" FIREBIRD_LOCK="$work/data/firebird/lock" \
  "${as_child[@]}" "$isql" -q -b -i "$work/shop.sql" >"$work/isql.log" 2>&1 || { cat "$work/isql.log" >&2; exit 1; }
mv "$work/shop/shop.fdb" "$work/root/shop.fdb"

# The same web server serves the static copy: its configuration, taken by hand, with one
# folder of plain files beside the application.
htdocs="$work/data/run/htdocs"
mkdir -p "$htdocs/static"
chmod -R a+rX "$htdocs"
{
  cat "$work/data/run/httpd.conf"
  echo "<Directory \"$htdocs\">"
  echo "    Require all granted"
  echo "</Directory>"
  echo "<Location \"/static\">"
  echo "    SetHandler none"
  echo "</Location>"
  echo "MaxKeepAliveRequests 0"
} > "$work/root/httpd.conf"
chmod 644 "$work/root/httpd.conf"
start_launcher

form_url="http://127.0.0.1:$port/quarn/Orders?cls=form"
static_url="http://127.0.0.1:$port/static/form.html"
code=$(curl -s -o "$htdocs/static/form.html" -w '%{http_code}' "$form_url" || true)
[ "$code" = 200 ] || { echo "forms_bench: the form did not come (status $code)" >&2; cat "$htdocs/static/form.html" >&2; exit 1; }
# The launcher narrows what it finds under the data folder at start: the copy is opened to
# the web server's account again.
chmod -R a+rX "$htdocs"
shown=$(grep -c '_OrderId' "$htdocs/static/form.html" || true)
[ "$shown" -eq "$rows" ] || { echo "forms_bench: the form shows $shown orders, not $rows" >&2; exit 1; }
cmp -s <(curl -s "$static_url") "$htdocs/static/form.html" || { echo "forms_bench: the static copy is not served" >&2; exit 1; }

rate() {
  local out
  out=$(wrk -t4 -c"$threads" -d"${seconds}s" "$1")
  # In the short run an error answer under load fails it.
  if $short && grep -q "Non-2xx" <<<"$out"; then
    echo "forms_bench: $1 gave error answers:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
# A short warm-up of both, then the measured runs.
wrk -t2 -c8 -d"${warmup}s" "$static_url" >/dev/null
wrk -t2 -c8 -d"${warmup}s" "$form_url" >/dev/null
static_rate=$(rate "$static_url")
form_rate=$(rate "$form_url")

echo "static copy of the form ($(wc -c < "$htdocs/static/form.html") bytes): $static_rate requests/s"
echo "form of $rows rows through Quarn             : $form_rate requests/s"
python3 bench/ratio_check.py "time per request, form / static copy" "$static_rate/$form_rate" "<=" 10
