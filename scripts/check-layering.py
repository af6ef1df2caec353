#!/usr/bin/env python3
"""Checks that the includes between our packages match the layering of
docs/architecture.md.

The map holds one fenced block marked `layering`: a line per package
(backend/src/<name>), per program (backend/apps/<name>) and for the test kit
(`testing`), in the form

    name: dep dep ...

(a line that begins with a space goes on with the line above) naming every package whose headers the unit's own files include. A line may
name only units on lines above it, so the block is also the ranking that keeps
the graph free of cycles. Test files (`*_test.cpp`, `*_test_*.cpp`,
`test_*.h`) may include any unit and are not checked.

Fails, naming each offending place:
  - a file that includes "<unit>/..." of a unit its line does not name
    (file:line);
  - a line naming a unit that none of its files includes any more, or a unit
    below it in the block (docs/architecture.md:line);
  - a unit folder without a line, or a line without a folder.

    scripts/check-layering.py          check
    scripts/check-layering.py --print  print the block the includes imply,
                                       in the map's order (new units last)
"""

import os
import re
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAP = "docs/architecture.md"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"')
TEST_FILE = re.compile(r"(_test\.cpp|_test_.*\.(cpp|h))$|^test_.*\.h$")
SOURCE = (".h", ".cpp")


def units():
    """name -> folder (relative to the repository) of every unit."""
    found = {"testing": "backend/testing"}
    for parent in ("backend/src", "backend/apps"):
        for name in sorted(os.listdir(os.path.join(REPO, parent))):
            if os.path.isdir(os.path.join(REPO, parent, name)):
                found[name] = f"{parent}/{name}"
    return found


def read_block(required):
    """[(name, [deps], line number)] of the layering block, in order."""
    with open(os.path.join(REPO, MAP), encoding="utf-8") as f:
        lines = f.read().split("\n")
    rows, inside, seen = [], False, False
    for number, text in enumerate(lines, 1):
        stripped = text.strip()
        if not inside:
            if stripped == "```layering":
                inside, seen = True, True
            continue
        if stripped.startswith("```"):
            break
        continued = text[:1].isspace()
        text = text.split("#", 1)[0].strip()
        if not text:
            continue
        if continued and rows:
            rows[-1][1].extend(text.replace(",", " ").split())
            continue
        name, colon, deps = text.partition(":")
        if not colon:
            sys.exit(f"{MAP}:{number}: expected 'name: dep dep ...', got {text!r}")
        rows.append((name.strip(), deps.replace(",", " ").split(), number))
    if not seen and required:
        sys.exit(f"{MAP}: no ```layering block")
    return rows


def includes(folder, known):
    """{unit: [(path, line number)]} of the units a folder's own files include."""
    found = {}
    for parent, dirs, files in os.walk(os.path.join(REPO, folder)):
        dirs[:] = sorted(d for d in dirs if d != "testdata")
        for name in sorted(files):
            if not name.endswith(SOURCE) or TEST_FILE.search(name):
                continue
            path = os.path.join(parent, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, text in enumerate(f, 1):
                    match = INCLUDE.match(text)
                    if match and match.group(1) in known:
                        found.setdefault(match.group(1), []).append(
                            (os.path.relpath(path, REPO), number))
    return found


def main(argv):
    if argv not in ([], ["--print"]):
        print("usage: scripts/check-layering.py [--print]", file=sys.stderr)
        return 2
    known = units()
    rows = read_block(required=argv != ["--print"])
    used = {name: includes(folder, known) for name, folder in known.items()}
    for name in used:
        used[name].pop(name, None)

    if argv == ["--print"]:
        order = [name for name, _, _ in rows if name in known]
        order += [name for name in known if name not in order]
        width = max(len(name) for name in order) + 1
        for name in order:
            deps = sorted(used[name], key=lambda d: order.index(d), reverse=True)
            line = f"{name + ':':<{width}}"
            for dep in deps:
                if len(line) + 1 + len(dep) > 78:
                    print(line)
                    line = " " * width
                line += " " + dep
            print(line.rstrip())
        return 0

    errors = []
    rank = {}
    for name, deps, number in rows:
        if name in rank:
            errors.append(f"{MAP}:{number}: {name} has a second line")
            continue
        if name not in known:
            errors.append(f"{MAP}:{number}: {name} is no folder of backend/src, "
                          "backend/apps or backend/testing")
        for dep in deps:
            if dep not in rank:
                errors.append(f"{MAP}:{number}: {name} names {dep}, which is not "
                              "on a line above it")
            elif name in known and dep not in used[name]:
                errors.append(f"{MAP}:{number}: {name} names {dep}, but none of "
                              f"its files includes {dep}/ any more")
        rank[name] = set(deps)
    for name, folder in known.items():
        if name not in rank:
            errors.append(f"{folder}: no line for {name} in the layering block "
                          f"of {MAP}")
            continue
        for dep, places in sorted(used[name].items()):
            if dep in rank[name]:
                continue
            allowed = " ".join(sorted(rank[name])) or "nothing of ours"
            for path, number in places:
                errors.append(f"{path}:{number}: {name} includes {dep}/, but its "
                              f"line in {MAP} names only: {allowed}")
    if errors:
        print("\n".join(errors), file=sys.stderr)
        print(f"layering: {len(errors)} problem(s); fix the include, or the "
              f"```layering block of {MAP} (scripts/check-layering.py --print "
              "shows what the includes imply)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
