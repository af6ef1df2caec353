#!/usr/bin/env bash
# Installs the Debian 12 packages Zentrova needs to build; with --servers
# also the servers it runs (what zentrova-install lays out in bin/), with
# --test those and what its tests and benchmarks need (with the servers, maildev
# from npm for the mail runtime). --desktop, alone or beside one of those,
# adds the desktop program's Qt WebEngine, what its tests run on (Xvfb, a
# tray, a window manager and xdotool, Chromium) and the web UI's npm
# packages (desktop/ui, pinned by its package-lock.json). Idempotent: when
# nothing is missing it only asks dpkg and returns.
#
#   scripts/setup-deps.sh [--servers] [--test] [--desktop]
set -euo pipefail

usage() {
  cat <<'EOT'
usage: scripts/setup-deps.sh [--servers] [--test] [--desktop]

Installs the Debian 12 packages Zentrova needs; with no option only what the
build needs.
  --servers  also the servers zentrova-install lays out (and maildev from npm)
  --test     the servers and what the tests and benchmarks need
  --desktop  the desktop program's Qt WebEngine, its test tools, and the web
             UI's npm packages
  -h, --help this text
EOT
}

build_pkgs=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libyaml-cpp-dev libre2-dev libfmt-dev libssl-dev libcurl4-openssl-dev libzip-dev
)
server_pkgs=(
  apache2 libapache2-mod-php8.2 nginx php8.2-cgi php8.2-cli php8.2-mysql
  php8.2-mbstring php8.2-intl php8.2-zip php8.2-curl php8.2-gd php8.2-bcmath php8.2-soap
  php8.2-sqlite3 php8.2-redis php8.2-memcached
  phpmyadmin ca-certificates
  mariadb-server mariadb-client redis-server memcached msmtp
  libnss3-tools sudo
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev clang-format clang-16 lld
  procps iproute2 util-linux curl wrk openssl python3
)

desktop_pkgs=(
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-qpa-plugins
  libqt6webenginecore6-bin libbrotli-dev fonts-dejavu-core
  xvfb xauth trayer imagemagick chromium xdotool openbox libx11-dev
)

want=("${build_pkgs[@]}")
servers=0
desktop=0
for arg in "$@"; do
  case "$arg" in
    --servers) want+=("${server_pkgs[@]}") servers=1 ;;
    --test) want+=("${server_pkgs[@]}" "${test_pkgs[@]}") servers=1 ;;
    --desktop) want+=("${desktop_pkgs[@]}") desktop=1 ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      # A mistyped option would otherwise install less than asked for and
      # report success.
      echo "setup-deps.sh: unknown option: $arg" >&2
      usage >&2
      exit 2
      ;;
  esac
done
# The Node.js runtime is the machine's node; Debian's when there is none.
if ((servers || desktop)) && ! command -v node >/dev/null; then want+=(nodejs npm); fi
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi

# The mail runtime: no mail catcher is packaged in Debian, so maildev comes
# from npm, pinned by runtimes/maildev/package-lock.json, with the launcher
# and its front (front.js: the web page's gate) beside it; zentrova-install
# links a mail runtime folder to this folder (platform/system_runtimes_posix.cpp
# names it). npm runs again only when the lock file changed; the launcher and
# the front are copied when they differ.
maildev_dir=/var/cache/zentrova/maildev
install_maildev() {
  local src
  src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/runtimes/maildev"
  if ! cmp -s "$src/package-lock.json" "$maildev_dir/.installed-lock.json"; then
    if ! command -v npm >/dev/null; then
      echo "npm is missing: install Node.js 18 or later, then run this again" >&2
      return 1
    fi
    echo "Installing maildev into $maildev_dir"
    "${sudo[@]}" mkdir -p "$maildev_dir"
    "${sudo[@]}" install -m 0644 "$src/package.json" "$src/package-lock.json" "$maildev_dir/"
    (cd "$maildev_dir" &&
      "${sudo[@]}" timeout 600 npm ci --omit=dev --no-audit --no-fund --loglevel=error >/dev/null)
    "${sudo[@]}" cp "$src/package-lock.json" "$maildev_dir/.installed-lock.json"
  fi
  cmp -s "$src/mailpit" "$maildev_dir/mailpit" ||
    "${sudo[@]}" install -m 0755 "$src/mailpit" "$maildev_dir/mailpit"
  cmp -s "$src/front.js" "$maildev_dir/front.js" ||
    "${sudo[@]}" install -m 0644 "$src/front.js" "$maildev_dir/front.js"
}

# The web UI's packages, into desktop/ui/node_modules; done again only when
# its lock file changed.
install_ui() {
  local ui
  ui="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/desktop/ui"
  if cmp -s "$ui/package-lock.json" "$ui/node_modules/.package-lock.json" 2>/dev/null ||
    cmp -s "$ui/package-lock.json" "$ui/node_modules/.installed-lock.json" 2>/dev/null; then
    return 0
  fi
  echo "Installing the web UI's packages into $ui/node_modules"
  (cd "$ui" && timeout 600 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$ui/package-lock.json" "$ui/node_modules/.installed-lock.json"
}

missing=()
for pkg in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]} == 0)); then
  if ((servers)); then install_maildev; fi
  if ((desktop)); then install_ui; fi
  exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The servers the tests run are started by Zentrova itself: keep their
# packages from starting system services while they are installed.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 0755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
# phpMyAdmin is laid out in the root's tools/ and served by Zentrova: its
# package sets up no database and configures no web server of the system.
printf '%s\n' 'phpmyadmin phpmyadmin/dbconfig-install boolean false' \
  'phpmyadmin phpmyadmin/reconfigure-webserver multiselect' |
  "${sudo[@]}" debconf-set-selections
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -q
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "${missing[@]}"
if ((servers)); then install_maildev; fi
if ((desktop)); then install_ui; fi
