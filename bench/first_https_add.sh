#!/usr/bin/env bash
# The first HTTPS site of a fresh installation, timed as the user meets it:
# `zentrova-install --user <account> --refresh-hosts` as root, the agent
# started as the account, then three HTTPS sites added through the API with
# `curl`. The hosts helper does its real steps through its sudo rule, and
# `update-ca-certificates` (Java hook included) really runs, on bind-mounted
# copies of the trust store; the hosts file, the sudo rules and the task
# store are private to the run, and the account's browser database is made
# in a temporary home. Nothing of the machine's changes.
#
#   sudo bench/first_https_add.sh <account> [build folder, default build/test]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
user=${1:?usage: first_https_add.sh <account> [build folder]}
build=${2:-$repo/build/test}

if [[ -z ${ZENTROVA_FIRST_ADD_INNER:-} ]]; then
  export ZENTROVA_FIRST_ADD_INNER=1
  exec "$repo/scripts/in-netns.sh" "$repo/scripts/in-private-hosts.sh" "$0" "$@"
fi

# The machine's trust store, as copies only this run sees.
unset ZENTROVA_TRUST_DIR ZENTROVA_TRUST_BUNDLE ZENTROVA_TRUST_UPDATE
copies=$(mktemp -d /run/zentrova-bench.XXXXXX)
for dir in /etc/ssl/certs /usr/local/share/ca-certificates; do
  mkdir -p "$copies$dir"
  cp -a "$dir/." "$copies$dir/"
  mount --bind "$copies$dir" "$dir"
done
cp /etc/ca-certificates.conf "$copies/ca-certificates.conf"
mount --bind "$copies/ca-certificates.conf" /etc/ca-certificates.conf

work=$(mktemp -d /tmp/zentrova-first-add.XXXXXX)
chown "$user:" "$work"
trap 'rm -rf "$work" "$copies"' EXIT
home=$work/home
root=$work/root
install -d -o "$user" -g "$(id -g "$user")" "$home"
export ZENTROVA_SESSION_HOME=$home

seconds() { echo "$(date +%s.%N) - $1" | bc; }
begin=$(date +%s.%N)
"$build/backend/apps/zentrova-install/zentrova-install" --user "$user" --refresh-hosts "$root" \
  >"$work/install.log" 2>&1
echo "installation: $(seconds "$begin") s"

port=$(awk '/apiPort:/ {print $2; exit}' "$root/Zentrova.yaml")
cd "$root/agent"
started=$(date +%s.%N)
setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- env -i \
  ZENTROVA_TASK_DIR="$ZENTROVA_TASK_DIR" ZENTROVA_SUDOERS_DIR="$ZENTROVA_SUDOERS_DIR" \
  ZENTROVA_SESSION_HOME="$home" HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/bin:/bin \
  ./zentrova-agent 2>"$work/agent.log" &
agent=$!
for _ in $(seq 400); do
  curl -s -o /dev/null "http://127.0.0.1:$port/v1/health" && break
  sleep 0.05
done
echo "first agent start, to its first answer: $(seconds "$started") s"

reloads() { grep -c 'router: routes reloaded' "$work/agent.log" || true; }
for domain in first.test second.test third.test; do
  before=$(reloads)
  curl -s -o "$work/reply" -w "$domain: %{http_code} in %{time_total} s\n" \
    -X POST "http://127.0.0.1:$port/v1/sites/add-new" \
    -d "{\"domain\":\"$domain\",\"siteRoot\":\"$work/sites/$domain\",\"webServerID\":\"web-default\",\"ssl\":{\"enabled\":true}}"
  grep -q '"ok":true' "$work/reply" || cat "$work/reply"
  python3 -c 'import json, sys, datetime as d
s = json.load(open(sys.argv[1]))
t = lambda k: d.datetime.fromisoformat(s[k][:26].rstrip("Z"))
print("  the hosts helper'"'"'s run: %.2f s" % (t("finishedAt") - t("startedAt")).total_seconds())' \
    "$root/agent/hosts_last_run.json"
  echo "  router reloads: $(($(reloads) - before))"
done
kill "$agent"
wait "$agent" || true
