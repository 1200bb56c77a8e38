#!/usr/bin/env bash
# Every route next to its physical limit on this machine, in one run, as one markdown table:
# GET /health against nginx answering "return 200" with an access log, and /sessions,
# /stock?search=..., /reference and the scan POST against pgbench running the same statements
# at the same concurrency, -M extended and -M prepared. Then the service's resident memory with
# 64 idle keep-alive connections.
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
budget=$(( points * (secs + 8) + 120 ))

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

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
rows=()
problems=()
health_ratios=()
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

echo "compare: ${secs}s per point, pool $pool_size, build $build, load average $load_before" >&2

warm_up "http://127.0.0.1:$port/api/v1/health"
warm_up "http://127.0.0.1:$nginx_port/"
for c in "${http_conns[@]}"; do
  bench_wrk "$c" "http://127.0.0.1:$port/api/v1/health"
  s_rps=$wrk_rps s_p99=$wrk_p99
  note_errors "GET /health c=$c" "$wrk_errors"
  bench_wrk "$c" "http://127.0.0.1:$nginx_port/"
  note_errors "nginx c=$c" "$wrk_errors"
  row "\`GET /health\`" "$c" "$s_rps" "$s_p99" "nginx $wrk_rps" "$wrk_p99" "" "" "$(ratio "$s_rps" "$wrk_rps")" ""
  health_ratios+=("$(ratio "$s_rps" "$wrk_rps")")
  echo "  /health c=$c done" >&2
done

declare -A labels pool_ext pool_prep pool_svc best_svc best_c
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
    SCAN_RUN="$(date +%s%N)-c$c" bench_wrk "$c" "$url" "${args[@]}"
    s_rps=$wrk_rps s_p99=$wrk_p99
    note_errors "$route c=$c" "$wrk_errors"
    bench_pgbench extended "$c" "$bench_tmp/$route.sql" "${pgvars[@]}"
    e_tps=$pgb_tps e_p99=$pgb_p99
    note_errors "pgbench extended $route c=$c" "$pgb_errors"
    bench_pgbench prepared "$c" "$bench_tmp/$route.sql" "${pgvars[@]}"
    note_errors "pgbench prepared $route c=$c" "$pgb_errors"
    mark=$c
    if [ "$c" -eq "$pool_size" ]; then
      mark="**$c (pool)**"
      pool_ext[$route]=$e_tps pool_prep[$route]=$pgb_tps pool_svc[$route]=$s_rps
    fi
    if [ "$s_rps" -gt "${best_svc[$route]:-0}" ]; then best_svc[$route]=$s_rps best_c[$route]=$c; fi
    row "$label" "$mark" "$s_rps" "$s_p99" "$e_tps" "$e_p99" "$pgb_tps" "$pgb_p99" \
      "$(ratio "$s_rps" "$e_tps")" "$(ratio "$s_rps" "$pgb_tps")"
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

echo
echo "${secs} s per point, service pool $pool_size, $(nproc) cores, load average $load_before before, $load_after after; build $build"
echo
echo "| Route | Connections | Service req/s | Service p99 ms | pgbench extended tps (nginx req/s) | p99 ms | pgbench prepared tps | p99 ms | Service ÷ extended (÷ nginx) | Service ÷ prepared |"
echo "|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "Resident memory (VmRSS) with $idle idle keep-alive connections ($answered answered 200): $rss MB (at start $rss_start MB, peak VmHWM $hwm MB)"
echo
echo "Targets: each database route at the pool's concurrency (bold) ≥ 1.0× pgbench -M extended and ≥ 0.9× pgbench -M prepared;"
echo "GET /health ≥ 0.5× nginx; ≤ 30 MB resident with $idle idle keep-alive connections."
echo "pgbench runs the route's statements with the same parameters (its p99 from the per-transaction log); nginx answers the same body with an access log."
echo
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a != "-" && a + 0 >= b) ? "met" : "missed" }'; }
for route in sessions stock reference scan; do
  e=$(ratio "${pool_svc[$route]}" "${pool_ext[$route]}") p=$(ratio "${pool_svc[$route]}" "${pool_prep[$route]}")
  echo "- ${labels[$route]} at $pool_size connections: ${e}× extended ($(verdict "$e" 1.0)), ${p}× prepared ($(verdict "$p" 0.9));" \
       "its best, ${best_svc[$route]} req/s at ${best_c[$route]} connections:" \
       "$(ratio "${best_svc[$route]}" "${pool_ext[$route]}")× / $(ratio "${best_svc[$route]}" "${pool_prep[$route]}")× pgbench at $pool_size clients"
done
lowest=$(printf '%s\n' "${health_ratios[@]}" | sort -g | head -n 1)
echo "- \`GET /health\`: lowest ${lowest}× nginx ($(verdict "$lowest" 0.5))"
echo "- memory: $rss MB ($(awk -v m="$rss" 'BEGIN { print (m <= 30) ? "met" : "missed" }'))"
if [ ${#problems[@]} -gt 0 ]; then
  echo
  echo "Errors (the figures of these points are not comparable):"
  printf '%s\n' "${problems[@]}"
fi
