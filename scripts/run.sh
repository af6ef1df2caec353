#!/usr/bin/env bash
# Builds Zentrova, installs it into a root folder (zentrova-install: runtime
# folders in bin/ from Debian's packages, binaries.yaml, and on the first
# installation the first-run Zentrova.yaml at the root; the programs in
# agent/) and starts it (scripts/lib/launch.sh): with a display (DISPLAY or
# WAYLAND_DISPLAY) and run through sudo or pkexec, the agent as root in the
# background and the desktop program as the user who ran it; as a user, the
# desktop program, which starts the agent itself; without a display, the
# agent alone. Stop it with Ctrl+C (the agent ends with the window). Running
# it again refreshes the installation and keeps the user's files; a root
# folder it makes through sudo belongs to that user.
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
# shellcheck source=lib/launch.sh
source "$repo/scripts/lib/launch.sh"
plan=$(launch_plan "$(id -u)" "$(invoking_user)" "${DISPLAY:-}${WAYLAND_DISPLAY:-}")
case $plan in
  agent)
    echo "no display: starting the agent alone (the desktop program needs DISPLAY or WAYLAND_DISPLAY)"
    exec ./zentrova-agent
    ;;
  desktop)
    # It starts the agent itself, asking for root's rights (pkexec).
    exec ./Zentrova
    ;;
  "agent+desktop "*)
    # The agent as root, the window as the user who typed sudo: editors,
    # terminals, new site folders and the browsers' trust are theirs.
    user=${plan#agent+desktop }
    ./zentrova-agent &
    agent=$!
    trap 'kill -TERM "$agent" 2>/dev/null; wait "$agent"' EXIT
    trap 'exit 130' INT TERM
    port=$(awk '/^daemon:/{d=1} d&&/apiPort:/{print $2; exit}' "$root/Zentrova.yaml")
    for _ in $(seq 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/${port:-39055}") 2>/dev/null; then break; fi
      kill -0 "$agent" 2>/dev/null || exit 1
      sleep 0.1
    done
    echo "the agent runs as root; the desktop program as $user"
    mapfile -t desktop_env < <(desktop_environment "$user")
    runuser -u "$user" -- env -i "${desktop_env[@]}" ./Zentrova
    ;;
  desktop-as-root)
    echo "note: no other account is known (run through sudo as your own user to keep the" \
      "window yours): the desktop program runs as root, with Chromium's sandbox off" >&2
    export QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox
    exec ./Zentrova
    ;;
esac
