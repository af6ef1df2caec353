#!/usr/bin/env bash
# Builds Zentrova, installs it into a root folder (zentrova-install: runtime
# folders in bin/ from Debian's packages, binaries.yaml, and on the first
# installation the first-run Zentrova.yaml at the root; the programs in
# agent/) and starts it (scripts/lib/launch.sh). Run through sudo or pkexec,
# root does only the set-up (packages, the agent program's right to bind
# ports 80 and 443, the hosts helper's task) and the root folder is the
# user's who ran it: the agent and the desktop program (with a display:
# DISPLAY or WAYLAND_DISPLAY) run as that user. As a user, the desktop
# program, which starts the agent itself; without a display, the agent alone.
# Stop it with Ctrl+C (the agent ends with the window). Running it again
# refreshes the installation and keeps the user's files.
#
#   ZENTROVA_ROOT   the root folder (default: <repo>/run-root); the installer
#                   takes its path as root only when no name on it is a link
set -euo pipefail
# The clone's own path (the installer refuses a root folder reached through
# a link).
repo=$(cd "$(dirname "$0")/.." && pwd -P)
root=${ZENTROVA_ROOT:-$repo/run-root}
build=$repo/build/release

"$repo/scripts/setup-deps.sh" --servers --desktop
# The web UI the desktop program embeds.
(cd "$repo/desktop/ui" && npm run build --silent >/dev/null)
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTROVA_BUILD_TESTS=OFF \
  -DZENTROVA_BUILD_DESKTOP=ON >/dev/null
# The build puts the programs beside zentrova-install (zova as a copy, the
# others as links), which places them: the agent, the hosts helper it runs
# after site changes, the sendmail PHP's mail() runs and the desktop program
# in agent/, zova in cli/, each replaced by rename, so a running copy keeps
# its own file.
cmake --build "$build" --target zentrova-agent zentrova-hosts zentrova-sendmail zentrova-install zova \
  zentrova-desktop
# As root (through sudo or pkexec) the installation belongs to the user who
# ran it: the root folder is theirs whole, root keeps the agent's program
# (allowed to bind ports 80 and 443) and the hosts helper's task, which that
# user may run through sudo, and the installer runs that task once so the
# hosts file learns the sites' domains (zentrova.test among them).
if [[ $(id -u) -eq 0 ]]; then
  "$build/backend/apps/zentrova-install/zentrova-install" --refresh-hosts "$root"
else
  "$build/backend/apps/zentrova-install/zentrova-install" "$root"
  echo "note: run through sudo to add the sites' domains to /etc/hosts and serve ports 80 and 443" >&2
fi

echo "Zentrova root folder: $root"
cd "$root/agent"
# shellcheck source=lib/launch.sh
source "$repo/scripts/lib/launch.sh"
plan=$(launch_plan "$(id -u)" "$(session_user "$root")" "${DISPLAY:-}${WAYLAND_DISPLAY:-}")
case $plan in
  agent)
    echo "no display: starting the agent alone (the desktop program needs DISPLAY or WAYLAND_DISPLAY)"
    exec ./zentrova-agent
    ;;
  "agent-as "*)
    user=${plan#agent-as }
    echo "no display: starting the agent alone, as $user (the desktop program needs DISPLAY or WAYLAND_DISPLAY)"
    as_user "$user" ./zentrova-agent
    ;;
  desktop)
    # It starts the agent itself, as this account.
    exec ./Zentrova
    ;;
  "agent+desktop "*)
    # Both as the user who typed sudo: the agent and everything it starts
    # (servers, editors, terminals) are theirs; root ran only the set-up.
    user=${plan#agent+desktop }
    (as_user "$user" ./zentrova-agent) &
    agent=$!
    trap 'kill -TERM "$agent" 2>/dev/null; wait "$agent"' EXIT
    trap 'exit 130' INT TERM
    port=$(awk '/^daemon:/{d=1} d&&/apiPort:/{print $2; exit}' "$root/Zentrova.yaml")
    for _ in $(seq 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/${port:-39055}") 2>/dev/null; then break; fi
      kill -0 "$agent" 2>/dev/null || exit 1
      sleep 0.1
    done
    echo "the agent and the desktop program run as $user"
    (as_user "$user" ./Zentrova)
    ;;
  desktop-as-root)
    echo "note: no other account is known (run through sudo as your own user to keep the" \
      "window yours): the desktop program runs as root, with Chromium's sandbox off" >&2
    export QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox
    exec ./Zentrova
    ;;
esac
