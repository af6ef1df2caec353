#!/usr/bin/env bash
# Benchmarks the agent API: /v1/health under wrk at 1, 16 and 64 connections
# (requests/s, p50, p99), the time from start to the first health answer, and
# the agent's idle resident memory. Builds a release build first.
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
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'preferences:\n    theme: light\ndaemon:\n    apiPort: %s\n    requireToken: false\n    token: ""\n' \
  "$port" >"$root/Zentrova.yaml"

echo "## $(date -u +%Y-%m-%d) on $(nproc) cores ($(uname -m))"
"$build/bench/agent_startup_bench" "$root/agent/zentrova-agent" "$port" 20

(cd "$root/agent" && exec ./zentrova-agent 2>/dev/null) &
agent=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/v1/health" >/dev/null && break; sleep 0.05; done
sleep 1
echo "idle resident memory: $(awk '/VmRSS/ {print $2, $3}' /proc/$agent/status)"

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
echo "after load, resident memory: $(awk '/VmRSS/ {print $2, $3}' /proc/$agent/status)"
