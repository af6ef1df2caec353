#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from what clang-format
# makes of it with the root .clang-format; lists the files that differ.
#
#   scripts/check-format.sh        check
#   scripts/check-format.sh --fix  rewrite the files instead
#
# clang-format runs on batches of files, one batch per core: starting it
# once per file cost minutes.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
case "${1:-}" in
  "" | --fix) ;;
  *)
    echo "usage: scripts/check-format.sh [--fix]" >&2
    exit 2
    ;;
esac
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
((${#files[@]} == 0)) && exit 0
batch=$(((${#files[@]} + $(nproc) - 1) / $(nproc)))
if [[ "${1:-}" == "--fix" ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n "$batch" -P "$(nproc)" clang-format -i
  exit 0
fi
# Each file that differs yields "<file>:<line>:<col>: error: code should be
# clang-formatted"; one name per file is kept. Any other failure of
# clang-format is shown and fails the check.
rc=0
out=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n "$batch" -P "$(nproc)" clang-format --dry-run --Werror 2>&1 >/dev/null) || rc=$?
mapfile -t bad < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$out" | sort -u)
if ((rc != 0 && ${#bad[@]} == 0)); then
  echo "clang-format failed:" >&2
  echo "$out" >&2
  exit 1
fi
if ((${#bad[@]} > 0)); then
  echo "not formatted with .clang-format (fix: scripts/check-format.sh --fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
