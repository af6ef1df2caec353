#!/usr/bin/env bash
# The launch decision of scripts/run.sh as a table.
set -euo pipefail
# shellcheck source=launch.sh
source "$(dirname "$0")/launch.sh"
failures=0
check() {
  local want=$1 got
  shift
  got=$(launch_plan "$@")
  if [[ $got != "$want" ]]; then
    echo "launch_plan $*: got '$got', want '$want'" >&2
    failures=$((failures + 1))
  fi
}
#     plan                    uid   session user   display
check agent                   0     ""             ""
check "agent-as alice"        0     alice          ""
check agent                   1000  ""             ""
check "agent+desktop alice"   0     alice          :0
check "agent+desktop alice"   0     alice          wayland-0
check desktop-as-root         0     ""             :0
check desktop                 1000  ""             :0

# Who invoked: sudo's and pkexec's variables, root never counts.
if [[ $(id -u) -eq 0 ]]; then
  nobody_uid=$(id -u nobody)
  [[ $(SUDO_USER=nobody invoking_user) == nobody ]] || { echo "SUDO_USER=nobody not taken" >&2; failures=$((failures + 1)); }
  [[ $(PKEXEC_UID=$nobody_uid invoking_user) == nobody ]] || { echo "PKEXEC_UID not taken" >&2; failures=$((failures + 1)); }
  [[ -z $(SUDO_USER=root invoking_user) ]] || { echo "root taken as the invoking user" >&2; failures=$((failures + 1)); }
  [[ -z $(SUDO_USER=no-such-user-zv invoking_user) ]] || { echo "an unknown user taken" >&2; failures=$((failures + 1)); }
  env_lines=$(DISPLAY=:7 QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox desktop_environment nobody)
  grep -qx 'DISPLAY=:7' <<<"$env_lines" || { echo "DISPLAY not passed" >&2; failures=$((failures + 1)); }
  grep -qx 'USER=nobody' <<<"$env_lines" || { echo "USER not the user's" >&2; failures=$((failures + 1)); }
  if grep -q QTWEBENGINE <<<"$env_lines"; then echo "root's flags passed on" >&2; failures=$((failures + 1)); fi
  # The session user is the root folder's owner, never root.
  folder=$(mktemp -d)
  [[ -z $(session_user "$folder") ]] || { echo "root taken as the session user" >&2; failures=$((failures + 1)); }
  chown nobody "$folder"
  [[ $(session_user "$folder") == nobody ]] || { echo "the owner not taken" >&2; failures=$((failures + 1)); }
  # as_user runs the program as the user with the user's environment only.
  got=$(HOME=/root SECRET=x bash -c "source '$(dirname "$0")/launch.sh'; as_user nobody /usr/bin/env; " 2>&1)
  grep -qx "USER=nobody" <<<"$got" || { echo "as_user: not the user's environment: $got" >&2; failures=$((failures + 1)); }
  if grep -q SECRET <<<"$got"; then echo "as_user: root's environment passed on" >&2; failures=$((failures + 1)); fi
  [[ $(bash -c "source '$(dirname "$0")/launch.sh'; as_user nobody /usr/bin/id -u") == "$nobody_uid" ]] ||
    { echo "as_user: not run as the user" >&2; failures=$((failures + 1)); }
  rm -rf "$folder"
fi
exit $((failures > 0))
