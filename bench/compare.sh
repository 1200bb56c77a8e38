#!/usr/bin/env bash
# Every route next to its physical limit on this machine, in one run, as one markdown table:
# GET /health against nginx answering "return 200" with an access log, and /sessions,
# /stock?search=..., /reference and the scan POST against pgbench running the same statements
# at the same concurrency, -M extended and -M prepared. Beside the rates, the CPU each answer
# costs the machine: the service's, PostgreSQL's under the service and per pgbench transaction,
# nginx's. Then the service's resident memory with 64 idle keep-alive connections.
#   bench/compare.sh [BUILD_DIR] [SECONDS_PER_POINT] [POOL]
# BUILD_DIR (default build-bench) is built with -DVARDOK_BENCH=ON if it holds no service, so two
# builds of different commits can be measured by the same script. Defaults: 5 s per point, pool 4.
# Installs nginx through scripts/setup --bench if it is missing. Loopback only; every load is
# bounded in time.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bench_init "${1:-$root/build-bench}"
secs=${2:-5}
pool_size=${3:-4}
search=${VARDOK_BENCH_SEARCH:-bosch}
doc=3
idle=64
[[ $secs =~ ^[0-9]+$ ]] && [ "$secs" -ge 1 ] && [ "$secs" -le 600 ] || { echo "seconds per point: 1..600" >&2; exit 2; }
[[ $pool_size =~ ^[0-9]+$ ]] && [ "$pool_size" -ge 1 ] && [ "$pool_size" -le 64 ] || { echo "pool: 1..64" >&2; exit 2; }

nginx=/usr/sbin/nginx
[ -x $nginx ] || "$root/scripts/setup" --bench
[ -x $nginx ] || { echo "no nginx at $nginx" >&2; exit 1; }

# connections per point: 1, 16, 64 and, for the database routes, the pool size (the target's point)
http_conns=(1 16 64)
mapfile -t db_conns < <(printf '%s\n' 1 16 64 "$pool_size" | sort -n -u)
points=$(( ${#http_conns[@]} * 2 + 4 * ${#db_conns[@]} * 3 + 10 ))
# and pgbench once more at every database point, one transaction a client
budget=$(( points * (secs + 12) + 4 * ${#db_conns[@]} * 2 * 10 + 120 ))
# what the token check and the scan write to, vacuumed before every database point
vacuum_tables=(tbl_api_session tbl_person tbl_api_request tbl_incomingmain tbl_incoming)

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
bench_db bench_compare
bench_service "${VARDOK_BENCH_PORT:-18090}" "$pool_size" "$build/bench-compare-log" "$budget"
rss_start=$(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$host_pid/status")
bench_signin
auth="Authorization: Bearer $token"
# what the service stores under a finished key: one real answer of a scan
sample=$(curl -fsS --max-time 10 -X POST "http://127.0.0.1:$port/api/v1/incoming/$doc/scan" \
  -H "$auth" -d "{\"bar\":\"${bench_barcodes[1]}\"}")
bench_statements "$bench_tmp"
bench_scan_lua "$bench_tmp/scan.lua" "$doc"
pgvars=(-D addr=127.0.0.1 -D hours=336 -D token="$digest" -D idperson="$idperson"
        -D idstock=0 -D search="$search" -D like="%$search%" -D limit=100
        -D doc="$doc" -D method=POST -D path="/api/v1/incoming/$doc/scan" -D status=200 -D response="$sample")

# nginx with its own configuration, logs and temporary files in a folder of its own
nginx_port=${VARDOK_BENCH_NGINX_PORT:-$((port + 1))}
if (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null; then
  echo "port $nginx_port is taken; choose another with VARDOK_BENCH_NGINX_PORT" >&2
  exit 1
fi
nx=$bench_tmp/nginx
mkdir -p "$nx"
health_body='{"status":"ok","service":"Vardok","version":"1"}'
cat >"$nx/nginx.conf" <<NGINX
worker_processes auto;
pid $nx/nginx.pid;
error_log $nx/error.log;
events { worker_connections 1024; }
http {
  client_body_temp_path $nx/body;
  proxy_temp_path $nx/proxy;
  fastcgi_temp_path $nx/fastcgi;
  uwsgi_temp_path $nx/uwsgi;
  scgi_temp_path $nx/scgi;
  access_log $nx/access.log;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type application/json;
      return 200 '$health_body';
    }
  }
}
NGINX
timeout --signal=TERM "$budget" $nginx -p "$nx" -c "$nx/nginx.conf" -e "$nx/error.log" -g 'daemon off;' \
  >"$nx/console.txt" 2>&1 &
nginx_job=$!
bench_at_exit 'kill $nginx_job; wait $nginx_job'
for _ in $(seq 50); do
  curl -fsS --max-time 2 "http://127.0.0.1:$nginx_port/" >/dev/null 2>&1 && break
  kill -0 $nginx_job 2>/dev/null || { cat "$nx/console.txt" "$nx/error.log" >&2; echo "nginx did not start" >&2; exit 1; }
  sleep 0.2
done
nginx_pid=$(cat "$nx/nginx.pid")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
rows=()
problems=()
health_eff=-
row() { rows+=("| $(IFS='|'; echo "$*" | sed 's/|/ | /g') |"); }
note_errors() {  # label text
  [ -z "$2" ] || problems+=("- $1: $2")
}
warm_up() {  # URL [wrk args]: one short unreported run, so no point pays for cold caches
  local keep=$secs
  secs=1
  bench_wrk "$pool_size" "$@"
  secs=$keep
}
# CPU per answer (µs): CPU of a run ÷ its answers, "-" when none
per() { awk -v t="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.0f", t / n; else print "-" }'; }
efficiency() {  # CPU of the yardstick per answer, ours per answer (parts summed)
  awk -v y="$1" -v ours="$2" 'BEGIN { split(ours, o, "+"); s = 0
    for (i in o) { if (o[i] == "-") { print "-"; exit } s += o[i] }
    if (y == "-" || s <= 0) print "-"; else printf "%.2f", y / s }'
}
# One measured run: COMMAND..., from freshly vacuumed tables when DB_POINT is 1. Sets cpu_svc,
# cpu_pg, cpu_nginx: CPU time (µs) each used during it, read once the postmaster has reaped
# the backends of a client that ended (until then their time is in no counter we read).
measured() {  # DB_POINT COMMAND...
  local db=$1 children s0 p0 n0 s1 p1 n1
  shift
  if [ "$db" -eq 1 ]; then
    bench_vacuum "${vacuum_tables[@]}"
    note_errors "VACUUM" "$vacuum_errors"
  fi
  children=$(bench_children "$pg_pid")
  { read -r s0; read -r p0; read -r n0; } < <(bench_cpu_us "$host_pid" "$pg_pid" "$nginx_pid")
  "$@"
  sleep 0.2  # answers still on their way when the client stopped
  bench_wait_reaped "$pg_pid" "$children"
  { read -r s1; read -r p1; read -r n1; } < <(bench_cpu_us "$host_pid" "$pg_pid" "$nginx_pid")
  cpu_svc=$((s1 - s0)) cpu_pg=$((p1 - p0)) cpu_nginx=$((n1 - n0))
}
# pgbench's CPU per transaction leaves out opening and closing its connections (fork, sign-in,
# first touch of shared memory, catalog caches: tens of milliseconds of a backend's CPU), which
# the service's pool pays once, not per answer. The same clients run one transaction each, and
# that run's CPU is taken off: (whole run - one each) / (transactions - clients).
pgbench_cpu() {  # MODE CLIENTS SQL [PGBENCH ARGS...], after a measured run of it: pgb_cpu (µs per transaction)
  local mode=$1 c=$2 sql=$3 whole=$cpu_pg count=$pgb_count
  shift 3
  once_rc=0
  measured 0 pgbench_once -n -M "$mode" -c "$c" -j "$(bench_threads "$c")" -t 1 -f "$sql" "$@"
  [ "$once_rc" -eq 0 ] || { pgb_cpu=-; problems+=("- pgbench $mode one transaction a client, c=$c: exit $once_rc"); return; }
  pgb_cpu=$(awk -v w="$whole" -v o="$cpu_pg" -v n="$count" -v c="$c" 'BEGIN { if (n > c) printf "%.0f", (w - o) / (n - c); else print "-" }')
  connect_ms+=("$(awk -v o="$cpu_pg" -v p="$pgb_cpu" -v c="$c" 'BEGIN { if (p != "-") printf "%.1f", (o - p * c) / c / 1000 }')")
}
pgbench_once() { timeout 120 "$pgbench" "$@" >/dev/null 2>&1 || once_rc=$?; }
connect_ms=()

echo "compare: ${secs}s per point, pool $pool_size, build $build, load average $load_before" >&2
# How busy the rest of the machine was: every core's busy time (/proc/stat) less ours (this
# script's processes with the service, wrk, pgbench, nginx) and PostgreSQL's.
machine_busy_us() {
  awk -v hz="$(getconf CLK_TCK)" '$1 == "cpu" { printf "%.0f", ($2 + $3 + $4 + $7 + $8 + $9) * 1000000 / hz; exit }' /proc/stat
}
run_start=$(date +%s%N)
machine0=$(machine_busy_us)
{ read -r self0; read -r pg0; } < <(bench_cpu_us $$ "$pg_pid")

warm_up "http://127.0.0.1:$port/api/v1/health"
warm_up "http://127.0.0.1:$nginx_port/"
for c in "${http_conns[@]}"; do
  measured 0 bench_wrk "$c" "http://127.0.0.1:$port/api/v1/health"
  s_rps=$wrk_rps s_p99=$wrk_p99 s_cpu=$(per "$cpu_svc" "$wrk_count")
  note_errors "GET /health c=$c" "$wrk_errors"
  measured 0 bench_wrk "$c" "http://127.0.0.1:$nginx_port/"
  n_cpu=$(per "$cpu_nginx" "$wrk_count")
  note_errors "nginx c=$c" "$wrk_errors"
  eff=$(efficiency "$n_cpu" "$s_cpu")
  row "\`GET /health\`" "$c" "$s_rps" "$s_p99" "nginx $wrk_rps" "$wrk_p99" "" "" "$(ratio "$s_rps" "$wrk_rps")" "" \
    "$s_cpu" "" "nginx $n_cpu" "" "$eff"
  [ "$c" -ne 16 ] || health_eff=$eff
  echo "  /health c=$c done" >&2
done

declare -A labels at16_prep at16_svc at16_eff
for route in sessions stock reference scan; do
  case $route in
    sessions)  label='`GET /sessions`';           url="http://127.0.0.1:$port/api/v1/sessions"; args=(-H "$auth") ;;
    stock)     label="\`GET /stock?search=$search\`"; url="http://127.0.0.1:$port/api/v1/stock?search=$search"; args=(-H "$auth") ;;
    reference) label='`GET /reference`';          url="http://127.0.0.1:$port/api/v1/reference"; args=(-H "$auth") ;;
    scan)      label="\`POST /incoming/$doc/scan\`"; url="http://127.0.0.1:$port"; args=(-s "$bench_tmp/scan.lua") ;;
  esac
  labels[$route]=$label
  SCAN_RUN="warm-$(date +%s%N)" warm_up "$url" "${args[@]}"
  for c in "${db_conns[@]}"; do
    SCAN_RUN="$(date +%s%N)-c$c" measured 1 bench_wrk "$c" "$url" "${args[@]}"
    s_rps=$wrk_rps s_p99=$wrk_p99
    s_cpu=$(per "$cpu_svc" "$wrk_count") s_pg=$(per "$cpu_pg" "$wrk_count")
    note_errors "$route c=$c" "$wrk_errors"
    measured 1 bench_pgbench extended "$c" "$bench_tmp/$route.sql" "${pgvars[@]}"
    e_tps=$pgb_tps e_p99=$pgb_p99
    note_errors "pgbench extended $route c=$c" "$pgb_errors"
    pgbench_cpu extended "$c" "$bench_tmp/$route.sql" "${pgvars[@]}"
    e_pg=$pgb_cpu
    measured 1 bench_pgbench prepared "$c" "$bench_tmp/$route.sql" "${pgvars[@]}"
    p_tps=$pgb_tps p_p99=$pgb_p99
    note_errors "pgbench prepared $route c=$c" "$pgb_errors"
    pgbench_cpu prepared "$c" "$bench_tmp/$route.sql" "${pgvars[@]}"
    p_pg=$pgb_cpu
    eff=$(efficiency "$p_pg" "$s_cpu+$s_pg")
    mark=$c
    [ "$c" -ne "$pool_size" ] || mark="**$c (pool)**"
    if [ "$c" -eq 16 ]; then
      at16_prep[$route]=$p_tps at16_svc[$route]=$s_rps at16_eff[$route]=$eff
    fi
    row "$label" "$mark" "$s_rps" "$s_p99" "$e_tps" "$e_p99" "$p_tps" "$p_p99" \
      "$(ratio "$s_rps" "$e_tps")" "$(ratio "$s_rps" "$p_tps")" "$s_cpu" "$s_pg" "$e_pg" "$p_pg" "$eff"
    echo "  $route c=$c done" >&2
  done
done

# Memory: idle keep-alive connections, each after one answered request, held open by this shell.
fds=()
answered=0
for ((i = 0; i < idle; i++)); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port"
  fds+=("$fd")
  printf 'GET /api/v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n\r\n' "$auth" >&"$fd"
done
for fd in "${fds[@]}"; do
  line=""
  IFS= read -r -t 10 -u "$fd" line || true
  [[ $line == "HTTP/1.1 200"* ]] && answered=$((answered + 1))
done
sleep 1
rss=$(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$host_pid/status")
hwm=$(awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$host_pid/status")
for fd in "${fds[@]}"; do exec {fd}>&-; done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
run_us=$(( ($(date +%s%N) - run_start) / 1000 ))
machine1=$(machine_busy_us)
{ read -r self1; read -r pg1; } < <(bench_cpu_us $$ "$pg_pid")
others=$(awk -v m=$((machine1 - machine0)) -v o=$((self1 - self0 + pg1 - pg0)) -v t="$run_us" \
  'BEGIN { v = (m - o) / t; printf "%.2f", v < 0 ? 0 : v }')

echo
echo "$(date '+%F %H:%M'): ${secs} s per point, service pool $pool_size, $(nproc) cores, load average $load_before before," \
     "$load_after after; other processes kept $others of the $(nproc) cores busy on average; build $build"
echo
echo "| Route | Connections | Service req/s | Service p99 ms | pgbench extended tps (nginx req/s) | p99 ms | pgbench prepared tps | p99 ms | Service ÷ extended (÷ nginx) | Service ÷ prepared |" \
     "Service CPU µs/answer | PostgreSQL CPU µs/answer under the service | PostgreSQL CPU µs per pgbench extended tx (nginx µs/answer) | PostgreSQL CPU µs per pgbench prepared tx | CPU efficiency |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "Resident memory (VmRSS) with $idle idle keep-alive connections ($answered answered 200): $rss MB (at start $rss_start MB, peak VmHWM $hwm MB)"
echo
echo "pgbench runs the route's statements with the same parameters (its p99 from the per-transaction log); nginx answers the same body with an access log."
echo "CPU is user + system time from /proc: the service's; PostgreSQL's (the postmaster, its living and reaped children:"
echo "backends, background processes, autovacuum), per answer while wrk ran, and per pgbench transaction without opening"
echo "and closing its connections: $(printf '%s\n' "${connect_ms[@]}" | grep . | sort -g |
  awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "-" }') ms of PostgreSQL's CPU per connection (median), measured as"
echo "the same clients running one transaction each, and taken off; nginx's master and workers. Every database run starts"
echo "from freshly vacuumed tables."
echo "CPU efficiency = PostgreSQL CPU per pgbench -M prepared transaction ÷ (service + PostgreSQL CPU per answer);"
echo "for GET /health, nginx's CPU per answer ÷ the service's. 1.0: an answer costs no more than the bare statements."
echo
echo "Targets at 16 connections: every database route CPU efficiency ≥ 0.7 and ≥ 0.9× pgbench -M prepared;"
echo "GET /health CPU efficiency ≥ 0.8; ≤ 30 MB resident with $idle idle keep-alive connections."
echo
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a != "-" && a + 0 >= b) ? "met" : "missed" }'; }
for route in sessions stock reference scan; do
  e=${at16_eff[$route]} p=$(ratio "${at16_svc[$route]}" "${at16_prep[$route]}")
  echo "- ${labels[$route]}: CPU efficiency $e ($(verdict "$e" 0.7)), ${p}× prepared ($(verdict "$p" 0.9))"
done
echo "- \`GET /health\`: CPU efficiency $health_eff ($(verdict "$health_eff" 0.8))"
echo "- memory: $rss MB ($(awk -v m="$rss" 'BEGIN { print (m <= 30) ? "met" : "missed" }'))"
if [ ${#problems[@]} -gt 0 ]; then
  echo
  echo "Errors (the figures of these points are not comparable):"
  printf '%s\n' "${problems[@]}"
fi
