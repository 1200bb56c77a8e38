#!/usr/bin/env bash
# Warehouse reads under HTTP load on loopback: the service on a fresh copy of the demo
# database, wrk on GET /api/v1/sessions, /api/v1/stock?search=... and /api/v1/reference at 1
# and 16 connections, each next to pgbench running the same statements (the token check's
# two and the endpoint's) at the same concurrency and at the pool size.
#   bench/warehouse_load.sh [BUILD_DIR] [SECONDS_PER_RUN]
# Builds with -DVARDOK_BENCH=ON into BUILD_DIR (default build-bench) if needed.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bench_init "${1:-$root/build-bench}"
secs=${2:-10}
search=${VARDOK_BENCH_SEARCH:-bosch}
bench_db bench_warehouse
bench_service "${VARDOK_BENCH_PORT:-18081}" "${VARDOK_BENCH_POOL:-4}" "$build/bench-log-warehouse" $((secs * 12 + 60))
bench_signin
bench_statements "$bench_tmp"

run_pgbench() {  # clients, script, service rate
  bench_pgbench extended "$1" "$2" -D addr=127.0.0.1 -D hours=336 -D token="$digest" -D idperson="$idperson" \
    -D idstock=0 -D search="$search" -D like="%$search%" -D limit=100
  printf '%-34s c=%-3s %10s tx/s   service/pgbench = %s\n' "  pgbench, same statements" "$1" "$pgb_tps" \
    "$(awk -v a="$3" -v b="$pgb_tps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
}

echo "wrk ${secs}s per run, service pool $pool, logging to $logdir, search '$search'"
for target in "/api/v1/sessions:sessions" "/api/v1/stock?search=$search:stock" "/api/v1/reference:reference"; do
  path=${target%:*}
  file=$bench_tmp/${target##*:}.sql
  for c in 1 16; do
    bench_wrk "$c" "http://127.0.0.1:$port$path" -H "Authorization: Bearer $token"
    printf '%-34s c=%-3s %10s req/s  p99 %-9s %s\n' "$path" "$c" "$wrk_rps" "${wrk_p99}ms" "$wrk_errors"
    service=$wrk_rps
    run_pgbench "$c" "$file" "$service"
    [ "$c" -le "$pool" ] || run_pgbench "$pool" "$file" "$service"
  done
done
