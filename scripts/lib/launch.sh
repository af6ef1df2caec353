# How scripts/run.sh starts Zentrova once it is installed; sourced, defines
# functions only.

# The account that ran this script through sudo or pkexec ($PKEXEC_UID, else
# $SUDO_USER), when this shell is root; prints nothing otherwise, or for root.
invoking_user() {
  [[ $(id -u) -eq 0 ]] || return 0
  local user=""
  if [[ -n "${PKEXEC_UID:-}" ]]; then
    user=$(getent passwd "$PKEXEC_UID" | cut -d: -f1)
  elif [[ -n "${SUDO_USER:-}" ]]; then
    user=$SUDO_USER
  fi
  if [[ -n $user && $user != root ]] && getent passwd "$user" >/dev/null; then
    printf '%s\n' "$user"
  fi
}

# launch_plan <uid> <session user or ""> <display or ""> prints what to start;
# the session user is the account the root folder belongs to, when that is
# not root (the installation hands it to whoever ran sudo or pkexec):
#   agent                    the agent alone, in the foreground, as this
#                            shell's account (no display, or no other account)
#   agent-as <user>          root, no display: the agent alone as that user
#   desktop                  not root: the desktop program, which starts the
#                            agent itself, as the same account
#   agent+desktop <user>     root with a display: the agent in the background
#                            and the desktop program, both as that user
#   desktop-as-root          root with a display and nobody else known: the
#                            desktop program as root (Chromium's sandbox off)
launch_plan() {
  local uid=$1 user=$2 display=$3
  if [[ $uid -ne 0 ]]; then
    if [[ -z $display ]]; then echo agent; else echo desktop; fi
  elif [[ -n $user ]]; then
    if [[ -z $display ]]; then echo "agent-as $user"; else echo "agent+desktop $user"; fi
  elif [[ -z $display ]]; then
    echo agent
  else
    echo desktop-as-root
  fi
}

# The owner of the root folder when it is another account than root.
session_user() {
  local owner
  owner=$(stat -c %U "$1")
  if [[ $owner != root && $owner != UNKNOWN ]]; then printf '%s\n' "$owner"; fi
}

# Runs a command as `user` with only that user's environment
# (desktop_environment), in place of this process: a pid taken of it is the
# program's, and a program with a file capability (the agent's) gets it.
as_user() {
  local user=$1 env
  shift
  mapfile -t env < <(desktop_environment "$user")
  exec setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- env -i "${env[@]}" "$@"
}

# The environment the agent and the desktop program get as `user`: its home
# and names, the display variables of this session, and the user's own
# runtime folder and session bus when it has them; nothing else of root's.
desktop_environment() {
  local user=$1 uid home
  uid=$(id -u "$user")
  home=$(getent passwd "$user" | cut -d: -f6)
  printf '%s\n' "HOME=$home" "USER=$user" "LOGNAME=$user" "PATH=/usr/local/bin:/usr/bin:/bin"
  local name
  for name in DISPLAY WAYLAND_DISPLAY XAUTHORITY LANG LC_ALL; do
    if [[ -n "${!name:-}" ]]; then printf '%s=%s\n' "$name" "${!name}"; fi
  done
  if [[ -d /run/user/$uid ]]; then
    printf '%s\n' "XDG_RUNTIME_DIR=/run/user/$uid"
    if [[ -S /run/user/$uid/bus ]]; then
      printf '%s\n' "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus"
    fi
  fi
}
