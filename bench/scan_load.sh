#!/usr/bin/env bash
# Scans per second into one goods receipt: the API host on a fresh copy of the demo
# database, wrk posting known barcodes to POST /api/v1/incoming/3/scan at 1 and 16
# connections, each request with its own Idempotency-Key as the phone sends them, and
# pgbench running the same statements at the same concurrency for comparison.
#   bench/scan_load.sh [BUILD_DIR] [SECONDS_PER_RUN]
# Builds with -DVARDOK_BENCH=ON into BUILD_DIR (default build-bench) if needed.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bench_init "${1:-$root/build-bench}"
secs=${2:-10}
doc=3
bench_db bench_scan
bench_service "${VARDOK_BENCH_PORT:-18081}" "${VARDOK_BENCH_POOL:-4}" "$build/bench-scan-log" $((secs * 6 + 60))
bench_signin
# what the service stores under a finished key: one real answer of a scan
sample=$(curl -fsS --max-time 10 -X POST "http://127.0.0.1:$port/api/v1/incoming/$doc/scan" \
  -H "Authorization: Bearer $token" -d "{\"bar\":\"${bench_barcodes[1]}\"}")
bench_statements "$bench_tmp"
bench_scan_lua "$bench_tmp/scan.lua" "$doc"

echo "wrk ${secs}s per run, service pool $pool, logging to $logdir"
for c in 1 16; do
  SCAN_RUN="$(date +%s%N)-c$c" bench_wrk "$c" "http://127.0.0.1:$port" -s "$bench_tmp/scan.lua"
  printf '%-28s c=%-3s %10s req/s  p99 %-9s %s\n' "POST /incoming/$doc/scan" "$c" "$wrk_rps" "${wrk_p99}ms" "$wrk_errors"
  # pgbench at the same concurrency, and at the pool size when that is smaller: the service
  # never runs more statements at once than its pool holds
  for clients in "$c" $(( c < pool ? c : pool )); do
    bench_pgbench extended "$clients" "$bench_tmp/scan.sql" -D addr=127.0.0.1 -D hours=336 -D token="$digest" \
      -D idperson="$idperson" -D doc="$doc" -D method=POST -D path="/api/v1/incoming/$doc/scan" \
      -D status=200 -D response="$sample"
    printf '%-28s c=%-3s %10s tx/s   service/pgbench = %s\n' "pgbench (same statements)" "$clients" "$pgb_tps" \
      "$(awk -v a="$wrk_rps" -v b="$pgb_tps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
    [ "$clients" -ne "$c" ] || [ "$c" -gt "$pool" ] || break
  done
done
echo "answers by status: $(grep -h 'ЗАПРОС' "$logdir"/*.log | grep -o -- '-> [0-9]*' | sort | uniq -c | tr -s ' \n' ' ')"
echo "lines in the document: $(bench_psql -c "SELECT count(*) FROM tbl_incoming WHERE idincomingmain = $doc AND deldate IS NULL")"
