#!/usr/bin/env bash
# Runs a command in a private mount namespace whose /etc/hosts is a file of
# its own and whose /etc/sudoers.d is a private copy (ZENTROVA_SUDOERS_DIR
# names it, so the sudo rules an installation writes there are the ones sudo
# reads, and the machine's are never changed), written here with the loopback names only (localhost is
# 127.0.0.1, where the servers listen): a test can rewrite the
# hosts file (and resolve names through it) without touching the real one,
# and what the machine's file holds (a Zentrova block from earlier use, say)
# changes no result. The file lives only as long as the namespace;
# ZENTROVA_PRIVATE_HOSTS=1 tells the command so. Needs root, as the tests
# run.
set -euo pipefail
exec unshare --mount --propagation private -- sh -c 'set -e
  file=$(mktemp /tmp/zentrova-private-hosts.XXXXXX)
  printf "127.0.0.1\tlocalhost\n::1\tip6-localhost ip6-loopback\n" >"$file"
  chmod 0644 "$file"
  mount --bind "$file" /etc/hosts
  rm -f "$file"
  if [ -d /etc/sudoers.d ]; then
    rules=$(mktemp -d /run/zentrova-private-sudoers.XXXXXX)
    cp -a /etc/sudoers.d/. "$rules"/
    mount -t tmpfs -o mode=0755 zentrova-sudoers /etc/sudoers.d
    cp -a "$rules"/. /etc/sudoers.d/
    rm -rf "$rules"
    export ZENTROVA_SUDOERS_DIR=/etc/sudoers.d
  fi
  export ZENTROVA_PRIVATE_HOSTS=1
  exec "$@"' sh "$@"
