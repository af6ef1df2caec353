#!/usr/bin/env bash
# Load and crash checks of the agent (bench/reliability_soak.cpp): concurrent
# site changes with status polls, keep-alive clients through the router
# while web servers restart, stop and start, and kills of the agent at random
# moments. Runs on a sanitizer build of its own (build/soak; it catches more
# on the way), or with SOAK_RELEASE=1 on a release build (build/soak-release,
# for the times), in a network namespace and with a private hosts file, as
# root. Prints what it counted and every fault; exits
# 1 when there is one.
#
#   bench/reliability.sh [phase ...]      phases: changes restarts crashes
#   SOAK_SECONDS=60 SOAK_CLIENTS=40 SOAK_CONNECTIONS=300 SOAK_ROUNDS=6 SOAK_KILLS=20
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
if [ "${SOAK_RELEASE:-0}" = 1 ]; then
  build=$repo/build/soak-release flags=(-DCMAKE_BUILD_TYPE=Release -DZENTROVA_SANITIZE=OFF)
else
  build=$repo/build/soak flags=(-DCMAKE_BUILD_TYPE=Debug -DZENTROVA_SANITIZE=ON)
fi
"$repo/scripts/setup-deps.sh" --test
cmake -S "$repo" -B "$build" -G Ninja "${flags[@]}" -DZENTROVA_BUILD_DESKTOP=OFF \
  -DZENTROVA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target zentrova-agent zentrova-install zentrova-hosts reliability_soak \
  >/dev/null
programs=$build/backend/apps
ulimit -n "$(ulimit -Hn)"
exec "$repo/scripts/in-netns.sh" "$repo/scripts/in-private-hosts.sh" \
  "$build/bench/reliability_soak" "$programs/zentrova-agent/zentrova-agent" \
  "$programs/zentrova-install/zentrova-install" "$programs/zentrova-hosts/zentrova-hosts" "$@"
