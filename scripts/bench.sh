#!/usr/bin/env bash
# The benchmark table: builds Release into build-release/, installs nginx-light
# and wrk when missing, and prints one table with, side by side,
#  - GET /api/status of the console entry against nginx serving a file of the
#    same bytes (keep-alive off), a new connection per request (wrk with
#    "Connection: close"), 1 and 16 concurrent clients: requests/s, p50, p99
#    and the server's CPU time per request; the ratio is ours against nginx's
#    (for CPU nginx's over ours), above 1 means better than nginx;
#  - the console entry's exec-to-accepting time and its resident memory;
#  - the OBS feed latency (1/8/32 readers), the output check and the capture loop.
# It prints figures and never fails on one. Figures from a busy machine are
# noisy; the ratios measured side by side in one run are what count.
#   scripts/bench.sh                  everything (about three minutes after the build)
#   BENCH_SECONDS=10 scripts/bench.sh longer wrk runs (default 4 s each)
#   BENCH_ROUNDS=5 scripts/bench.sh    more alternating rounds (default 3; best run kept)
#   BENCH_BUILD_DIR=dir BENCH_NO_BUILD=1  figures of an existing build
#   BENCH_BASELINE_BUILD=dir           also the capture loop of another build
#                                      (an older revision) beside this one's
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds="${BENCH_SECONDS:-4}"
build="${BENCH_BUILD_DIR:-build-release}"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for pkg in nginx-light wrk; do
  if ! installed "$pkg"; then
    as_root apt-get update -qq >&2
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx-light wrk >&2
    break
  fi
done

if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then
  echo "Building Release into $build/ ..." >&2
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2 || exit 1
  targets=(quilmar_server bench_startup bench_broadcast)
  for optional in bench_output_guard bench_capture_loop bench_echo_detector; do
    cmake --build "$build" --target help 2>/dev/null | grep -q "^$optional:" && targets+=("$optional")
  done
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >&2 || exit 1
fi
server="$root/$build/src/quilmar/server/quilmar_server"

work=$(mktemp -d /tmp/orvessa-bench.XXXXXX)
chmod 755 "$work"
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -INT "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- the console entry under load, beside nginx
token="benchBENCHbenchBENCHbenchBENCHbenchBENCH123"
LOCAL_TRANSLATOR_NO_OPEN=1 LOCAL_TRANSLATOR_SESSION_TOKEN="$token" LOCAL_TRANSLATOR_PORT=0 \
  "$server" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 200); do
  grep -q '^http://' "$work/server.out" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's#^http://127\.0\.0\.1:\([0-9]*\)/.*#\1#p' "$work/server.out")
status_url="http://127.0.0.1:$port/api/status"
mkdir -p "$work/www/api"
curl -s -H "X-Local-Token: $token" -o "$work/www/api/status" "$status_url"
chmod -R a+rX "$work/www"
body_bytes=$(stat -c %s "$work/www/api/status" 2>/dev/null || echo 0)

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    default_type application/json;
  }
}
EOF
mkdir -p "$work/tmp"
nginx -e "$work/nginx.err" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/api/status" && break
  sleep 0.05
done

# CPU time (clock ticks) of the processes given and their children.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@" $(pgrep -P "$1" 2>/dev/null); do
    read -r -a fields <"/proc/$pid/stat" 2>/dev/null || continue
    total=$((total + fields[13] + fields[14]))
  done
  echo "$total"
}
tick_us=$((1000000 / $(getconf CLK_TCK)))

# One wrk run: "requests/s p50_us p99_us errors cpu_us_per_request".
run_wrk() {
  local threads=$1 clients=$2 url=$3 pid=$4 before after
  before=$(cpu_ticks "$pid")
  wrk -t"$threads" -c"$clients" -d"${seconds}s" --latency -H "Connection: close" -H "X-Local-Token: $token" "$url" \
    >"$work/wrk.out" 2>&1
  after=$(cpu_ticks "$pid")
  awk -v ticks=$((after - before)) -v tick_us="$tick_us" '
    function us(v) { if (v ~ /us$/) return v+0; if (v ~ /ms$/) return (v+0)*1000; if (v ~ /s$/) return (v+0)*1e6; return v }
    /requests in/ { requests = $1 }
    /Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = us($2) }
    /^ +99%/ { p99 = us($2) }
    /Non-2xx/ { errors += $NF }
    /Socket errors/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    END {
      cpu = (requests > 0) ? sprintf("%.0f", ticks * tick_us / requests) : "-"
      printf "%s %s %s %d %s\n", (rps == "") ? 0 : rps, (p50 == "") ? "-" : p50, (p99 == "") ? "-" : p99, errors, cpu
    }' "$work/wrk.out"
}

# The rounds alternate between the two servers; each figure is the best
# (highest requests/s) run of its configuration, which filters out the
# moments when other work on the machine took the cores.
rounds="${BENCH_ROUNDS:-3}"
declare -A best
keep_best() {
  local key=$1 line=$2
  if [ -z "${best[$key]:-}" ] || awk -v a="${line%% *}" -v b="${best[$key]%% *}" 'BEGIN { exit !(a+0 > b+0) }'; then
    best[$key]=$line
  fi
}
echo "wrk: /api/status and nginx, $rounds rounds of ${seconds} s runs ..." >&2
for _ in $(seq "$rounds"); do
  keep_best q1 "$(run_wrk 1 1 "$status_url" "$server_pid")"
  keep_best n1 "$(run_wrk 1 1 "http://127.0.0.1:$nginx_port/api/status" "$nginx_pid")"
  keep_best q16 "$(run_wrk 2 16 "$status_url" "$server_pid")"
  keep_best n16 "$(run_wrk 2 16 "http://127.0.0.1:$nginx_port/api/status" "$nginx_pid")"
done
read -r q1 q1p50 q1p99 q1err q1cpu <<<"${best[q1]}"
read -r n1 n1p50 n1p99 n1err n1cpu <<<"${best[n1]}"
read -r q16 q16p50 q16p99 q16err q16cpu <<<"${best[q16]}"
read -r n16 n16p50 n16p99 n16err n16cpu <<<"${best[n16]}"
loaded_rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status" 2>/dev/null)
loaded_threads=$(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status" 2>/dev/null)
sleep 1
kill -INT "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; server_pid=""
kill -QUIT "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; nginx_pid=""

# --- start-up and idle memory
echo "start-up: 20 runs ..." >&2
startup=$("$build/bench/bench_startup" "$server" 20 2>&1)
field() { sed -n "s/^$1=//p" <<<"$2" | head -n 1; }

# --- the existing benchmarks
echo "feed, output check, capture loop ..." >&2
feed=$("$build/bench/bench_broadcast" 2>&1)
guard=""
[ -x "$build/bench/bench_output_guard" ] && guard=$("$build/bench/bench_output_guard" 2>&1)
capture=""
[ -x "$build/bench/bench_capture_loop" ] && capture=$("$build/bench/bench_capture_loop" 15 2>&1)
echo_guard=""
[ -x "$build/bench/bench_echo_detector" ] && echo_guard=$("$build/bench/bench_echo_detector" 120 2>&1)
baseline=""
baseline_bin="${BENCH_BASELINE_BUILD:-}/bench/bench_capture_loop"
[ -n "${BENCH_BASELINE_BUILD:-}" ] && [ -x "$baseline_bin" ] && baseline=$("$baseline_bin" 15 2>&1)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a+0 > 0 && b+0 > 0) printf "%.2fx", a/b; else print "-" }'; }
feed_row() {
  awk -v n="$1" '$1 == n && $2 == "readers" { printf "median %s us, p99 %s us", $5, $8 }' <<<"$feed"
}

revision="source not under git"
[ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$root" ] && revision="git $(git rev-parse --short HEAD)"
row() { printf "%-44s %16s %16s %8s\n" "$@"; }
echo
echo "Benchmark table ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $revision)"
row "measure" "quilmar_server" "nginx" "ratio"
row "--------------------------------------------" "----------------" "----------------" "--------"
row "GET /api/status ($body_bytes B), 1 client, req/s" "$q1" "$n1" "$(ratio "$q1" "$n1")"
row "  latency p50 / p99 (us)" "$q1p50 / $q1p99" "$n1p50 / $n1p99" ""
row "  CPU per request (us, server side)" "$q1cpu" "$n1cpu" "$(ratio "$n1cpu" "$q1cpu")"
row "GET /api/status, 16 clients, req/s" "$q16" "$n16" "$(ratio "$q16" "$n16")"
row "  latency p50 / p99 (us)" "$q16p50 / $q16p99" "$n16p50 / $n16p99" ""
row "  CPU per request (us, server side)" "$q16cpu" "$n16cpu" "$(ratio "$n16cpu" "$q16cpu")"
row "  failed requests (best runs)" "$((q1err + q16err))" "$((n1err + n16err))" ""
row "exec to accepting, median (min-max) ms" "$(field start_median_ms "$startup") ($(field start_min_ms "$startup")-$(field start_max_ms "$startup"))" "" ""
row "idle RSS, 1 s after start (kB)" "$(field idle_rss_kb "$startup")" "" ""
row "  threads when idle" "$(field threads "$startup")" "" ""
row "RSS after the load above (kB), threads" "${loaded_rss:--}, ${loaded_threads:--}" "" ""
for n in 1 8 32; do
  printf "%-44s %s\n" "OBS feed latency, $n reader(s)" "$(feed_row "$n")"
done
printf "%-44s %s\n" "output check (PulseAudio)" \
  "$(awk '/median/ {m=$2} /p99/ {p=$2} END { if (m != "") printf "median %s us, p99 %s us", m, p; else print "-" }' <<<"$guard")"
printf "%-44s %s\n" "capture loop, per 100 ms block" \
  "$(sed -n 's/^  per block ([^)]*): //p' <<<"$capture" | head -n 1)"
printf "%-44s %s\n" "  of which the output check" \
  "$(sed -n 's/^  of which the output check ([^)]*): //p' <<<"$capture" | head -n 1)"
printf "%-44s %s\n" "  process CPU while translating" \
  "$(sed -n 's/^  process CPU while translating: //p' <<<"$capture" | head -n 1)"
if [ -n "$baseline" ]; then
  printf "%-44s %s\n" "capture loop of $BENCH_BASELINE_BUILD, per block" \
    "$(sed -n 's/^  per block ([^)]*): //p' <<<"$baseline" | head -n 1)"
  printf "%-44s %s\n" "  process CPU while translating" \
    "$(sed -n 's/^  process CPU while translating: //p' <<<"$baseline" | head -n 1)"
fi
printf "%-44s %s\n" "  of which the echo detector, per block" \
  "$(sed -n 's/^  per block (100 ms): //p' <<<"$echo_guard" | head -n 1)"
printf "%-44s %s\n" "  echo detector, share of one core" \
  "$(sed -n 's/^  share of one core: //p' <<<"$echo_guard" | head -n 1)"
[ -n "$(field start_median_ms "$startup")" ] || echo "(start-up: $startup)"
exit 0
