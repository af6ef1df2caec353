#!/usr/bin/env bash
# Checks the formatting of the C++ files, builds Zentrova with
# AddressSanitizer and UndefinedBehaviorSanitizer (the desktop program
# without them) and runs every test (labels: unit, integration, e2e, ui,
# browser).
#
#   ZENTROVA_TEST_LABELS  a ctest label regex to run only some (e.g. unit)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/test

"$repo/scripts/setup-deps.sh" --test --desktop
"$repo/scripts/check-format.sh"
# The web UI the desktop program embeds.
(cd "$repo/desktop/ui" && npm run build --silent >/dev/null)
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZENTROVA_SANITIZE=ON \
  -DZENTROVA_BUILD_DESKTOP=ON >/dev/null
cmake --build "$build"

args=(--test-dir "$build" --output-on-failure -j "$(nproc)")
if [[ -n "${ZENTROVA_TEST_LABELS:-}" ]]; then
  args+=(-L "$ZENTROVA_TEST_LABELS")
fi
ctest "${args[@]}"
