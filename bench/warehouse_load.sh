#!/usr/bin/env bash
# Warehouse reads under HTTP load on loopback: the service on a fresh copy of the demo
# database, wrk on GET /api/v1/sessions, /api/v1/stock?search=... and /api/v1/reference at 1
# and 16 connections, each next to pgbench running the same statements (the token check's
# two and the endpoint's) at the same concurrency and at the pool size.
#   bench/warehouse_load.sh [BUILD_DIR] [SECONDS_PER_RUN]
# Builds with -DVARDOK_BENCH=ON into BUILD_DIR (default build-bench) if needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
secs=${2:-10}
port=${VARDOK_BENCH_PORT:-18081}
pool=${VARDOK_BENCH_POOL:-4}
search=${VARDOK_BENCH_SEARCH:-bosch}
dbdir=$build/benchdb
pgbench=/usr/lib/postgresql/15/bin/pgbench

[ -x "$build/vardok" ] || "$root/scripts/build" "$build" -DVARDOK_BENCH=ON -DVARDOK_TESTS=OFF
mkdir -p "$dbdir"
"$root/scripts/localdb" start "$dbdir" >/dev/null
trap '"$root/scripts/localdb" stop "$dbdir" >/dev/null 2>&1 || true' EXIT
"$root/scripts/localdb" fresh "$dbdir" bench_warehouse >/dev/null
# shellcheck disable=SC1091
. "$dbdir/env"
export PGDATABASE=bench_warehouse VARDOK_DB_NAME=bench_warehouse

logdir=$build/bench-log-warehouse
rm -rf "$logdir"
# stopped by SIGTERM at the latest when the time is up
timeout --signal=TERM $((secs * 12 + 60)) "$build/vardok" --bind 127.0.0.1 --port "$port" --pool "$pool" \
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
auth="Authorization: Bearer $token"

tmp=$(mktemp -d)
cat >"$tmp/check.sql" <<'SQL'
UPDATE tbl_api_session s   SET lastdate = localtimestamp,       lastaddress = '127.0.0.1',       expiredate = localtimestamp + ('336' || ' hours')::interval WHERE s.token = :token   AND s.deldate IS NULL   AND s.expiredate > localtimestamp   AND (s.absolutedate IS NULL OR s.absolutedate > localtimestamp) RETURNING s.idperson;
SELECT active FROM tbl_person WHERE idperson = :idperson AND delidperson IS NULL;
SQL
{ cat "$tmp/check.sql"; cat <<'SQL'
SELECT idapisession, device, appversion, lastaddress,       createdate, lastdate, expiredate, absolutedate,       (token = :token) AS current  FROM tbl_api_session WHERE idperson = :idperson AND deldate IS NULL   AND expiredate > localtimestamp   AND (absolutedate IS NULL OR absolutedate > localtimestamp) ORDER BY lastdate DESC;
SQL
} >"$tmp/sessions.sql"
{ cat "$tmp/check.sql"; cat <<'SQL'
SELECT idproduct, productname, bar, marka, shifr, idstock, stockname,       place, condition, qty, priceinmin, priceinmax, idcurrency  FROM vw_api_stock WHERE (:idstock = 0 OR idstock = :idstock)   AND (:search = '' OR productname ILIKE :like OR bar ILIKE :like        OR COALESCE(shifr,'') ILIKE :like OR COALESCE(marka,'') ILIKE :like) ORDER BY productname, stockname, place LIMIT :limit;
SQL
} >"$tmp/stock.sql"
{ cat "$tmp/check.sql"; cat <<'SQL'
SELECT idstock, name FROM tbl_stock WHERE deldate IS NULL ORDER BY name;
SELECT idcurrency, name, charcode, sign FROM tbl_currency WHERE deldate IS NULL ORDER BY idcurrency;
SELECT idtypelist, codevalue, name FROM tbl_typelist WHERE typelistcode = 'TL_STATUS_GOODS' AND deldate IS NULL   AND COALESCE(retired, false) = false ORDER BY sortorder;
SELECT idtypelist, codevalue, name FROM tbl_typelist WHERE typelistcode = 'TL_STOCK_OPERATION' AND deldate IS NULL   AND COALESCE(retired, false) = false ORDER BY sortorder;
SELECT idtypelist, codevalue, name FROM tbl_typelist WHERE typelistcode = 'TL_PRODUCT_CONDITION' AND deldate IS NULL   AND COALESCE(retired, false) = false ORDER BY sortorder;
SELECT kontragentid AS idkontragent, org_s AS name FROM tbl_kontragent WHERE deldate IS NULL ORDER BY org_s LIMIT 500;
SELECT place, condition, status, mass, expirationdays, idcurrency,       deletezeroincoming  FROM api_scan_defaults();
SQL
} >"$tmp/reference.sql"
trap 'rm -rf "$tmp"; kill $host 2>/dev/null || true; wait $host 2>/dev/null || true; "$root/scripts/localdb" stop "$dbdir" >/dev/null 2>&1 || true' EXIT

run_wrk() {  # connections, target
  local out rps p99 errors
  out=$(wrk -t "$(( $1 < 2 ? 1 : 2 ))" -c "$1" -d "${secs}s" --latency -H "$auth" "http://127.0.0.1:$port$2")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr '\n' ' ' || true)
  printf '%-34s c=%-3s %10s req/s  p99 %-9s %s\n' "$2" "$1" "$rps" "$p99" "$errors"
  last_rps=$rps
}

run_pgbench() {  # clients, script, service rate
  local tps
  tps=$($pgbench -n -M extended -c "$1" -j "$(( $1 < 2 ? 1 : 2 ))" -T "$secs" -f "$2" \
        -D token="$digest" -D idperson="$idperson" -D idstock=0 -D search="$search" -D like="%$search%" \
        -D limit=100 2>/dev/null | awk '/^tps/ {print $3; exit}')
  printf '%-34s c=%-3s %10s tx/s   service/pgbench = %s\n' "  pgbench, same statements" "$1" "$tps" \
    "$(awk -v a="$3" -v b="$tps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
}

echo "wrk ${secs}s per run, service pool $pool, logging to $logdir, search '$search'"
for target in "/api/v1/sessions:sessions" "/api/v1/stock?search=$search:stock" "/api/v1/reference:reference"; do
  path=${target%:*}
  file=$tmp/${target##*:}.sql
  for c in 1 16; do
    run_wrk "$c" "$path"
    service=$last_rps
    run_pgbench "$c" "$file" "$service"
    [ "$c" -le "$pool" ] || run_pgbench "$pool" "$file" "$service"
  done
done
