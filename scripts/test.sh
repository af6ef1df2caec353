#!/usr/bin/env bash
# Checks the formatting of the C++ files and the packages' layering
# (scripts/check-layering.py), builds Zentrova with AddressSanitizer and
# UndefinedBehaviorSanitizer (the desktop program without them) and runs
# every test (labels: unit, integration, e2e, ui, browser), then checks that
# they left the machine's hosts file, trust store, task store and home
# folders as they found them.
#
# Run it as root (sudo ./scripts/test.sh).
#
#   ZENTROVA_TEST_LABELS  a ctest label regex to run only some (e.g. unit)
set -euo pipefail
# The end-to-end tests run in private network and mount namespaces
# (scripts/in-netns.sh, scripts/in-private-hosts.sh) and the last check reads
# every account's home folder: both need root. Said before any long step.
if [[ $(id -u) -ne 0 ]]; then
  echo "scripts/test.sh needs root: run it as 'sudo ./scripts/test.sh' (the end-to-end" \
    "tests run in private network namespaces, and the machine check reads every home folder)" >&2
  exit 1
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/test

"$repo/scripts/setup-deps.sh" --test --desktop
"$repo/scripts/check-format.sh"
# The includes between packages against the layering of docs/architecture.md.
"$repo/scripts/check-layering.py"
# The web UI the desktop program embeds.
(cd "$repo/desktop/ui" && npm run build --silent >/dev/null)
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZENTROVA_SANITIZE=ON \
  -DZENTROVA_BUILD_DESKTOP=ON >/dev/null
cmake --build "$build"
# The lock annotations, checked by Clang over the same compile commands.
"$repo/scripts/check-thread-safety.sh" "$build"

# What no test may change on the machine: the hosts file, the trust store
# (the locally added roots and the bundle built from them), the task store,
# and what the product writes in the accounts' home folders (browser
# certificate databases, the login profile). Tests use private copies or
# folders of their own; one that reaches the real ones fails the run here
# instead of changing the machine unnoticed.
machine_state() {
  local path
  local paths=(/etc/hosts /usr/local/share/ca-certificates /etc/ssl/certs/ca-certificates.crt
    /var/lib/zentrova/tasks)
  while IFS=: read -r _ _ uid _ _ home _; do
    if ((uid == 0 || uid >= 1000)) && [[ $home == /root || $home == /home/* ]]; then
      paths+=("$home/.pki" "$home/.mozilla" "$home/snap/firefox" "$home/.profile")
    fi
  done < <(getent passwd)
  for path in "${paths[@]}"; do
    if [[ ! -e $path ]]; then
      echo "absent $path"
      continue
    fi
    find "$path" -printf '%y %m %u %p\n' | LC_ALL=C sort
    find "$path" -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum
  done
}
state_before=$(mktemp)
trap 'rm -f "$state_before"' EXIT
machine_state >"$state_before"

args=(--test-dir "$build" --output-on-failure -j "$(nproc)")
if [[ -n "${ZENTROVA_TEST_LABELS:-}" ]]; then
  args+=(-L "$ZENTROVA_TEST_LABELS")
fi
status=0
ctest "${args[@]}" || status=$?

# What each failed test said, once more at the very end, where a log cut to
# its first and last lines still shows it.
failed_list=$build/Testing/Temporary/LastTestsFailed.log
if ((status != 0)) && [[ -s $failed_list ]]; then
  echo "== what the failed tests said =="
  cut -d: -f2- "$failed_list" | while read -r name; do
    echo "-- $name"
    awk -v t="Test: $name" '$0 ~ "^[0-9]+/[0-9]+ " t "$" {on = 1; next} on && /^<end of output>/ {exit} on' \
      "$build/Testing/Temporary/LastTest.log" |
      grep -A 25 -E ': Failure$|^\[  FAILED|Timeout|Subprocess aborted|ERROR: AddressSanitizer' | head -n 80 || true
  done
fi

if ! machine_state | diff -u "$state_before" - >&2; then
  echo "the tests changed the machine's hosts file, trust store, task store or a home folder" >&2
  status=1
fi
exit "$status"
