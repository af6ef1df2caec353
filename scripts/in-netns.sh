#!/usr/bin/env bash
# Runs a command in a private network namespace with its loopback up, so a
# test can bind ports 80 and 443 without touching the machine's own (the
# agent's reverse proxy listens there). Needs root, as the tests run.
#
# The task store and the trust store an agent started by the command would
# write (its restart task, the hosts helper's task, the local authority) are
# folders of the command's own unless its environment names them already:
# the machine's stores are neither read nor changed.
set -euo pipefail
private=$(mktemp -d /tmp/zentrova-netns.XXXXXX)
trap 'rm -rf "$private"' EXIT
export ZENTROVA_TASK_DIR=${ZENTROVA_TASK_DIR:-$private/tasks}
export ZENTROVA_TRUST_DIR=${ZENTROVA_TRUST_DIR:-$private/trust}
export ZENTROVA_TRUST_BUNDLE=${ZENTROVA_TRUST_BUNDLE:-$private/trust-bundle.crt}
export ZENTROVA_TRUST_UPDATE=${ZENTROVA_TRUST_UPDATE:-/bin/true}
unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
