#!/usr/bin/env bash
# Scans per second into one goods receipt: the API host on a fresh copy of the demo
# database, wrk posting known barcodes to POST /api/v1/incoming/3/scan at 1 and 16
# connections, each request with its own Idempotency-Key as the phone sends them, and
# pgbench running the same statements at the same concurrency for comparison.
#   bench/scan_load.sh [BUILD_DIR] [SECONDS_PER_RUN]
# Builds with -DVARDOK_BENCH=ON into BUILD_DIR (default build-bench) if needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
secs=${2:-10}
port=${VARDOK_BENCH_PORT:-18081}
pool=${VARDOK_BENCH_POOL:-4}
dbdir=$build/benchdb
pgbench=/usr/lib/postgresql/15/bin/pgbench

[ -x "$build/vardok" ] || "$root/scripts/build" "$build" -DVARDOK_BENCH=ON -DVARDOK_TESTS=OFF
mkdir -p "$dbdir"
"$root/scripts/localdb" start "$dbdir" >/dev/null
trap '"$root/scripts/localdb" stop "$dbdir" >/dev/null 2>&1 || true' EXIT
"$root/scripts/localdb" fresh "$dbdir" bench_scan >/dev/null
# shellcheck disable=SC1091
. "$dbdir/env"
export PGDATABASE=bench_scan VARDOK_DB_NAME=bench_scan

logdir=$(cd "$build" && pwd)/bench-scan-log
rm -rf "$logdir"
# the service itself, stopped by SIGTERM at the latest when the time is up
timeout --signal=TERM $((secs * 6 + 60)) "$build/vardok" --bind 127.0.0.1 --port "$port" --pool "$pool" \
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
# what the service stores under a finished key: one real answer of a scan
sample=$(curl -fsS -X POST "http://127.0.0.1:$port/api/v1/incoming/3/scan" -H "Authorization: Bearer $token" \
  -d '{"bar":"4601234000024"}')

barcodes='4601234000017 4601234000024 4601234000031 4601234000055 4601234000062 4601234000079 4601234000086 4601234000093 4601234000116'

lua=$(mktemp --suffix=.lua)
cat >"$lua" <<LUA
-- every request a new key; the barcodes go round so the document keeps a handful of lines
local bars = { "$(sed 's/ /", "/g' <<<"$barcodes")" }
-- keys never repeat across threads or runs: a repeated key would be answered from storage
local counter, threads = 0, 0
function setup(thread)
  threads = threads + 1
  thread:set("prefix", os.getenv("SCAN_RUN") .. "-" .. threads)
end
function request()
  counter = counter + 1
  local headers = {}
  headers["Authorization"] = "Bearer $token"
  headers["Content-Type"] = "application/json"
  headers["Idempotency-Key"] = "wrk-" .. prefix .. "-" .. counter
  return wrk.format("POST", "/api/v1/incoming/3/scan", headers,
                    '{"bar":"' .. bars[counter % #bars + 1] .. '"}')
end
LUA

# The statements of one scan request, word for word: the token check, the key begin,
# the document check, the scan, the document and its lines, the key finish.
script=$(mktemp)
cat >"$script" <<SQL
\set b random(1, 9)
\set k random(1, 4000000000000000000)
UPDATE tbl_api_session s   SET lastdate = localtimestamp,       lastaddress = '127.0.0.1',       expiredate = localtimestamp + ('336' || ' hours')::interval WHERE s.token = :token   AND s.deldate IS NULL   AND s.expiredate > localtimestamp   AND (s.absolutedate IS NULL OR s.absolutedate > localtimestamp) RETURNING s.idperson;
SELECT active FROM tbl_person WHERE idperson = :idperson AND delidperson IS NULL;
SELECT result, status, response FROM api_request_begin(:idperson, 'pgb-' || :k, 'POST', '/api/v1/incoming/3/scan');
SELECT t.codevalue FROM tbl_incomingmain m  LEFT JOIN tbl_typelist t ON t.idtypelist = m.status WHERE m.idincomingmain = 3 AND m.deldate IS NULL;
SELECT result, idincoming, idproduct, linemass, idpricein, pricein, deleted  FROM api_incoming_scan(3, (string_to_array('$barcodes', ' '))[:b], NULL, NULL, NULL,                         NULL, NULL, NULL, NULL, NULL, :idperson);
SELECT m.idincomingmain, m.name, m.dnumber, m.description, m.status,       ts.codevalue AS statuscode, ts.name AS statusname,       m.idstock, s.name AS stockname,       m.idkontragent, k.org_s AS partnername,       m.dateincoming, m.dateregistration, m.amount, m.idcurrency,       m.tl_type, top.codevalue AS operationcode,       m.createidperson, p.fio AS createperson  FROM tbl_incomingmain m  LEFT JOIN tbl_typelist ts  ON ts.idtypelist  = m.status  LEFT JOIN tbl_typelist top ON top.idtypelist = m.tl_type  LEFT JOIN tbl_stock s      ON s.idstock      = m.idstock  LEFT JOIN tbl_kontragent k ON k.kontragentid = m.idkontragent  LEFT JOIN tbl_person p     ON p.idperson     = m.createidperson WHERE m.idincomingmain = 3 AND m.deldate IS NULL;
SELECT i.idincoming, i.idproduct, p.productname, p.marka, p.shifr,       i.bar, i.mass, i.pricein, i.taxpercent, i.place, i.condition,       tc.name AS conditionname, i.dateexpiration, i.status,       i.idpricein, (i.mass * i.pricein) AS linesum  FROM tbl_incoming i  LEFT JOIN tbl_product  p  ON p.idproduct  = i.idproduct  LEFT JOIN tbl_typelist tc ON tc.idtypelist = i.condition WHERE i.idincomingmain = 3 AND i.deldate IS NULL ORDER BY i.idincoming;
SELECT api_request_finish(:idperson, 'pgb-' || :k, 200, :response) AS done;
SQL

echo "wrk ${secs}s per run, service pool $pool, logging to $logdir"
for c in 1 16; do
  out=$(SCAN_RUN="$(date +%s%N)-c$c" wrk -t "$(( c < 2 ? 1 : 2 ))" -c "$c" -d "${secs}s" --latency -s "$lua" "http://127.0.0.1:$port")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr '\n' ' ' || true)
  printf '%-28s c=%-3s %10s req/s  p99 %-9s %s\n' "POST /incoming/3/scan" "$c" "$rps" "$p99" "$errors"
  # pgbench at the same concurrency, and at the pool size when that is smaller: the service
  # never runs more statements at once than its pool holds
  for clients in "$c" $(( c < pool ? c : pool )); do
    tps=$($pgbench -n -M extended -c "$clients" -j "$(( clients < 2 ? 1 : 2 ))" -T "$secs" -f "$script" \
          -D token="$digest" -D idperson="$idperson" -D response="$sample" 2>/dev/null | awk '/^tps/ {print $3; exit}')
    printf '%-28s c=%-3s %10s tx/s   service/pgbench = %s\n' "pgbench (same statements)" "$clients" "$tps" \
      "$(awk -v a="$rps" -v b="$tps" 'BEGIN { printf "%.2f", a / b }')"
    [ "$clients" -ne "$c" ] || [ "$c" -gt "$pool" ] || break
  done
done
echo "answers by status: $(grep -h 'ЗАПРОС' "$logdir"/*.log | grep -o -- '-> [0-9]*' | sort | uniq -c | tr -s ' \n' ' ')"
echo "lines in the document: $(psql -XAtq -c 'SELECT count(*) FROM tbl_incoming WHERE idincomingmain = 3 AND deldate IS NULL')"
rm -f "$script" "$lua"
