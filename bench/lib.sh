# shellcheck shell=bash disable=SC2034,SC2154  # sets variables for the scripts that source it
# Shared preamble of the load scripts in bench/: sourced, not run.
#
#   . "$(dirname "$0")/lib.sh"
#   bench_init BUILD_DIR           builds the service into BUILD_DIR (-DVARDOK_BENCH=ON) if it has none
#   bench_db NAME                  throwaway PostgreSQL in BUILD_DIR/benchdb, database NAME a fresh copy of the demo
#   bench_service PORT POOL LOGDIR SECONDS [ARGS...]
#                                  the service on loopback, logging to LOGDIR, stopped after SECONDS at the latest
#   bench_signin                   signs petrov in: token, digest, idperson
#   bench_statements DIR           the statements of each route, for pgbench, as DIR/{sessions,stock,reference,scan}.sql
#   bench_scan_lua FILE DOC        wrk script posting scans into receipt DOC, a new Idempotency-Key each request
#   bench_wrk CONN URL [ARGS...]   wrk_rps, wrk_p99 (ms), wrk_errors, wrk_count (answers)
#   bench_pgbench MODE CLIENTS SQL [ARGS...]   pgb_tps, pgb_p99 (ms, from the per-transaction log), pgb_errors,
#                                  pgb_count (transactions)
#   bench_cpu_us PID...            CPU time (user + system, µs) of each process with all its descendants,
#                                  living and ended, one line per PID
#   bench_children PID             the process's children at this moment
#   bench_wait_reaped PID CHILDREN waits (5 s at most) until PID has no child beyond CHILDREN
#   bench_vacuum TABLE...          VACUUM of the tables, the postmaster having reaped the backend after it
#   bench_at_exit COMMAND          run COMMAND when the script ends (last registered runs first)
#
# Everything talks to 127.0.0.1 only and every process has a hard time bound.

set -euo pipefail
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
root=$bench_root
pgbench=/usr/lib/postgresql/15/bin/pgbench

bench_exit_actions=()
bench_at_exit() { bench_exit_actions+=("$1"); }
bench_run_exit_actions() {
  local i
  for ((i = ${#bench_exit_actions[@]} - 1; i >= 0; i--)); do
    eval "${bench_exit_actions[$i]}" >/dev/null 2>&1 || true
  done
  bench_exit_actions=()
}
trap bench_run_exit_actions EXIT
trap 'exit 130' INT TERM

# secs: seconds per run, set by the script before bench_wrk / bench_pgbench
bench_threads() { echo $(($1 < 2 ? 1 : 2)); }  # client threads for wrk and pgbench: 2 cores at most

bench_init() {  # BUILD_DIR
  build=$1
  # the load tools (wrk, nginx) come with the bench part of the set-up only
  command -v wrk >/dev/null 2>&1 || "$root/scripts/setup" bench
  [ -x "$build/vardok" ] || "$root/scripts/build" "$build" -DVARDOK_BENCH=ON -DVARDOK_TESTS=OFF
  build=$(cd "$build" && pwd)
  bench_tmp=$(mktemp -d)
  bench_at_exit 'rm -rf "$bench_tmp"'
}

bench_db() {  # NAME
  dbdir=$build/benchdb
  mkdir -p "$dbdir"
  bench_at_exit 'timeout 120 "$root/scripts/localdb" stop "$dbdir"'
  timeout 600 "$root/scripts/localdb" start "$dbdir" >/dev/null
  timeout 120 "$root/scripts/localdb" fresh "$dbdir" "$1" >/dev/null
  # shellcheck disable=SC1091
  . "$dbdir/env"
  export PGDATABASE=$1 VARDOK_DB_NAME=$1
  # the postmaster (pg_pid), for reading its CPU, wherever the data folder lives: the parent of
  # its background processes, whose pids any role may see
  local others
  others=$(bench_psql -c "SELECT pid FROM pg_stat_activity WHERE pid <> pg_backend_pid()" | sed 's|.*|/proc/&/stat|')
  # shellcheck disable=SC2086  # one path a line
  pg_pid=$({ cat $others 2>/dev/null || true; } | sed -E 's/^.*\) //' | cut -d' ' -f2 | sort | uniq -c | sort -rn | awk 'NR == 1 {print $2}')
  [ -n "$pg_pid" ] && [ "$(cat "/proc/$pg_pid/comm" 2>/dev/null)" = postgres ] ||
    { echo "no postmaster found for port $PGPORT" >&2; exit 1; }
}

bench_psql() { timeout 60 psql -XAtq "$@"; }

# The service logs every request to its file as in production; its console goes to LOGDIR/console.txt.
bench_service() {  # PORT POOL LOGDIR SECONDS [ARGS...]
  port=$1 pool=$2 logdir=$3
  local limit=$4
  shift 4
  # a service already there (another run, another developer) would be measured instead
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is taken; choose another with VARDOK_BENCH_PORT" >&2
    exit 1
  fi
  rm -rf "$logdir"
  mkdir -p "$logdir"
  logdir=$(cd "$logdir" && pwd)
  timeout --signal=TERM "$limit" "$build/vardok" --bind 127.0.0.1 --port "$port" --pool "$pool" \
    --logdir "$logdir" "$@" >"$logdir/console.txt" 2>&1 &
  host=$!
  bench_at_exit 'kill $host; wait $host'
  local _
  for _ in $(seq 50); do
    curl -fsS --max-time 2 "http://127.0.0.1:$port/api/v1/health" >/dev/null 2>&1 && break
    kill -0 "$host" 2>/dev/null || { cat "$logdir/console.txt" >&2; echo "the service did not start" >&2; exit 1; }
    sleep 0.2
  done
  # the service itself (timeout's child), for reading its /proc entry
  host_pid=$(ps -o pid= --ppid "$host" | tr -d ' ' | head -n 1)
}

bench_signin() {
  token=$(curl -fsS --max-time 10 -X POST "http://127.0.0.1:$port/api/v1/login" \
    -d '{"login":"petrov","password":"kladovka2024"}' | sed -E 's/.*"token":"([0-9a-f]+)".*/\1/')
  digest=$(printf '%s' "$token" | sha256sum | cut -c1-64)
  idperson=$(bench_psql -c "SELECT idperson FROM tbl_person WHERE login_user = 'petrov'")
}

# Barcodes of the demo products the scans go round, so a receipt keeps a handful of lines.
bench_barcodes=(4601234000017 4601234000024 4601234000031 4601234000055 4601234000062
                4601234000079 4601234000086 4601234000093 4601234000116)

# The statements each route sends, word for word as in src/auth/sessions.cpp, src/endpoints and
# src/http/idempotency.cpp, with the same parameters as pgbench variables (-D, see bench_pgbench).
# Where the service binds an SQL NULL the text has NULL: pgbench cannot send a NULL parameter.
# tests/db/statements_test.cpp holds these lines to the service's texts and lists the renames.
bench_statements() {  # DIR
  local dir=$1 bars="" i
  # token check (every authenticated request)
  cat >"$dir/check.sql" <<'SQL'
UPDATE tbl_api_session s   SET lastdate = localtimestamp,       lastaddress = :addr,       expiredate = localtimestamp + (:hours || ' hours')::interval WHERE s.token = :token   AND s.deldate IS NULL   AND s.expiredate > localtimestamp   AND (s.absolutedate IS NULL OR s.absolutedate > localtimestamp) RETURNING s.idperson;
SELECT active FROM tbl_person WHERE idperson = :idperson AND delidperson IS NULL;
SQL
  { cat "$dir/check.sql"; cat <<'SQL'
SELECT idapisession, device, appversion, lastaddress,       createdate, lastdate, expiredate, absolutedate,       (token = :token) AS current  FROM tbl_api_session WHERE idperson = :idperson AND deldate IS NULL   AND expiredate > localtimestamp   AND (absolutedate IS NULL OR absolutedate > localtimestamp) ORDER BY lastdate DESC;
SQL
  } >"$dir/sessions.sql"
  { cat "$dir/check.sql"; cat <<'SQL'
SELECT idproduct, productname, bar, marka, shifr, idstock, stockname,       place, condition, qty, priceinmin, priceinmax, idcurrency  FROM vw_api_stock WHERE (:idstock = 0 OR idstock = :idstock)   AND (:search = '' OR productname ILIKE :like OR bar ILIKE :like        OR COALESCE(shifr,'') ILIKE :like OR COALESCE(marka,'') ILIKE :like) ORDER BY productname, stockname, place LIMIT :limit;
SQL
  } >"$dir/stock.sql"
  { cat "$dir/check.sql"; cat <<'SQL'
SELECT idstock, name FROM tbl_stock WHERE deldate IS NULL ORDER BY name;
SELECT idcurrency, name, charcode, sign FROM tbl_currency WHERE deldate IS NULL ORDER BY idcurrency;
SELECT idtypelist, codevalue, name FROM tbl_typelist WHERE typelistcode = 'TL_STATUS_GOODS' AND deldate IS NULL   AND COALESCE(retired, false) = false ORDER BY sortorder;
SELECT idtypelist, codevalue, name FROM tbl_typelist WHERE typelistcode = 'TL_STOCK_OPERATION' AND deldate IS NULL   AND COALESCE(retired, false) = false ORDER BY sortorder;
SELECT idtypelist, codevalue, name FROM tbl_typelist WHERE typelistcode = 'TL_PRODUCT_CONDITION' AND deldate IS NULL   AND COALESCE(retired, false) = false ORDER BY sortorder;
SELECT kontragentid AS idkontragent, org_s AS name FROM tbl_kontragent WHERE deldate IS NULL ORDER BY org_s LIMIT 500;
SELECT place, condition, status, mass, expirationdays, idcurrency,       deletezeroincoming  FROM api_scan_defaults();
SQL
  } >"$dir/reference.sql"
  # One scan: the token check, the key begin, the document check, the scan, the document and
  # its lines, the key finish. The barcode goes round the list; every key is new.
  for i in "${!bench_barcodes[@]}"; do bars+=" WHEN :b = $i THEN ${bench_barcodes[$i]}"; done
  { cat <<SQL
\\set b random(0, $((${#bench_barcodes[@]} - 1)))
\\set bar CASE$bars END
\\set key random(1, 9000000000000000000)
SQL
    cat "$dir/check.sql"; cat <<'SQL'
SELECT result, status, response FROM api_request_begin(:idperson, :key, :method, :path);
SELECT t.codevalue FROM tbl_incomingmain m  LEFT JOIN tbl_typelist t ON t.idtypelist = m.status WHERE m.idincomingmain = :doc AND m.deldate IS NULL;
SELECT result, idincoming, idproduct, linemass, idpricein, pricein, deleted  FROM api_incoming_scan(:doc, :bar, NULL, NULL, NULL,                         NULL, NULL, NULL, NULL, NULL, :idperson);
SELECT m.idincomingmain, m.name, m.dnumber, m.description, m.status,       ts.codevalue AS statuscode, ts.name AS statusname,       m.idstock, s.name AS stockname,       m.idkontragent, k.org_s AS partnername,       m.dateincoming, m.dateregistration, m.amount, m.idcurrency,       m.tl_type, top.codevalue AS operationcode,       m.createidperson, p.fio AS createperson  FROM tbl_incomingmain m  LEFT JOIN tbl_typelist ts  ON ts.idtypelist  = m.status  LEFT JOIN tbl_typelist top ON top.idtypelist = m.tl_type  LEFT JOIN tbl_stock s      ON s.idstock      = m.idstock  LEFT JOIN tbl_kontragent k ON k.kontragentid = m.idkontragent  LEFT JOIN tbl_person p     ON p.idperson     = m.createidperson WHERE m.idincomingmain = :doc AND m.deldate IS NULL;
SELECT i.idincoming, i.idproduct, p.productname, p.marka, p.shifr,       i.bar, i.mass, i.pricein, i.taxpercent, i.place, i.condition,       tc.name AS conditionname, i.dateexpiration, i.status,       i.idpricein, (i.mass * i.pricein) AS linesum  FROM tbl_incoming i  LEFT JOIN tbl_product  p  ON p.idproduct  = i.idproduct  LEFT JOIN tbl_typelist tc ON tc.idtypelist = i.condition WHERE i.idincomingmain = :doc AND i.deldate IS NULL ORDER BY i.idincoming;
SELECT api_request_finish(:idperson, :key, :status, :response) AS done;
SQL
  } >"$dir/scan.sql"
}

# wrk script posting scans into one receipt. Keys never repeat across threads or runs (a repeated
# key is answered from storage): each run sets SCAN_RUN to something new.
bench_scan_lua() {  # FILE DOC
  local bars
  bars=$(printf '"%s", ' "${bench_barcodes[@]}")
  cat >"$1" <<LUA
local bars = { ${bars%, } }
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
  return wrk.format("POST", "/api/v1/incoming/$2/scan", headers,
                    '{"bar":"' .. bars[counter % #bars + 1] .. '"}')
end
LUA
}

# A wrk latency (850.00us, 1.23ms, 2.01s, 1.00m) in milliseconds.
bench_ms() {
  awk -v v="$1" 'BEGIN {
    if (v == "") { print "-"; exit }
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    f = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1
    printf "%.2f", n * f }'
}

bench_wrk() {  # CONNECTIONS URL [WRK ARGS...]
  local c=$1 url=$2 out
  shift 2
  out=$(timeout $((secs + 30)) wrk -t "$(bench_threads "$c")" -c "$c" -d "${secs}s" --latency "$@" "$url" 2>&1) || true
  wrk_rps=$(awk '/Requests\/sec/ {printf "%.0f", $2}' <<<"$out")
  wrk_count=$(awk '$2 == "requests" && $3 == "in" {print $1}' <<<"$out")
  wrk_p99=$(bench_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  wrk_errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr -s ' \n' ' ' || true)
  [ -n "$wrk_count" ] || wrk_count=0
  [ -n "$wrk_rps" ] || { wrk_rps=0; wrk_errors="wrk failed: $(tail -n 1 <<<"$out")"; }
}

# pgbench with the same concurrency rules as wrk; the p99 comes from the per-transaction log.
# Its duration includes opening the connections (SCRAM sign-in each, a second or more for 64 on
# a busy machine), which the service does once at start: pgbench gets that time on top, and
# its tps leaves the connection time out.
bench_pgbench() {  # MODE CLIENTS SQL [PGBENCH ARGS...]
  local mode=$1 c=$2 sql=$3 out rc=0 logs=$bench_tmp/pgblog
  shift 3
  rm -rf "$logs"
  mkdir -p "$logs"
  out=$(timeout $((secs + 60)) "$pgbench" -n -M "$mode" -c "$c" -j "$(bench_threads "$c")" -T $((secs + 1 + c / 16)) \
        --log --log-prefix="$logs/tx" -f "$sql" "$@" 2>&1) || rc=$?
  pgb_tps=$(awk '/^tps/ {printf "%.0f", $3; exit}' <<<"$out")
  pgb_count=$(awk '/^number of transactions actually processed:/ {print $6; exit}' <<<"$out")
  [ -n "$pgb_count" ] || pgb_count=0
  # client transaction latency(us) script epoch us: the third field, numbers only
  pgb_p99=$(cat "$logs"/tx.* 2>/dev/null | awk '$3 ~ /^[0-9]+$/ {print $3}' | sort -n |
            awk '{v[NR] = $1} END { if (NR == 0) { print "-"; exit } i = int(NR * 0.99); if (i < NR * 0.99) i++;
                                   printf "%.2f", v[i] / 1000 }')
  pgb_errors=""
  [ "$rc" -eq 0 ] || pgb_errors="pgbench exit $rc: $(grep -m1 -iE 'error|abort' <<<"$out" || tail -n 1 <<<"$out")"
  [ -n "$pgb_tps" ] || pgb_tps=0
  [ "$pgb_tps" != 0 ] || [ -n "$pgb_errors" ] || pgb_errors="no transaction finished: $(grep -m1 'connection time' <<<"$out")"
}

# CPU time from /proc/PID/stat (clock ticks): utime + stime of a process, and cutime + cstime,
# what it collected from children that ended and were reaped. A root's total is that of itself
# and of every living descendant; those that ended are in their parents' cutime/cstime once
# reaped, so read it when they have been (bench_wait_reaped), or their time is missed.
bench_cpu_us() {  # PID...
  # the command name in parentheses may hold anything: the fields are counted after the last ") "
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v roots="$*" -v hz="$(getconf CLK_TCK)" '
    { pid = $1; sub(/^.*\) /, ""); parent[pid] = $2; t[pid] = $12 + $13 + $14 + $15 }
    END {
      n = split(roots, r, " ")
      for (i = 1; i <= n; i++) { root[r[i]] = 1; sum[r[i]] = 0 }
      for (p in t) {
        q = p
        for (depth = 0; depth < 64 && !(q in root) && (q in parent); depth++) q = parent[q]
        if (q in root) sum[q] += t[p]
      }
      for (i = 1; i <= n; i++) printf "%.0f\n", sum[r[i]] * 1000000 / hz
    }'
}

bench_children() {  # PID
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v want="$1" '{ pid = $1; sub(/^.*\) /, "") } $2 == want { print pid }'
}

bench_wait_reaped() {  # PID CHILDREN
  local _ now
  for _ in $(seq 50); do
    now=$(bench_children "$1")
    [ -n "$(comm -13 <(sort <<<"$2") <(sort <<<"$now"))" ] || return 0
    sleep 0.1
  done
}

# The token check leaves a dead row version per request, the scan a few: whichever side ran later
# would pay for the other's. Warnings (a table skipped) come back in vacuum_errors.
bench_vacuum() {  # TABLE...
  local before
  before=$(bench_children "$pg_pid")
  vacuum_errors=$(bench_psql -c "VACUUM $(IFS=,; echo "$*")" 2>&1 | tr -s '\n' ' ') || true
  bench_wait_reaped "$pg_pid" "$before"
}
