#!/usr/bin/env python3
"""Checks that no file of lib/ or src/ includes a room above its own.

A room is a folder of lib/ (lib/web's sub-folders are rooms of their own) or
of src/ (the files directly in src/ are the room "src/main"). Each room may
include itself and the rooms the table below allows, and nothing else of the
project; system and library headers are not rooms. Exits 1 and names every
include that breaks the table.
"""

import pathlib
import re
import subprocess
import sys

# Each room and the rooms below it that it may include, lowest first.
ALLOWED = {
    "base": set(),
    "net": {"base"},
    "tmpl": {"base"},
    "sqldb": {"base"},
    "migrate": {"base"},
    "metrics": {"base"},
    "redis": {"base", "net"},
    "ratelimit": {"base", "net", "redis"},
    "web/http": {"base", "net"},
    "web/form": {"base", "net", "web/http"},
    "web": {"base", "net", "web/http", "web/form"},
    "web/content": {"base", "net", "tmpl", "web/http", "web"},
    "web/middleware": {"base", "net", "ratelimit", "web/http", "web"},
}
LIBRARY_ROOMS = set(ALLOWED)
# The service's folders, lowest first; each may use every library room and
# the service's rooms below it.
SERVICE_ROOMS = ["types", "models", "controllers", "helper", "routes", "main"]
for below, room in enumerate(SERVICE_ROOMS):
    ALLOWED["src/" + room] = LIBRARY_ROOMS | {"src/" + r for r in SERVICE_ROOMS[:below]}

WEB_ROOMS = {"http", "form", "content", "middleware"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def room_of_path(path):
    """The room a file of the tree lies in, or None outside lib/ and src/."""
    parts = pathlib.PurePosixPath(path).parts
    if parts[0] == "src":
        return "src/" + (parts[1] if len(parts) > 2 else "main")
    if parts[0] != "lib" or len(parts) < 3:
        return None
    if parts[1] == "web" and len(parts) > 3 and parts[2] in WEB_ROOMS:
        return "web/" + parts[2]
    return parts[1]


def room_of_include(target, includer):
    """The room an include names, or None for a header of no room."""
    parts = pathlib.PurePosixPath(target).parts
    if len(parts) < 2:
        # Beside src/main.cpp, or generated into the build (revision.h).
        is_main = includer.startswith("src/") and (ROOT / "src" / target).is_file()
        return "src/main" if is_main else None
    if parts[0] == "web" and len(parts) > 2 and parts[1] in WEB_ROOMS:
        return "web/" + parts[1]
    if parts[0] in LIBRARY_ROOMS:
        return parts[0]
    if parts[0] in SERVICE_ROOMS:
        return "src/" + parts[0]
    return parts[0]


ROOT = pathlib.Path(__file__).resolve().parent.parent


def main():
    root = ROOT
    files = subprocess.run(
        ["git", "ls-files", "lib/*.cpp", "lib/*.h", "src/*.cpp", "src/*.h"],
        cwd=root, check=True, capture_output=True, text=True).stdout.split()
    broken = 0
    for path in files:
        room = room_of_path(path)
        if room is None:
            continue
        for number, line in enumerate((root / path).read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = room_of_include(match.group(1), room)
            if target is None or target == room or target in ALLOWED[room]:
                continue
            print(f'{path}:{number}: room "{room}" includes "{match.group(1)}" '
                  f'of room "{target}", which it may not', file=sys.stderr)
            broken += 1
    if broken:
        print(f"check-layering.py: {broken} include(s) run against the rooms' order",
              file=sys.stderr)
        return 1
    print("check-layering.py: every include keeps to the rooms' order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
