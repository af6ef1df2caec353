#!/usr/bin/env bash
# Builds Zentrova, installs it into a root folder (zentrova-install: runtime
# folders in bin/ from Debian's packages, binaries.yaml, and on the first
# installation the first-run Zentrova.yaml at the root; the programs in
# agent/) and starts, in the foreground, the desktop program when a display
# is known (DISPLAY or WAYLAND_DISPLAY; it starts the agent itself), else the
# agent alone; stop it with Ctrl+C. Running it again refreshes the
# installation and keeps the user's files.
#
#   ZENTROVA_ROOT   the root folder (default: <repo>/run-root)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
root=${ZENTROVA_ROOT:-$repo/run-root}
build=$repo/build/release

"$repo/scripts/setup-deps.sh" --servers --desktop
# The web UI the desktop program embeds.
(cd "$repo/desktop/ui" && npm run build --silent >/dev/null)
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTROVA_BUILD_TESTS=OFF \
  -DZENTROVA_BUILD_DESKTOP=ON >/dev/null
# The build puts the programs beside zentrova-install (zova as a copy, the
# others as links), which places them: the agent, the hosts helper it runs
# after site changes and the desktop program in agent/, zova in cli/, each
# replaced by rename, so a running copy keeps its own file.
cmake --build "$build" --target zentrova-agent zentrova-hosts zentrova-install zova zentrova-desktop
"$build/backend/apps/zentrova-install/zentrova-install" "$root"

# The hosts file learns the sites' domains (zentrova.test among them) from the
# hosts helper, as it does after every site change; writing it needs root.
if [[ $(id -u) -eq 0 ]]; then
  if ! "$root/agent/zentrova-hosts" refresh --config "$root/Zentrova.yaml" >/dev/null; then
    echo "warning: the hosts file was not updated (see $root/agent/hosts_last_run.json)" >&2
  fi
else
  echo "note: run as root to add the sites' domains to /etc/hosts" >&2
fi

echo "Zentrova root folder: $root"
cd "$root/agent"
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  # Chromium's sandbox refuses to run as root.
  if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox; fi
  exec ./Zentrova
fi
echo "no display: starting the agent alone (the desktop program needs DISPLAY or WAYLAND_DISPLAY)"
exec ./zentrova-agent
