#!/usr/bin/env bash
# Installs the Debian 12 packages Zentrova needs to build; with --servers
# also the servers it runs (what zentrova-install lays out in bin/), with
# --test those and what its tests and benchmarks need. Idempotent: when nothing is missing it only
# asks dpkg and returns.
set -euo pipefail

build_pkgs=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libyaml-cpp-dev libre2-dev libfmt-dev libssl-dev libcurl4-openssl-dev libzip-dev
)
server_pkgs=(
  apache2 libapache2-mod-php8.2 nginx php8.2-cgi php8.2-cli php8.2-mysql
  mariadb-server mariadb-client redis-server memcached
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev clang-format
  procps iproute2 util-linux curl wrk openssl
)

want=("${build_pkgs[@]}")
case "${1:-}" in
  --servers) want+=("${server_pkgs[@]}") ;;
  --test) want+=("${server_pkgs[@]}" "${test_pkgs[@]}") ;;
esac

missing=()
for pkg in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
((${#missing[@]} == 0)) && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
# The servers the tests run are started by Zentrova itself: keep their
# packages from starting system services while they are installed.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 0755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -q
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "${missing[@]}"
