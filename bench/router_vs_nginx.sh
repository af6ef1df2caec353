#!/usr/bin/env bash
# Benchmarks the router against nginx set up as the equivalent reverse proxy
# (HTTP/1.1 to a keep-alive upstream pool, the same forwarded headers, the
# same certificate, as many worker processes as the router has I/O threads),
# both in front of the same backend (Debian's nginx serving static files and
# accepting PUT uploads), on loopback. The backend is started the way the
# agent starts a web server (by router_bench_server, through serverctl), and
# the router checks that its port is held by that server, as the agent's
# does: the real path of a request to a site. Points, with wrk: GETs of a
# 1 KiB file at 1, 16 and 256 connections over HTTP and HTTPS, a new plain
# connection per request and new TLS connections per second
# ("Connection: close", 64 connections); the first request after the web
# server's start against the next ones (curl); with openssl s_time, resumed TLS
# connections per second (each client resuming its last session's ticket);
# with curl, one transfer per connection,
# one after another: a 10 MB download and a 50 MB upload over HTTP and HTTPS.
# Prints Markdown tables of requests/s (MiB/s), p50/p99 and their ratios,
# then the peak memory of both proxies. Last, a flood of unfinished request
# heads against the router alone (ZENTROVA_BENCH_FLOOD connections, default
# 3000, each sending a head of 1 MiB that never ends): its resident memory
# before, at the flood's peak, and 5 s after the connections closed. Builds
# a release build first (in build/bench, or ZENTROVA_BENCH_BUILD).
#
#   bench/router_vs_nginx.sh [seconds per point, default 10]
#
# I/O threads and nginx workers: ZENTROVA_BENCH_THREADS, default nproc.
# ZENTROVA_BENCH_ROUNDS: runs of each proxy at each wrk point, in turns that
# change who goes first, default 4 (the medians are reported).
# ZENTROVA_BENCH_POINTS=tls runs only the new and resumed TLS connection
# points (no small GETs, transfers or flood); ZENTROVA_BENCH_POINTS=cap only
# the router at its connection cap (below); ZENTROVA_BENCH_POINTS=real only
# the request points (GETs at 1/16/256 over HTTP, 1/256 over HTTPS, a new
# connection per request, new TLS connections, the first request); the
# default runs all.
# wrk reaches the proxies as bench.test (so TLS gets that server name) through
# a private mount namespace whose /etc/hosts maps it to 127.0.0.1.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ZENTROVA_BENCH_BUILD:-$repo/build/bench}
flood=${ZENTROVA_BENCH_FLOOD:-3000}
secs=${1:-10}
rounds=${ZENTROVA_BENCH_ROUNDS:-4}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "ZENTROVA_BENCH_ROUNDS: a count, not $rounds" >&2; exit 2; }
threads=${ZENTROVA_BENCH_THREADS:-$(nproc)}
points=${ZENTROVA_BENCH_POINTS:-all}
case $points in
  all | tls | cap | real) ;;
  *)
    echo "ZENTROVA_BENCH_POINTS: all, tls, cap or real, not $points" >&2
    exit 2
    ;;
esac

"$repo/scripts/setup-deps.sh" --test
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTROVA_BUILD_TESTS=OFF \
  -DZENTROVA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target router_bench_server >/dev/null

# /dev/shm keeps the backend's uploads off the disk.
tmpbase=/tmp
[[ -d /dev/shm && -w /dev/shm ]] && tmpbase=/dev/shm
root=$(mktemp -d "$tmpbase/zentrova-router-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

# Below the ephemeral range: a probe of a port in that range while nothing
# listens yet may connect to itself (a TCP simultaneous open) and keep the
# port from being bound.
free_port() {
  python3 -c '
import random, socket
for p in random.sample(range(20000, 30000), 200):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass
    finally: s.close()'
}
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}
backend_port=$(free_port)
router_http=$(free_port)
router_https=$(free_port)
nginx_http=$(free_port)
nginx_https=$(free_port)

# Settings both nginx instances share: their own files, no access log, no
# limit on requests per client connection (the router has none).
nginx_common() {
  local dir=$1 workers=$2
  cat <<EOF
user root;
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
worker_rlimit_nofile 65536;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 60s;
  keepalive_requests 100000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
EOF
}

# The backend: a 1 KiB file, a 10 MB file, and PUT /upload/<name> read whole
# and stored (201/204) before it answers. Its workers take connections from
# a listening socket each (reuseport): with one shared socket, whichever
# worker wakes first takes a burst of connects, and one run put 12 of a
# proxy's 16 pooled connections on one worker, which then held that proxy's
# numbers down at every later point.
mkdir -p "$root/backend/www/upload"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$root/backend/www/small.txt"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$root/backend/www/big.bin"
{
  nginx_common "$root/backend" "$threads"
  cat <<EOF
  server {
    listen 127.0.0.1:$backend_port reuseport;
    server_name bench.test;
    root $root/backend/www;
    location /upload/ {
      client_max_body_size 100m;
      dav_methods PUT;
    }
  }
}
EOF
} >"$root/backend/nginx.conf"

# The router, which starts the backend as the agent starts a web server and
# checks its port as the agent's router does; it issues bench.test's
# certificate from its own authority.
mkdir -p "$root/router"
"$build/bench/router_bench_server" "$backend_port" "$router_http" "$router_https" \
  "$root/router" "$threads" -- "$(command -v nginx)" -p "$root/backend" \
  -c "$root/backend/nginx.conf" -e "$root/backend/error.log" \
  >"$root/router/out.log" 2>"$root/router/error.log" &
router=$!
pids+=($router)
for _ in $(seq 300); do grep -q ready "$root/router/out.log" && break; sleep 0.05; done
grep -q ready "$root/router/out.log" || { cat "$root/router/error.log" >&2; exit 1; }

# The first request after the web server's start (the router checks who
# holds its port then) against the next ones, each on a new connection:
# "first_us median_next_us".
first_request() {
  local url=$1 first rest
  first=$(in_ns curl -fsk -o /dev/null -w '%{time_total}' "$url")
  rest=$(for _ in $(seq 21); do in_ns curl -fsk -o /dev/null -w '%{time_total}\n' "$url"; done |
    sort -n | awk '{t[NR] = $1} END {print t[int((NR + 1) / 2)]}')
  awk -v a="$first" -v b="$rest" 'BEGIN {printf "%.0f %.0f\n", a * 1e6, b * 1e6}'
}
cert_dir=$root/router/certs/domains/bench.test

# nginx as the same reverse proxy: HTTP/1.1 upstream pool (32 idle
# connections, the router's per-thread pool), the router's forwarded headers,
# the same certificate, TLS 1.2/1.3 with ALPN http/1.1 only, request bodies
# streamed like the router's (no request buffering), responses with nginx's
# default buffering.
mkdir -p "$root/nginx"
{
  nginx_common "$root/nginx" "$threads"
  cat <<EOF
  client_max_body_size 100m;
  proxy_request_buffering off;
  upstream backend {
    server 127.0.0.1:$backend_port;
    keepalive 32;
  }
  server {
    listen 127.0.0.1:$nginx_http;
    listen 127.0.0.1:$nginx_https ssl;
    server_name bench.test;
    ssl_certificate $cert_dir/cert.pem;
    ssl_certificate_key $cert_dir/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_tickets on;
    ssl_session_cache shared:SSL:10m;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_set_header X-Forwarded-Host \$http_host;
      proxy_set_header X-Forwarded-Proto \$scheme;
      proxy_set_header X-Forwarded-Port \$server_port;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header X-Real-IP \$remote_addr;
    }
  }
}
EOF
} >"$root/nginx/nginx.conf"
nginx -p "$root/nginx" -c "$root/nginx/nginx.conf" -e "$root/nginx/error.log" &
nginx=$!
pids+=($nginx)
wait_port "$nginx_http"
wait_port "$nginx_https"

# Load runs in a mount namespace where bench.test is 127.0.0.1.
printf '127.0.0.1 localhost bench.test\n' >"$root/hosts"
in_ns() { unshare -m -- sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$root/hosts" "$@"; }
if [[ $points == all ]]; then
  head -c $((50 * 1024 * 1024)) /dev/urandom >"$root/upload.bin"
fi

# Before any other request: the router's first, and nginx's for comparison
# (its first connection to the backend, the backend's first request through it).
read -r first_us next_us <<<"$(first_request "http://bench.test:$router_http/small.txt")"
read -r nfirst_us nnext_us <<<"$(first_request "http://bench.test:$nginx_http/small.txt")"

for url in "http://bench.test:$router_http/small.txt" "https://bench.test:$router_https/small.txt" \
  "http://bench.test:$nginx_http/small.txt" "https://bench.test:$nginx_https/small.txt"; do
  code=$(in_ns curl -sk -o /dev/null -w '%{http_code}' "$url")
  [[ $code == 200 ]] || { echo "$url answered $code" >&2; exit 1; }
done

# A wrk latency ("612.00us", "1.20ms", "2.00s") in microseconds.
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "ms") n *= 1000; else if (u == "s") n *= 1000000; else if (u == "m") n *= 60000000
    printf "%.0f", n }'
}
fmt_us() {
  awk -v n="$1" 'BEGIN { if (n >= 10000) printf "%.1f ms", n / 1000; else if (n >= 1000) printf "%.2f ms", n / 1000; else printf "%d µs", n }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
# Throughput a at least b and p99 c at most d.
met() { awk -v a="$1" -v b="$2" -v c="$3" -v d="$4" 'BEGIN {print (a >= b && c <= d) ? "yes" : "no"}'; }

# wrk_run <connections> <url> [wrk args...]: "rps p50us p99us errors"
wrk_run() {
  local conns=$1 url=$2
  shift 2
  local t=$((conns < $(nproc) ? conns : $(nproc)))
  local out
  out=$(in_ns wrk -t "$t" -c "$conns" -d "${secs}s" --latency "$@" "$url")
  local rps p50 p99 errs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(to_us "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  errs=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10} END {print n + 0}' <<<"$out")
  echo "$rps $p50 $p99 $errs"
}

# median <numbers...>: their median (the mean of the middle two for an even
# count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# point <name> <connections> <scheme> <path> [wrk args...]: one row, of
# `rounds` runs of each proxy, in turns that change who goes first (router
# then nginx, nginx then router, ...): what runs second meets a backend and
# a machine the first has warmed. Each figure is the median of its runs;
# the last column, the lowest and highest ratio of a single round.
rows=()
point() {
  local name=$1 conns=$2 scheme=$3 path=$4
  shift 4
  local rport=$router_http nport=$nginx_http
  [[ $scheme == https ]] && rport=$router_https nport=$nginx_https
  local rurl="$scheme://bench.test:$rport$path" nurl="$scheme://bench.test:$nport$path"
  local i r n rrps rp50 rp99 rerr nrps np50 np99 nerr note=""
  local rr=() rl50=() rl99=() nr=() nl50=() nl99=() ratios=()
  rerr=0 nerr=0
  for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then
      r=$(wrk_run "$conns" "$rurl" "$@")
      n=$(wrk_run "$conns" "$nurl" "$@")
    else
      n=$(wrk_run "$conns" "$nurl" "$@")
      r=$(wrk_run "$conns" "$rurl" "$@")
    fi
    local rerrs nerrs
    read -r rrps rp50 rp99 rerrs <<<"$r"
    read -r nrps np50 np99 nerrs <<<"$n"
    rr+=("$rrps") rl50+=("$rp50") rl99+=("$rp99") nr+=("$nrps") nl50+=("$np50") nl99+=("$np99")
    ratios+=("$(ratio "$rrps" "$nrps")")
    rerr=$((rerr + rerrs)) nerr=$((nerr + nerrs))
  done
  rrps=$(median "${rr[@]}") rp50=$(median "${rl50[@]}") rp99=$(median "${rl99[@]}")
  nrps=$(median "${nr[@]}") np50=$(median "${nl50[@]}") np99=$(median "${nl99[@]}")
  local sorted
  mapfile -t sorted < <(printf '%s\n' "${ratios[@]}" | sort -g)
  local spread="${sorted[0]}–${sorted[-1]}"
  ((rerr > 0)) && note+=" (router: $rerr errors)"
  ((nerr > 0)) && note+=" (nginx: $nerr errors)"
  rows+=("| $name | $rrps | $nrps | $(ratio "$rrps" "$nrps") | $(fmt_us "$rp50") / $(fmt_us "$rp99") | $(fmt_us "$np50") / $(fmt_us "$np99") | $(ratio "$rp99" "$np99") | $(met "$rrps" "$nrps" "$rp99" "$np99")$note | $spread |")
}

# curl_run <url> <MiB> [curl args...]: one curl (a new connection) per
# transfer, one after another for the time of a point: "MiB/s p50us p99us
# transfers", MiB/s over the summed transfer times.
curl_run() {
  local url=$1 mib=$2
  shift 2
  local deadline=$((SECONDS + secs)) times=()
  while ((SECONDS < deadline)); do
    times+=("$(in_ns curl -fsk -o /dev/null -w '%{time_total}' "$@" "$url")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v mib="$mib" '
    { t[NR] = $1; sum += $1 }
    END {
      printf "%.0f %.0f %.0f %d\n", NR * mib / sum, t[int((NR - 1) * 0.50) + 1] * 1e6,
        t[int((NR - 1) * 0.99) + 1] * 1e6, NR }'
}

# reuse_run <port>: TLS connections per second, each one resumed with the
# session its client's connection before it got (TLS 1.3 tickets), from
# `threads` clients (openssl s_time -reuse) in parallel, one connection at a
# time each: "rate resumed total".
reuse_run() {
  local port=$1 dir i clients=()
  dir=$(mktemp -d "$root/reuse-XXXXXX")
  for i in $(seq "$threads"); do
    (
      start=$(date +%s.%N)
      in_ns openssl s_time -connect "bench.test:$port" -www /small.txt -reuse -time "$secs" \
        >"$dir/$i.out" 2>&1 || true
      echo "$start $(date +%s.%N)" >"$dir/$i.time"
    ) &
    clients+=($!)
  done
  wait "${clients[@]}"
  for i in $(seq "$threads"); do
    # s_time prints "r" for each resumed connection, "*" for a full
    # handshake, then "<n> connections in <t>s; ...".
    awk -v span="$(awk '{print $2 - $1}' "$dir/$i.time")" '
      /connections in [0-9.]+s;/ {n = $1}
      /^[r*]+$/ {r += gsub(/r/, "r")}
      END {printf "%f %d %d\n", n / span, r, n}' "$dir/$i.out"
  done | awk '{rate += $1; resumed += $2; total += $3} END {printf "%.0f %d %d\n", rate, resumed, total}'
}

# A row for resumed TLS connections (rate only: s_time gives no latencies).
reuse_point() {
  local r n rrate rres rtot nrate nres ntot
  r=$(reuse_run "$router_https")
  n=$(reuse_run "$nginx_https")
  read -r rrate rres rtot <<<"$r"
  read -r nrate nres ntot <<<"$n"
  rrows+=("| resumed TLS connections, $threads clients | $rrate | $nrate | $(ratio "$rrate" "$nrate") | $rres / $rtot | $nres / $ntot | $(awk -v a="$rrate" -v b="$nrate" 'BEGIN {print a >= b ? "yes" : "no"}') |")
}
rrows=()

# transfer <name> <scheme> <path> <MiB> [curl args...]: one row.
trows=()
transfer() {
  local name=$1 scheme=$2 path=$3 mib=$4
  shift 4
  local rport=$router_http nport=$nginx_http
  [[ $scheme == https ]] && rport=$router_https nport=$nginx_https
  local r n rmbs rp50 rp99 rn nmbs np50 np99 nn
  r=$(curl_run "$scheme://bench.test:$rport$path" "$mib" "$@")
  n=$(curl_run "$scheme://bench.test:$nport$path" "$mib" "$@")
  read -r rmbs rp50 rp99 rn <<<"$r"
  read -r nmbs np50 np99 nn <<<"$n"
  trows+=("| $name | $rmbs | $nmbs | $(ratio "$rmbs" "$nmbs") | $(fmt_us "$rp50") / $(fmt_us "$rp99") | $(fmt_us "$np50") / $(fmt_us "$np99") | $(ratio "$rp99" "$np99") | $(met "$rmbs" "$nmbs" "$rp99" "$np99") | $rn / $nn |")
}

if [[ $points == all || $points == real ]]; then
  for c in 1 16 256; do
    point "GET 1 KiB, http, $c conn" "$c" http /small.txt
  done
  for c in 1 256; do
    point "GET 1 KiB, https, $c conn" "$c" https /small.txt
  done
  point "new connection per request, http, 64 conn" 64 http /small.txt -H "Connection: close"
fi
if [[ $points != cap ]]; then
  point "new TLS connections, 64 conn" 64 https /small.txt -H "Connection: close"
fi
if [[ $points == all || $points == tls ]]; then
  reuse_point
fi
if [[ $points == all ]]; then
  for scheme in http https; do
    transfer "GET 10 MB, $scheme" "$scheme" /big.bin 10
    transfer "PUT 50 MB, $scheme" "$scheme" /upload/f 50 -T "$root/upload.bin"
  done
fi

# The router at its connection cap: a router of its own per point, whose
# open-file limit is 1,024 (hard and soft, so it cannot raise it), which
# makes its cap 384 client connections; small GETs over HTTP from wrk.
# Points:
# - "1,000 keep-alive clients": more clients than places. Near the cap the
#   router sheds waiting connections (idle keep-alive ones first), and wrk
#   connects them again.
# - "cap held, 100 more clients": 500 connections first fill the cap with
#   downloads of the 10 MB file they never read (in an exchange: never
#   shed), then wrk's 100 connections come over the cap: answered 503 with
#   Retry-After a few at a time (wrk connects again), the others closed
#   unanswered.
# Counted: requests/s in all, 200s/s, 503s, socket errors (connections
# closed unanswered or shed), p99, and the lines the router logged; the
# router is stopped before its log is read, so that the counts it had not
# written yet are in it.
cap_rows=()
cap_logs=""
cap_point() {
  local name=$1 conns=$2 held=$3
  local dir http https router filler="" out
  dir=$(mktemp -d "$root/cap-XXXXXX")
  http=$(free_port)
  https=$(free_port)
  prlimit --nofile=1024:1024 "$build/bench/router_bench_server" "$backend_port" "$http" "$https" \
    "$dir" "$threads" >"$dir/out.log" 2>"$dir/error.log" &
  router=$!
  pids+=($router)
  for _ in $(seq 200); do grep -q ready "$dir/out.log" && break; sleep 0.05; done
  grep -q ready "$dir/out.log" || { cat "$dir/error.log" >&2; exit 1; }
  if ((held > 0)); then
    python3 - "$http" "$held" "$((secs + 5))" <<'EOF2' &
import socket, sys, time
port, count, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
held = []
for _ in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.send(b"GET /big.bin HTTP/1.1\r\nHost: bench.test\r\n\r\n")
    held.append(s)
time.sleep(hold)
EOF2
    filler=$!
    sleep 2
  fi
  out=$(in_ns wrk -t "$(nproc)" -c "$conns" -d "${secs}s" --latency \
    "http://bench.test:$http/small.txt")
  [[ -n $filler ]] && { kill "$filler" 2>/dev/null || true; wait "$filler" 2>/dev/null || true; }
  kill "$router"
  wait "$router" || true
  local total rps non2xx errors p99 ok_rps
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  errors=$(awk '/Socket errors/ {gsub(/,/, ""); print $4 + $6 + $8 + $10}' <<<"$out")
  p99=$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  ok_rps=$(awk -v t="$total" -v n="${non2xx:-0}" -v r="$rps" \
    'BEGIN {printf "%.0f", (t > 0 ? r * (t - n) / t : 0)}')
  cap_rows+=("| $name | $rps | $ok_rps | ${non2xx:-0} | ${errors:-0} | $(fmt_us "$p99") | $(wc -l <"$dir/error.log") |")
  cap_logs+="$name:"$'\n'"$(head -20 "$dir/error.log")"$'\n'
}
if [[ $points == all || $points == cap ]]; then
  cap_point "1,000 keep-alive clients, cap 384" 1000 0
  cap_point "cap held by stalled downloads, 100 more clients" 100 500
fi

# Peak resident memory (VmHWM) of the router and of nginx's master plus
# workers summed (pages the workers share are counted once per process), and
# the proportional set size (shared pages divided among the processes) now.
hwm() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
pss() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
router_kb=$(hwm "$router")
router_pss=$(pss "$router")
nginx_kb=$(hwm "$nginx")
nginx_pss=$(pss "$nginx")
for pid in $(ps --ppid "$nginx" -o pid=); do
  nginx_kb=$((nginx_kb + $(hwm "$pid")))
  nginx_pss=$((nginx_pss + $(pss "$pid")))
done

# The flood: every connection sends the start of a request and then 1 MiB
# of one header field, as fast as the router takes it; the router answers
# 431 and closes each. Resident memory (VmRSS) is sampled every 100 ms.
if [[ $points == all ]]; then
  rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
  flood_before=$(rss "$router")
  (
    while kill -0 "$router" 2>/dev/null; do
      rss "$router"
      sleep 0.1
    done
  ) >"$root/rss.log" &
  sampler=$!
  python3 - "$router_http" "$flood" <<'EOF'
import selectors, socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
head = b"GET / HTTP/1.1\r\nHost: bench.test\r\nX-Flood: "
piece = b"a" * 16384
sel = selectors.DefaultSelector()
left = {}
for _ in range(count):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    s.send(head)
    left[s] = 1 << 20
    sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ)
while left:
    for key, ev in sel.select(timeout=30):
        s = key.fileobj
        try:
            if ev & selectors.EVENT_READ and not s.recv(65536):
                raise ConnectionError
            if ev & selectors.EVENT_WRITE and left[s] > 0:
                left[s] -= s.send(piece)
        except OSError:
            sel.unregister(s)
            s.close()
            del left[s]
EOF
  sleep 5
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  flood_peak=$(sort -n "$root/rss.log" | tail -1)
  flood_after=$(rss "$router")
fi

echo "## $(date -u +%Y-%m-%d) on $(nproc) cores ($(uname -m)), $threads router I/O threads / nginx workers, ${secs} s per run, $rounds rounds of the wrk points"
echo
if [[ $points != cap ]]; then
  echo "| point (wrk; medians of $rounds rounds) | router req/s | nginx req/s | ratio | router p50 / p99 | nginx p50 / p99 | p99 ratio | target met | ratio by round |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  if ((${#rrows[@]} > 0)); then
    echo "| point (openssl s_time) | router conn/s | nginx conn/s | ratio | router resumed / all | nginx resumed / all | target met |"
    echo "|---|---|---|---|---|---|---|"
    printf '%s\n' "${rrows[@]}"
    echo
  fi
  echo "first request after the web server's start: router $(fmt_us "$first_us"), nginx" \
    "$(fmt_us "$nfirst_us"); the next ones (median of 21, each a new connection): router" \
    "$(fmt_us "$next_us"), nginx $(fmt_us "$nnext_us")"
  echo
fi
if ((${#cap_rows[@]} > 0)); then
  echo "| at the cap (wrk, small GETs over HTTP) | req/s | 200s/s | 503s | socket errors | p99 | log lines |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${cap_rows[@]}"
  echo
  echo "the router's log in each (first 20 lines):"
  echo "$cap_logs"
fi
if [[ $points == all ]]; then
  echo "| transfer (curl, one connection each) | router MiB/s | nginx MiB/s | ratio | router p50 / p99 | nginx p50 / p99 | p99 ratio | target met | transfers |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${trows[@]}"
  echo
fi
echo "peak memory (VmHWM): router $router_kb kB; nginx master + $threads workers $nginx_kb kB" \
  "(ratio $(ratio "$router_kb" "$nginx_kb"))"
echo "proportional set size after the load: router $router_pss kB; nginx $nginx_pss kB" \
  "(ratio $(ratio "$router_pss" "$nginx_pss"))"
if [[ $points == all ]]; then
  echo "flood of $flood unfinished 1 MiB heads, router resident memory (VmRSS): before" \
    "$flood_before kB, peak $flood_peak kB, 5 s after they closed $flood_after kB"
fi
