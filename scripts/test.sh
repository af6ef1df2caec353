#!/usr/bin/env bash
# Checks the formatting of the C++ files, builds Zentrova with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test (labels:
# unit, integration, e2e).
#
#   ZENTROVA_TEST_LABELS  a ctest label regex to run only some (e.g. unit)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/test

"$repo/scripts/setup-deps.sh" --test
"$repo/scripts/check-format.sh"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZENTROVA_SANITIZE=ON >/dev/null
cmake --build "$build"

args=(--test-dir "$build" --output-on-failure -j "$(nproc)")
if [[ -n "${ZENTROVA_TEST_LABELS:-}" ]]; then
  args+=(-L "$ZENTROVA_TEST_LABELS")
fi
ctest "${args[@]}"
