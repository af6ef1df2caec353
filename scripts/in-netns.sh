#!/usr/bin/env bash
# Runs a command in a private network namespace with its loopback up, so a
# test can bind ports 80 and 443 without touching the machine's own (the
# agent's reverse proxy listens there). Needs root, as the tests run.
#
# The task store, the sudo rules and the trust store an agent or installer
# started by the command would write (the hosts helper's task and its grant,
# the local authority) are folders of the command's own unless its
# environment names them already: the machine's stores are neither read nor
# changed. They lie under /run, root's all the way up, as a task's program
# must (a folder under /tmp never qualifies).
set -euo pipefail
private=$(mktemp -d /run/zentrova-netns.XXXXXX)
chmod 0755 "$private"
trap 'rm -rf "$private"' EXIT
export ZENTROVA_TASK_DIR=${ZENTROVA_TASK_DIR:-$private/tasks}
export ZENTROVA_SUDOERS_DIR=${ZENTROVA_SUDOERS_DIR:-$private/sudoers.d}
export ZENTROVA_TRUST_DIR=${ZENTROVA_TRUST_DIR:-$private/trust}
export ZENTROVA_TRUST_BUNDLE=${ZENTROVA_TRUST_BUNDLE:-$private/trust-bundle.crt}
export ZENTROVA_TRUST_UPDATE=${ZENTROVA_TRUST_UPDATE:-/bin/true}
unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
