#!/usr/bin/env bash
# Other requests during a sign-in flood: the API host on a fresh copy of the demo database,
# wrk measuring an authenticated GET /api/v1/sessions at one connection, first alone, then
# while FLOOD connections send wrong passwords in a loop (lock-out switched off in this
# database only, so that every attempt costs its full password derivation).
#   bench/signin_flood.sh [BUILD_DIR] [SECONDS] [FLOOD]
# Builds with -DVARDOK_BENCH=ON into BUILD_DIR (default build-bench) if needed. Loopback only,
# every load bounded in time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
secs=${2:-10}
flood=${3:-40}
port=${VARDOK_BENCH_PORT:-18081}
pool=${VARDOK_BENCH_POOL:-4}
dbdir=$build/benchdb

[ -x "$build/vardok" ] || "$root/scripts/build" "$build" -DVARDOK_BENCH=ON -DVARDOK_TESTS=OFF
mkdir -p "$dbdir"
"$root/scripts/localdb" start "$dbdir" >/dev/null
trap '"$root/scripts/localdb" stop "$dbdir" >/dev/null 2>&1 || true' EXIT
"$root/scripts/localdb" fresh "$dbdir" bench_flood >/dev/null
# shellcheck disable=SC1091
. "$dbdir/env"
export PGDATABASE=bench_flood VARDOK_DB_NAME=bench_flood
psql -XAtq -c "INSERT INTO tbl_settingsbase (code, value) VALUES
  ('API_LOGIN_FAILS_PER_LOGIN', '0'), ('API_LOGIN_FAILS_PER_ADDRESS', '0')" >/dev/null

logdir=$build/bench-flood-log
rm -rf "$logdir"
timeout --signal=TERM $((secs * 4 + 60)) "$build/vardok" --bind 127.0.0.1 --port "$port" --pool "$pool" \
  --logdir "$logdir" >/dev/null 2>&1 &
host=$!
trap 'kill $host 2>/dev/null || true; wait $host 2>/dev/null || true; "$root/scripts/localdb" stop "$dbdir" >/dev/null 2>&1 || true' EXIT
for _ in $(seq 50); do
  curl -fsS "http://127.0.0.1:$port/api/v1/health" >/dev/null 2>&1 && break
  sleep 0.2
done
token=$(curl -fsS -X POST "http://127.0.0.1:$port/api/v1/login" \
  -d '{"login":"petrov","password":"kladovka2024"}' | sed -E 's/.*"token":"([0-9a-f]+)".*/\1/')

lua=$(mktemp --suffix=.lua)
cat >"$lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"login":"petrov","password":"wrong-password"}'
wrk.headers["Content-Type"] = "application/json"
LUA

sessions() {  # label
  local out
  out=$(wrk -t 1 -c 1 -d "${secs}s" --latency -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/v1/sessions")
  printf '%-34s %10s req/s  p50 %-9s p99 %-9s max %s\n' "$1" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")" \
    "$(awk '$1 == "Latency" {print $4}' <<<"$out")"
}

echo "GET /api/v1/sessions, c=1, ${secs}s per run, service pool $pool, $(nproc) cores"
sessions "alone"
wrk -t 2 -c "$flood" -d "$((secs + 2))s" -s "$lua" "http://127.0.0.1:$port/api/v1/login" >"$lua.out" 2>&1 &
flooder=$!
sleep 1
sessions "during $flood wrong-password clients"
wait $flooder || true
printf '%-34s %10s sign-ins/s\n' "the flood itself" "$(awk '/Requests\/sec/ {print $2}' "$lua.out")"
rm -f "$lua" "$lua.out"
