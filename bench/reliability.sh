#!/usr/bin/env bash
# Load and crash checks of the agent (bench/reliability_soak.cpp): concurrent
# site changes with status polls, keep-alive clients through the router
# while web servers restart, stop and start, and kills of the agent at random
# moments. Runs on a sanitizer build of its own (build/soak; it catches more
# on the way), in a network namespace and with a private hosts file, as
# root. Prints what it counted and every fault; exits
# 1 when there is one.
#
#   bench/reliability.sh [phase ...]      phases: changes restarts crashes
#   SOAK_SECONDS=60 SOAK_CLIENTS=40 SOAK_CONNECTIONS=300 SOAK_ROUNDS=6 SOAK_KILLS=20
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/soak
"$repo/scripts/setup-deps.sh" --test
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZENTROVA_SANITIZE=ON \
  -DZENTROVA_BUILD_DESKTOP=OFF -DZENTROVA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target zentrova-agent zentrova-install zentrova-hosts reliability_soak \
  >/dev/null
programs=$build/backend/apps
ulimit -n "$(ulimit -Hn)"
exec "$repo/scripts/in-netns.sh" "$repo/scripts/in-private-hosts.sh" \
  "$build/bench/reliability_soak" "$programs/zentrova-agent/zentrova-agent" \
  "$programs/zentrova-install/zentrova-install" "$programs/zentrova-hosts/zentrova-hosts" "$@"
