#!/usr/bin/env python3
"""Checks that the includes and links between our packages match the
layering of docs/architecture.md, and that only the platform layer holds
Windows-specific code.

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
  - a unit folder without a line, or a line without a folder;
  - a unit whose CMakeLists.txt links a package (zentrova::<name>) that none
    of its files includes, or that does not link a package its files include
    (targets built only from test files may link anything), or that links
    zentrova::platform_windows outside platform;
  - outside backend/src/platform, a Windows-specific file or name in a
    non-test file: a file name with "windows" or "win32", WIN32 in CMake,
    <windows.h>, _WIN32, HKEY_..., ERROR_CANCELLED or a name holding Windows,
    Win32, UAC, Netstat, Tasklist, Taskkill or Schtasks in code, and in string
    literals .exe/.bat/.cmd/.ps1 names, netstat, tasklist, taskkill, schtasks,
    powershell, uac, a drive letter (C:\\) or a task folder (\\Zentrova\\).
    Comments are not read: they may say what a step stands in for.

    scripts/check-layering.py          check
    scripts/check-layering.py --print  print the block the includes imply,
                                       in the map's order (new units last)
"""

import os
import re
import sys
from collections import defaultdict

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


# ---- Windows-specific code outside the platform layer

PLATFORM = "platform"
WINDOWS_FILE = re.compile(r"(?i)(^|[^a-z])win(dows|32)([^a-z]|$)")
WINDOWS_CODE = re.compile(
    r"\b_?WIN32\b|<windows\.h>|\bHKEY_\w*|\bERROR_CANCELLED\b"
    r"|\w*(?:Windows|Win32|UAC|Netstat|Tasklist|Taskkill|Schtasks)\w*")
WINDOWS_TEXT = re.compile(
    r"(?i)\w\.(?:exe|bat|cmd|ps1)\b|\b(?:netstat|tasklist|taskkill|schtasks|powershell|uac)\b"
    r"|\bhkey_|(?<![a-z0-9])[a-z]:\\|\\zentrova\\")
CMAKE_WINDOWS = re.compile(r"\bWIN32\b")


TOKEN = re.compile(
    r"//[^\n]*|/\*.*?\*/"
    r'|(?<![\w])(?:u8|[uUL])?R"(?P<delim>[^()\\ ]{0,16})\((?P<raw>.*?)\)(?P=delim)"'
    r'|"(?P<text>(?:[^"\\\n]|\\.)*)"'
    r"|'(?:[^'\\\n]|\\.)*'", re.S)


def split_source(text):
    """(code, [(line, literal)]) of a C++ file: the code with comments and
    literals blanked (line breaks kept), and the string literals' insides
    with the line each begins on."""
    code, literals = [], []
    last, line = 0, 1
    for match in TOKEN.finditer(text):
        code.append(text[last:match.start()])
        line += text.count("\n", last, match.start())
        literal = match.group("raw")
        if literal is None:
            literal = match.group("text")
        if literal is not None:
            literals.append((line, literal))
        breaks = match.group(0).count("\n")
        code.append('""' + "\n" * breaks)
        line += breaks
        last = match.end()
    code.append(text[last:])
    return "".join(code), literals


def windows_markers(known):
    """file:line texts of Windows-specific names outside platform."""
    errors = []
    for name, folder in known.items():
        if name in (PLATFORM, "testing"):
            continue
        for parent, dirs, files in os.walk(os.path.join(REPO, folder)):
            dirs[:] = sorted(d for d in dirs if d != "testdata")
            for file in sorted(files):
                if TEST_FILE.search(file):
                    continue
                path = os.path.join(parent, file)
                rel = os.path.relpath(path, REPO)
                if WINDOWS_FILE.search(file):
                    errors.append(f"{rel}: a Windows file in {name}")
                if file == "CMakeLists.txt":
                    with open(path, encoding="utf-8") as f:
                        for number, text in enumerate(f, 1):
                            if CMAKE_WINDOWS.search(text.split("#", 1)[0]):
                                errors.append(f"{rel}:{number}: WIN32 in {name}'s build")
                    continue
                if not file.endswith(SOURCE):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    code, literals = split_source(f.read())
                for number, text in enumerate(code.split("\n"), 1):
                    for match in WINDOWS_CODE.finditer(text):
                        errors.append(f"{rel}:{number}: {match.group(0)} in {name}'s code")
                for number, text in literals:
                    match = WINDOWS_TEXT.search(text)
                    if match:
                        errors.append(f"{rel}:{number}: {match.group(0)!r} in a text of {name}")
    return errors


# ---- CMake links against includes

CMAKE_CALL = re.compile(r"\b(\w+)\s*\(([^()]*)\)")
LINKED = re.compile(r"\bzentrova::(\w+)")


def links(folder, known):
    """(CMakeLists.txt path, {unit: line}, first line of a link call) of the
    packages a unit's own targets link; targets built from test files only
    are left out."""
    path = os.path.join(REPO, folder, "CMakeLists.txt")
    rel = os.path.relpath(path, REPO)
    if not os.path.exists(path):
        return rel, {}, 0
    with open(path, encoding="utf-8") as f:
        text = "\n".join(line.split("#", 1)[0] for line in f.read().split("\n"))
    test_targets, found, first = set(), {}, 0
    calls = [(m.group(1), m.group(2).split(), text.count("\n", 0, m.start()) + 1, m)
             for m in CMAKE_CALL.finditer(text)]
    for command, args, _, _ in calls:
        if command in ("add_executable", "add_library") and args:
            sources = [a for a in args[1:] if a.endswith((".cpp", ".h"))]
            if sources and all(TEST_FILE.search(os.path.basename(s)) for s in sources):
                test_targets.add(args[0])
    for command, args, number, match in calls:
        if command == "zentrova_package":
            deps = args[args.index("DEPS") + 1:] if "DEPS" in args else []
        elif command == "target_link_libraries" and args and args[0] not in test_targets:
            deps = args[1:]
        else:
            continue
        first = first or number
        for dep in deps:
            unit = LINKED.fullmatch(dep)
            if unit:
                where = number + text.count("\n", match.start(), match.start(2) +
                                             match.group(2).find(dep))
                found.setdefault(unit.group(1), where)
    return rel, found, first


def link_errors(known, used):
    errors = []
    for name, folder in known.items():
        rel, linked, first = links(folder, known)
        for dep, number in sorted(linked.items()):
            if dep == "platform_windows" and name != PLATFORM:
                errors.append(f"{rel}:{number}: {name} links zentrova::platform_windows, "
                              "the Windows half's pure parts, which only platform and "
                              "tests link")
            elif dep in known and dep != name and dep not in used[name]:
                errors.append(f"{rel}:{number}: {name} links zentrova::{dep}, but none of "
                              f"its files includes {dep}/: remove the link")
        for dep, places in sorted(used[name].items()):
            if dep not in linked:
                path, number = places[0]
                errors.append(f"{rel}:{first}: {name} includes {dep}/ ({path}:{number}) "
                              f"but does not link zentrova::{dep}")
    return errors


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
    errors += link_errors(known, used)
    errors += [f"{e}: Windows code belongs in backend/src/platform (windows/)"
               for e in windows_markers(known)]
    if errors:
        print("\n".join(errors), file=sys.stderr)
        print(f"layering: {len(errors)} problem(s); fix the include, link or "
              f"name, or the ```layering block of {MAP} (scripts/check-layering.py "
              "--print shows what the includes imply)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
