#!/usr/bin/env bash
# Benchmarks the agent API: /v1/health under wrk at 1, 16 and 64 connections
# (requests/s, p50, p99), the time from start to the first health answer, and
# the agent's idle resident memory (with its file-backed and anonymous parts,
# the proportional set size and the thread count). Builds a release build
# first. The load average is printed before and after: the figures are only
# as good as the machine is quiet.
#
#   bench/api_health.sh [seconds per wrk run, default 10]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/bench
secs=${1:-10}

"$repo/scripts/setup-deps.sh" --test
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTROVA_BUILD_TESTS=OFF \
  -DZENTROVA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target zentrova-agent agent_startup_bench >/dev/null

root=$(mktemp -d /tmp/zentrova-bench-XXXXXX)
trap 'kill "$agent" 2>/dev/null || true; rm -rf "$root"' EXIT
mkdir -p "$root/agent"
cp "$build/backend/apps/zentrova-agent/zentrova-agent" "$root/agent/"
# A free port below the ephemeral range: a probe of a port in that range
# while nothing listens may connect the probe to itself (a TCP simultaneous
# open), whose TIME_WAIT then keeps the agent from binding it.
port=$(python3 -c '
import random, socket
for p in random.sample(range(20000, 30000), 200):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass
    finally: s.close()')
printf 'preferences:\n    theme: light\ndaemon:\n    apiPort: %s\n    requireToken: false\n    token: ""\n' \
  "$port" >"$root/Zentrova.yaml"

echo "## $(date -u +%Y-%m-%d) on $(nproc) cores ($(uname -m)), load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/agent_startup_bench" "$root/agent/zentrova-agent" "$port" 20

(cd "$root/agent" && exec ./zentrova-agent 2>/dev/null) &
agent=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/v1/health" >/dev/null && break; sleep 0.05; done
sleep 1
memory() {
  awk '/^VmRSS/ {rss=$2} /^RssAnon/ {anon=$2} /^RssFile/ {file=$2} /^Threads/ {threads=$2}
       END {printf "%d kB (file-backed %d kB, anonymous %d kB), %d threads", rss, file, anon, threads}' \
    /proc/$agent/status
  awk '/^Pss:/ {printf ", proportional set size %d kB", $2}' /proc/$agent/smaps_rollup
}
echo "idle resident memory: $(memory)"

echo
echo "| connections | requests/s | p50 | p99 |"
echo "|---|---|---|---|"
for c in 1 16 64; do
  threads=$((c < $(nproc) ? c : $(nproc)))
  out=$(wrk -t "$threads" -c "$c" -d "${secs}s" --latency "http://127.0.0.1:$port/v1/health")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "| $c | $rps | $p50 | $p99 |"
done
echo "after load, resident memory: $(memory)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
