#!/usr/bin/env bash
# Runs a command in a private network namespace with its loopback up, so a
# test can bind ports 80 and 443 without touching the machine's own (the
# agent's reverse proxy listens there). Needs root, as the tests run.
set -euo pipefail
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
