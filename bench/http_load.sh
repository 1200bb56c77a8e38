#!/usr/bin/env bash
# HTTP load on loopback: the API host on a fresh copy of the demo database, wrk on
# GET /api/v1/health and an authenticated GET /api/v1/sessions at 1, 16 and 64
# connections, and pgbench running the same statements as /sessions for comparison.
#   bench/http_load.sh [BUILD_DIR] [SECONDS_PER_RUN]
# Builds with -DVARDOK_BENCH=ON into BUILD_DIR (default build-bench) if needed.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bench_init "${1:-$root/build-bench}"
secs=${2:-10}
bench_db bench_http
bench_service "${VARDOK_BENCH_PORT:-18080}" "${VARDOK_BENCH_POOL:-4}" "$build/bench-log" $((secs * 8 + 60))
bench_signin
bench_statements "$bench_tmp"

run_wrk() {  # connections, path, [wrk args]
  local c=$1 path=$2
  shift 2
  bench_wrk "$c" "http://127.0.0.1:$port$path" "$@"
  printf '%-28s c=%-3s %10s req/s  p99 %-9s %s\n' "$path" "$c" "$wrk_rps" "${wrk_p99}ms" "$wrk_errors"
}

echo "wrk ${secs}s per run, service pool $pool, logging to $logdir"
for c in 1 16 64; do run_wrk "$c" /api/v1/health; done
for c in 1 16 64; do
  run_wrk "$c" /api/v1/sessions -H "Authorization: Bearer $token"
  service=$wrk_rps
  # pgbench at the same concurrency, and at the pool size: the service never runs more
  # statements at once than its pool holds.
  for clients in "$c" $(( c < pool ? c : pool )); do
    bench_pgbench extended "$clients" "$bench_tmp/sessions.sql" \
      -D addr=127.0.0.1 -D hours=336 -D token="$digest" -D idperson="$idperson"
    printf '%-28s c=%-3s %10s tx/s   service/pgbench = %s\n' "pgbench (same statements)" "$clients" "$pgb_tps" \
      "$(awk -v a="$service" -v b="$pgb_tps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
    [ "$clients" -ne "$c" ] || [ "$c" -gt "$pool" ] || break
  done
done
