#!/usr/bin/env bash
# Other requests during a sign-in flood: the API host on a fresh copy of the demo database,
# wrk measuring an authenticated GET /api/v1/sessions at one connection, first alone, then
# while FLOOD connections send wrong passwords in a loop (lock-out switched off in this
# database only, so that every attempt costs its full password derivation).
#   bench/signin_flood.sh [BUILD_DIR] [SECONDS] [FLOOD]
# Builds with -DVARDOK_BENCH=ON into BUILD_DIR (default build-bench) if needed. Loopback only,
# every load bounded in time.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bench_init "${1:-$root/build-bench}"
secs=${2:-10}
flood=${3:-40}
bench_db bench_flood
bench_psql -c "INSERT INTO tbl_settingsbase (code, value) VALUES
  ('API_LOGIN_FAILS_PER_LOGIN', '0'), ('API_LOGIN_FAILS_PER_ADDRESS', '0')" >/dev/null
bench_service "${VARDOK_BENCH_PORT:-18081}" "${VARDOK_BENCH_POOL:-4}" "$build/bench-flood-log" $((secs * 4 + 60))
bench_signin

lua=$bench_tmp/flood.lua
cat >"$lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"login":"petrov","password":"wrong-password"}'
wrk.headers["Content-Type"] = "application/json"
LUA

sessions() {  # label
  local out
  out=$(timeout $((secs + 30)) wrk -t 1 -c 1 -d "${secs}s" --latency -H "Authorization: Bearer $token" \
        "http://127.0.0.1:$port/api/v1/sessions")
  printf '%-34s %10s req/s  p50 %-9s p99 %-9s max %s\n' "$1" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")" \
    "$(awk '$1 == "Latency" {print $4}' <<<"$out")"
}

echo "GET /api/v1/sessions, c=1, ${secs}s per run, service pool $pool, $(nproc) cores"
sessions "alone"
timeout $((secs + 32)) wrk -t 2 -c "$flood" -d "$((secs + 2))s" -s "$lua" "http://127.0.0.1:$port/api/v1/login" \
  >"$lua.out" 2>&1 &
flooder=$!
bench_at_exit 'kill $flooder'
sleep 1
sessions "during $flood wrong-password clients"
wait $flooder || true
printf '%-34s %10s sign-ins/s\n' "the flood itself" "$(awk '/Requests\/sec/ {print $2}' "$lua.out")"
