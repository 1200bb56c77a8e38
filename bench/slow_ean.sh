#!/usr/bin/env bash
# Other phones while the EAN service is slow: the API host (pool 4) on a fresh copy of the demo
# database, its EAN_API_BASE_URL pointing at a fake EAN service on loopback that answers every
# look-up after DELAY seconds. wrk on an authenticated GET /api/v1/sessions, then on keyed scans
# into receipt 3, each for SECONDS calm and again while LOOKUPS clients each keep one look-up of
# an unknown barcode in flight (GET /api/v1/products/by-bar?bar=...&lookup=true, sent again when
# answered). One table: both rates, their ratio, both p99s, the look-ups in flight.
#   bench/slow_ean.sh [BUILD_DIR] [SECONDS] [LOOKUPS] [DELAY]
# Defaults: build-bench, 10 s, 40 look-ups, 5 s. Builds with -DVARDOK_BENCH=ON into BUILD_DIR if
# needed; VARDOK_BENCH_PORT, VARDOK_BENCH_POOL and VARDOK_BENCH_CONNS (the other phones'
# connections, default 4) change the rest. Loopback only, every load bounded in time.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bench_init "${1:-$root/build-bench}"
secs=${2:-10}
lookups=${3:-40}
delay=${4:-5}
conns=${VARDOK_BENCH_CONNS:-4}
doc=3
[[ $secs =~ ^[0-9]+$ ]] && [ "$secs" -ge 1 ] && [ "$secs" -le 600 ] || { echo "seconds per run: 1..600" >&2; exit 2; }
[[ $lookups =~ ^[0-9]+$ ]] && [ "$lookups" -ge 1 ] && [ "$lookups" -le 200 ] || { echo "look-ups: 1..200" >&2; exit 2; }
[[ $delay =~ ^[0-9]+$ ]] && [ "$delay" -ge 1 ] && [ "$delay" -le 60 ] || { echo "delay: 1..60 s" >&2; exit 2; }
[[ $conns =~ ^[0-9]+$ ]] && [ "$conns" -ge 1 ] && [ "$conns" -le 64 ] || { echo "connections: 1..64" >&2; exit 2; }

# The look-ups start this long before the measured run, so it sees them waiting from its start.
ramp=2
# A look-up left behind by its client still runs, and at worst the look-ups run one after another.
drain=$((lookups * delay + 30))
budget=$((4 * secs + 2 * (ramp + secs + 2 + drain) + 180))
vacuum_tables=(tbl_api_session tbl_person tbl_api_request tbl_incomingmain tbl_incoming)
# the service asks the fake directly, never through a proxy from the environment
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
bench_db bench_slow_ean

# The fake EAN service: every /api/lookup/<digits> answered 200 with one match after the delay,
# anything else 404 at once; GET /inflight tells how many look-ups it holds. Each look-up is
# logged as "start end" (epoch seconds) when it ends, answered or left by its client.
fake=$bench_tmp/fake_ean.py
cat >"$fake" <<'PY'
import http.server, json, os, re, sys, threading, time

delay, log_path, port_path = float(sys.argv[1]), sys.argv[2], sys.argv[3]
lock = threading.Lock()
inflight = 0

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        global inflight
        if self.path == "/inflight":
            with lock:
                now = inflight
            return self.answer(200, str(now))
        found = re.fullmatch(r"/api/lookup/([0-9]{6,20})", self.path)
        if not found:
            return self.answer(404, "")
        start = time.time()
        with lock:
            inflight += 1
        try:
            time.sleep(delay)
            bar = found.group(1)
            self.answer(200, json.dumps({"status": "ok", "ean": bar, "source": "bench", "matches": [
                {"title": "Фильтр " + bar, "brand": "MANN", "articleNumber": "CU " + bar[-4:]}]}))
        except OSError:
            pass  # the client gave up
        finally:
            with lock:
                inflight -= 1
                with open(log_path, "a") as log:
                    log.write("%.6f %.6f\n" % (start, time.time()))

class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 256  # all the look-ups may connect at once
    daemon_threads = True

server = Server(("127.0.0.1", 0), Handler)
with open(port_path + ".new", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_path + ".new", port_path)
server.serve_forever()
PY
ean_log=$bench_tmp/ean_lookups.txt
: >"$ean_log"
timeout --signal=TERM "$budget" python3 "$fake" "$delay" "$ean_log" "$bench_tmp/ean_port" \
  >"$bench_tmp/fake_ean.out" 2>&1 &
ean_job=$!
bench_at_exit 'kill $ean_job; wait $ean_job'
for _ in $(seq 50); do
  [ -s "$bench_tmp/ean_port" ] && break
  kill -0 $ean_job 2>/dev/null || { cat "$bench_tmp/fake_ean.out" >&2; echo "the fake EAN service did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$bench_tmp/ean_port" ] || { echo "the fake EAN service did not start" >&2; exit 1; }
ean_url=http://127.0.0.1:$(cat "$bench_tmp/ean_port")
set_rows=$(bench_psql -v url="$ean_url" <<'SQL'
WITH u AS (UPDATE tbl_settingsbase SET value = :'url' WHERE code = 'EAN_API_BASE_URL' AND deldate IS NULL RETURNING 1)
SELECT count(*) FROM u;
SQL
)
[ "$set_rows" = 1 ] || { echo "EAN_API_BASE_URL: $set_rows rows set, 1 expected" >&2; exit 1; }

bench_service "${VARDOK_BENCH_PORT:-18082}" "${VARDOK_BENCH_POOL:-4}" "$build/bench-slow-ean-log" "$budget"
bench_signin
auth="Authorization: Bearer $token"
bench_scan_lua "$bench_tmp/scan.lua" "$doc"

# Look-up clients: a barcode nobody has (29, the run, the thread, a counter), new every request;
# answers that carry the fake's match are counted.
lookup_lua=$bench_tmp/lookup.lua
cat >"$lookup_lua" <<LUA
local counter, threads, list = 0, 0, {}
function setup(thread)
  threads = threads + 1
  thread:set("prefix", string.format("29%02d%d", tonumber(os.getenv("LOOKUP_RUN")) % 100, threads))
  table.insert(list, thread)
end
function init(args)
  found = 0
end
function request()
  counter = counter + 1
  return wrk.format("GET", string.format("/api/v1/products/by-bar?bar=%s%08d&lookup=true", prefix, counter),
                    { ["Authorization"] = "Bearer $token" })
end
function response(status, headers, body)
  if status == 200 and string.find(body, '"result":"ean"', 1, true) then found = found + 1 end
end
function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(list) do n = n + t:get("found") end
  io.write(string.format("ean answers: %d\n", n))
end
LUA

problems=()
note_errors() {  # label text
  [ -z "$2" ] || problems+=("- $1: $2")
}
ean_inflight() { curl -fsS --max-time 2 "$ean_url/inflight" 2>/dev/null || echo "?"; }
# Until the fake has held no look-up for a second: the next calm run must be calm.
ean_idle() {
  local _ quiet=0
  for _ in $(seq $((drain * 4))); do
    if [ "$(ean_inflight)" = 0 ]; then
      quiet=$((quiet + 1))
      [ $quiet -lt 4 ] || return 0
    else
      quiet=0
    fi
    sleep 0.25
  done
  problems+=("- look-ups still at the fake EAN service after ${drain} s: $(ean_inflight)")
}
# Look-ups held by the fake, on average over [FROM, TO] (epoch seconds).
ean_average() {  # FROM TO
  awk -v a="$1" -v b="$2" '{ s = $1 > a ? $1 : a; e = $2 < b ? $2 : b; if (e > s) t += e - s }
    END { printf "%.1f", t / (b - a) }' "$ean_log"
}
machine_busy_us() {
  awk -v hz="$(getconf CLK_TCK)" '$1 == "cpu" { printf "%.0f", ($2 + $3 + $4 + $7 + $8 + $9) * 1000000 / hz; exit }' /proc/stat
}
# One measured run of wrk, from freshly vacuumed tables; others: how many of the cores processes
# other than ours (this script with the service, wrk, the fake) and PostgreSQL kept busy.
measured() {  # URL [WRK ARGS...]: run_rps, run_p99, run_errors, run_load, run_others, run_from, run_to
  local m0 m1 self0 self1 pg0 pg1 t0
  bench_vacuum "${vacuum_tables[@]}"
  note_errors "VACUUM" "$vacuum_errors"
  run_load=$(cut -d' ' -f1 /proc/loadavg)
  m0=$(machine_busy_us)
  { read -r self0; read -r pg0; } < <(bench_cpu_us $$ "$pg_pid")
  t0=$(date +%s%N)
  run_from=$(date +%s.%N)
  bench_wrk "$conns" "$@" --timeout 60s
  run_to=$(awk -v f="$run_from" -v s="$secs" 'BEGIN { printf "%.6f", f + s }')
  { read -r self1; read -r pg1; } < <(bench_cpu_us $$ "$pg_pid")
  m1=$(machine_busy_us)
  run_others=$(awk -v m=$((m1 - m0)) -v o=$((self1 - self0 + pg1 - pg0)) -v t=$(( ($(date +%s%N) - t0) / 1000 )) \
    'BEGIN { v = (m - o) / t; printf "%.2f", v < 0 ? 0 : v }')
  run_rps=$wrk_rps run_p99=$wrk_p99 run_errors=$wrk_errors
  # wrk prints a latency table of zeros when nothing was answered
  [ "$wrk_count" != 0 ] || run_p99="none answered in ${secs} s"
}

rows=()
verdicts=()
lookup_run=0
for route in sessions scan; do
  case $route in
    sessions) label='`GET /sessions`'; url="http://127.0.0.1:$port/api/v1/sessions"; args=(-H "$auth") ;;
    scan)     label="\`POST /incoming/$doc/scan\` (keyed)"; url="http://127.0.0.1:$port"; args=(-s "$bench_tmp/scan.lua") ;;
  esac
  # one short unreported run, so the calm run does not pay for cold caches
  keep=$secs
  secs=1
  SCAN_RUN="warm-$(date +%s%N)" bench_wrk "$conns" "$url" "${args[@]}"
  secs=$keep

  SCAN_RUN="calm-$(date +%s%N)" measured "$url" "${args[@]}"
  calm_rps=$run_rps calm_p99=$run_p99 calm_load=$run_load calm_others=$run_others
  note_errors "$route calm" "$run_errors"
  echo "  $route calm: $calm_rps req/s" >&2

  lookup_run=$((lookup_run + 1))
  LOOKUP_RUN=$lookup_run timeout $((ramp + secs + 2 + 90)) wrk -t "$(bench_threads "$lookups")" -c "$lookups" \
    -d "$((ramp + secs + 2))s" --timeout 60s --latency -s "$lookup_lua" "http://127.0.0.1:$port" \
    >"$bench_tmp/lookups.out" 2>&1 &
  lookup_job=$!
  bench_at_exit "kill $lookup_job"
  sleep "$ramp"
  ean_at_start=$(ean_inflight)
  SCAN_RUN="slow-$(date +%s%N)" measured "$url" "${args[@]}"
  slow_rps=$run_rps slow_p99=$run_p99 slow_load=$run_load slow_others=$run_others
  note_errors "$route with slow look-ups" "$run_errors"
  wait $lookup_job || note_errors "look-up clients ($route)" "wrk exit $?"
  ean_idle
  lout=$(cat "$bench_tmp/lookups.out")
  answered=$(awk '$2 == "requests" && $3 == "in" {print $1}' <<<"$lout")
  answered_ean=$(awk '/^ean answers:/ {print $3}' <<<"$lout")
  lookup_avg=$(bench_ms "$(awk '$1 == "Latency" {print $2; exit}' <<<"$lout")")
  lookup_max=$(bench_ms "$(awk '$1 == "Latency" {print $4; exit}' <<<"$lout")")
  note_errors "look-up clients ($route)" "$(grep -E "Non-2xx|Socket errors" <<<"$lout" | tr -s ' \n' ' ' || true)"
  in_flight=$(ean_average "$run_from" "$run_to")
  ratio=$(awk -v a="$slow_rps" -v b="$calm_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  rows+=("| $label | $conns | $calm_rps | $calm_p99 | $slow_rps | $slow_p99 | **$ratio** | $in_flight ($ean_at_start at start) |\
 ${answered:-0} (${answered_ean:-0} with the match), avg $lookup_avg ms, max $lookup_max ms |\
 $calm_load / $slow_load | $calm_others / $slow_others |")
  verdicts+=("- $label: $ratio of the calm rate ($(awk -v r="$ratio" 'BEGIN { print (r != "-" && r + 0 >= 0.8) ? "met" : "missed" }'))")
  echo "  $route with $lookups slow look-ups: $slow_rps req/s" >&2
done

echo
echo "$(date '+%F %H:%M'): ${secs} s per run, $lookups look-ups waiting ${delay} s each, service pool $pool," \
     "$(nproc) cores, load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after; build $build"
echo
echo "| Other phones' requests | Connections | Calm req/s | Calm p99 ms | req/s with slow look-ups | p99 ms | Ratio |" \
     "Look-ups at the EAN service (average over the run) | Look-ups answered (the clients' whole time), their latency | Load average (1 min) calm / slow |" \
     "Other processes' cores busy calm / slow |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "The look-up clients (wrk, $lookups connections) start ${ramp} s before the measured run and stop 2 s after it;"
echo "each sends a new unknown barcode as soon as its previous look-up is answered. The fake EAN service answers"
echo "every look-up after ${delay} s; its count is averaged over the measured run. Every run starts from freshly"
echo "vacuumed tables; the slow run's look-ups are gone from the fake before the next calm run."
echo
echo "Target: other phones' answers per second stay within 80 % of a calm run while $lookups look-ups wait ${delay} s each."
printf '%s\n' "${verdicts[@]}"
if [ ${#problems[@]} -gt 0 ]; then
  echo
  echo "Errors (the figures of these runs are not comparable):"
  printf '%s\n' "${problems[@]}"
fi
