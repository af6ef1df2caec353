#!/usr/bin/env bash
# Runs a command in a private mount namespace whose /etc/hosts is a private
# copy of the machine's, so a test can rewrite the hosts file (and resolve
# names through it) without touching the real one. The copy lives only as
# long as the namespace; ZENTROVA_PRIVATE_HOSTS=1 tells the command so.
# Needs root, as the tests run.
set -euo pipefail
exec unshare --mount --propagation private -- sh -c 'set -e
  copy=$(mktemp /tmp/zentrova-private-hosts.XXXXXX)
  cat /etc/hosts >"$copy" && chmod 0644 "$copy"
  mount --bind "$copy" /etc/hosts
  rm -f "$copy"
  export ZENTROVA_PRIVATE_HOSTS=1
  exec "$@"' sh "$@"
