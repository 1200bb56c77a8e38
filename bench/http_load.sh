#!/usr/bin/env bash
# HTTP load on loopback: the API host on a fresh copy of the demo database, wrk on
# GET /api/v1/health and an authenticated GET /api/v1/sessions at 1, 16 and 64
# connections, and pgbench running the same statements as /sessions for comparison.
#   bench/http_load.sh [BUILD_DIR] [SECONDS_PER_RUN]
# Builds with -DVARDOK_BENCH=ON into BUILD_DIR (default build-bench) if needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
secs=${2:-10}
port=${VARDOK_BENCH_PORT:-18080}
pool=${VARDOK_BENCH_POOL:-4}
dbdir=$build/benchdb
pgbench=/usr/lib/postgresql/15/bin/pgbench

[ -x "$build/vardok" ] || "$root/scripts/build" "$build" -DVARDOK_BENCH=ON -DVARDOK_TESTS=OFF
mkdir -p "$dbdir"
"$root/scripts/localdb" start "$dbdir" >/dev/null
trap '"$root/scripts/localdb" stop "$dbdir" >/dev/null 2>&1 || true' EXIT
"$root/scripts/localdb" fresh "$dbdir" bench_http >/dev/null
# shellcheck disable=SC1091
. "$dbdir/env"
export PGDATABASE=bench_http VARDOK_DB_NAME=bench_http

# The service logs every request to its file as in production; the console goes nowhere.
logdir=$build/bench-log
rm -rf "$logdir"
# the service itself, stopped by SIGTERM at the latest when the time is up
timeout --signal=TERM $((secs * 8 + 60)) "$build/vardok" --bind 127.0.0.1 --port "$port" --pool "$pool" \
  --logdir "$logdir" >/dev/null 2>&1 &
host=$!
trap 'kill $host 2>/dev/null || true; wait $host 2>/dev/null || true; "$root/scripts/localdb" stop "$dbdir" >/dev/null 2>&1 || true' EXIT
for _ in $(seq 50); do
  curl -fsS "http://127.0.0.1:$port/api/v1/health" >/dev/null 2>&1 && break
  sleep 0.2
done

token=$(curl -fsS -X POST "http://127.0.0.1:$port/api/v1/login" \
  -d '{"login":"petrov","password":"kladovka2024"}' | sed -E 's/.*"token":"([0-9a-f]+)".*/\1/')
digest=$(printf '%s' "$token" | sha256sum | cut -c1-64)
idperson=$(psql -XAtq -c "SELECT idperson FROM tbl_person WHERE login_user = 'petrov'")

run_wrk() {  # connections, path, [header]
  local out
  if [ -n "${3:-}" ]; then
    out=$(wrk -t "$(( $1 < 2 ? 1 : 2 ))" -c "$1" -d "${secs}s" --latency -H "$3" "http://127.0.0.1:$port$2")
  else
    out=$(wrk -t "$(( $1 < 2 ? 1 : 2 ))" -c "$1" -d "${secs}s" --latency "http://127.0.0.1:$port$2")
  fi
  local rps p99 errors
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr '\n' ' ' || true)
  printf '%-28s c=%-3s %10s req/s  p99 %-9s %s\n' "$2" "$1" "$rps" "$p99" "$errors"
  last_rps=$rps
}

script=$(mktemp)
cat >"$script" <<SQL
UPDATE tbl_api_session s   SET lastdate = localtimestamp,       lastaddress = '127.0.0.1',       expiredate = localtimestamp + ('336' || ' hours')::interval WHERE s.token = :token   AND s.deldate IS NULL   AND s.expiredate > localtimestamp   AND (s.absolutedate IS NULL OR s.absolutedate > localtimestamp) RETURNING s.idperson;
SELECT active FROM tbl_person WHERE idperson = :idperson AND delidperson IS NULL;
SELECT idapisession, device, appversion, lastaddress,       createdate, lastdate, expiredate, absolutedate,       (token = :token) AS current  FROM tbl_api_session WHERE idperson = :idperson AND deldate IS NULL   AND expiredate > localtimestamp   AND (absolutedate IS NULL OR absolutedate > localtimestamp) ORDER BY lastdate DESC;
SQL

echo "wrk ${secs}s per run, service pool $pool, logging to $logdir"
for c in 1 16 64; do run_wrk "$c" /api/v1/health; done
for c in 1 16 64; do
  run_wrk "$c" /api/v1/sessions "Authorization: Bearer $token"
  service=$last_rps
  # pgbench at the same concurrency, and at the pool size: the service never runs more
  # statements at once than its pool holds.
  for clients in "$c" $(( c < pool ? c : pool )); do
    tps=$($pgbench -n -M extended -c "$clients" -j "$(( clients < 2 ? 1 : 2 ))" -T "$secs" -f "$script" \
          -D token="$digest" -D idperson="$idperson" 2>/dev/null | awk '/^tps/ {print $3; exit}')
    printf '%-28s c=%-3s %10s tx/s   service/pgbench = %s\n' "pgbench (same statements)" "$clients" "$tps" \
      "$(awk -v a="$service" -v b="$tps" 'BEGIN { printf "%.2f", a / b }')"
    [ "$clients" -ne "$c" ] || [ "$c" -gt "$pool" ] || break
  done
done
rm -f "$script"
