#!/usr/bin/env bash
# Checks the lock annotations of the backend (GUARDED_BY, REQUIRES, EXCLUDES,
# and the lock orders ACQUIRED_BEFORE and ACQUIRED_AFTER, over base/mutex.h's
# types) with Clang's thread-safety analysis: the
# translation units under backend/src, backend/apps and the test kit
# (backend/testing) that take part in locking are parsed by clang++-16 with
# the flags of the build's compile_commands.json, -fsyntax-only (no second
# build), -Wthread-safety as an error, with -Wthread-safety-beta, the part of
# the analysis that checks lock orders. g++ builds the programs and ignores
# the annotations; this is where they are checked.
#
# A unit takes part when its code names a lock or an annotation (Mutex,
# MutexLock, CondVar, SharedMutex, GUARDED_BY, REQUIRES, EXCLUDES, ...), or
# when it includes one of our headers whose code holds lock code or declares a
# function that needs or takes a lock (REQUIRES, EXCLUDES). The others
# cannot break a lock rule; parsing every unit would take about three times
# as long.
#
#   scripts/check-thread-safety.sh [build-dir [path-part]]
#
# build-dir defaults to build/test; with path-part only the translation
# units whose path contains it are checked (e.g. backend/src/jobs/).
#
# Fails with Clang's diagnostics when a guarded member is used without its
# lock, a lock is taken twice or not released, or a function that needs a
# lock is called without it, or a function takes two locks against their
# declared order (within one function: the analysis does not follow a lock
# taken inside a call).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  -*)
    echo "usage: scripts/check-thread-safety.sh [build-dir [path-part]]" >&2
    exit 2
    ;;
esac
build=$(cd "${1:-$repo/build/test}" && pwd)
clang=${ZENTROVA_CLANG:-clang++-16}
if ! command -v "$clang" >/dev/null; then
  echo "$clang is missing: scripts/setup-deps.sh --test installs it" >&2
  exit 1
fi
if [[ ! -f $build/compile_commands.json ]]; then
  echo "$build/compile_commands.json is missing: configure the build first" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One response file per translation unit: the build's command less what
# only the build needs (compiler, output, -c, warnings: g++ reports those,
# the precompiled header g++ made: each unit is parsed with the includes it
# names), in Clang's spelling.
python3 - "$repo" "$build/compile_commands.json" "$work" "${2:-}" <<'EOF'
import json, os, re, shlex, sys

repo, database, work, only = sys.argv[1:]
roots = tuple(os.path.join(repo, "backend", d) + os.sep for d in ("src", "apps", "testing"))


def code(path):
    with open(path, errors="replace") as f:
        return re.sub(r"//[^\n]*", "", f.read())

unit_words = re.compile(
    r"\b(Mutex|MutexLock|CondVar|SharedMutex|WriterLock|ReaderLock|WriterCondVar"
    r"|GUARDED_BY|PT_GUARDED_BY|REQUIRES|REQUIRES_SHARED|EXCLUDES"
    r"|ACQUIRE|RELEASE|ASSERT_CAPABILITY|RETURN_CAPABILITY|NO_THREAD_SAFETY_ANALYSIS"
    r"|ACQUIRED_BEFORE|ACQUIRED_AFTER)\b")
header_words = re.compile(
    r"\b(MutexLock|CondVar|WriterLock|ReaderLock|WriterCondVar|REQUIRES|REQUIRES_SHARED|EXCLUDES)\b")
includes = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
headers = {}

def header_takes_part(name):
    for folder in ("src", ""):
        path = os.path.join(repo, "backend", folder, name)
        if os.path.isfile(path):
            if path not in headers:
                headers[path] = bool(header_words.search(code(path)))
            return headers[path]
    return False

def takes_part(source):
    text = code(source)
    return bool(unit_words.search(text)) or any(header_takes_part(h) for h in includes.findall(text))

for n, entry in enumerate(json.load(open(database))):
    source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if not source.startswith(roots) or only not in source or not takes_part(source):
        continue
    args = entry.get("arguments") or shlex.split(entry["command"])
    kept = []
    it = iter(args[1:])
    for arg in it:
        if arg == "-o":
            next(it)
        elif arg == "-include":
            header = next(it)
            if not os.path.basename(header).startswith("cmake_pch"):
                kept += [arg, header]
        elif arg == "-c" or arg == source or arg == entry["file"]:
            pass
        elif arg.startswith("-W") and not arg.startswith("-Wl,"):
            pass
        elif arg == "-std=c++23":
            kept.append("-std=c++2b")
        else:
            kept.append(arg)
    kept += [
        "-working-directory", entry["directory"], "-fsyntax-only",
        # libstdc++ 12 offers std::expected only from this value of the
        # macro, which Clang 16 supports but does not yet announce.
        "-Wno-macro-redefined", "-D__cpp_concepts=202002L",
        "-Wthread-safety", "-Wthread-safety-beta",
        "-Werror=thread-safety", "-Werror=thread-safety-beta",
    ]
    kept.append(source)
    with open(os.path.join(work, f"{n:04}.rsp"), "w") as f:
        f.write(" ".join(shlex.quote(a) for a in kept))
EOF

shopt -s nullglob
units=("$work"/*.rsp)
if ((${#units[@]} == 0)); then
  echo "no backend translation units in $build/compile_commands.json" >&2
  exit 1
fi
# Each unit's diagnostics go to its own file, shown whole when it fails.
# The command line is single-quoted on purpose: sh expands it per unit.
# shellcheck disable=SC2016
printf '%s\0' "${units[@]}" |
  xargs -0 -n 1 -P "$(nproc)" sh -c '"$0" @"$1" >"$1.out" 2>&1 || touch "$1.failed"' "$clang"
failed=("$work"/*.rsp.failed)
if ((${#failed[@]} > 0)); then
  for f in "${failed[@]}"; do cat "${f%.failed}.out" >&2; done
  echo "thread-safety check failed in ${#failed[@]} of ${#units[@]} translation units" >&2
  exit 1
fi
echo "thread-safety check: ${#units[@]} translation units clean"
