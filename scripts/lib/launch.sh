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

# launch_plan <uid> <invoking user or ""> <display or ""> prints what to start:
#   agent                    no display: the agent alone, in the foreground
#   desktop                  not root: the desktop program, which starts the
#                            agent itself (elevated)
#   agent+desktop <user>     root with a display and an invoking user: the agent
#                            as root in the background, the desktop program as
#                            that user
#   desktop-as-root          root with a display and nobody else known: the
#                            desktop program as root (Chromium's sandbox off)
launch_plan() {
  local uid=$1 user=$2 display=$3
  if [[ -z $display ]]; then
    echo agent
  elif [[ $uid -ne 0 ]]; then
    echo desktop
  elif [[ -n $user ]]; then
    echo "agent+desktop $user"
  else
    echo desktop-as-root
  fi
}

# The environment the desktop program gets as `user`: its home and names,
# the display variables of this session, and the user's own runtime folder
# and session bus when it has them; nothing else of root's.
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
