#!/usr/bin/env python3
"""Writes a compilation database for clang-tidy: every source file of the
build's own database, and every header of the project beside them, each
compiled with the flags of its namesake .cpp, else of a source that
includes it (for the macros a test's target defines), else of a source of
its folder, so that include-cleaner also judges what each header includes.

    tidy_database.py BUILD_DATABASE SOURCE_ROOT OUT_FOLDER FOLDER...
"""
import json
import os
import re
import sys


def main():
    database, root, out, folders = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3], sys.argv[4:]
    with open(database) as f:
        entries = json.load(f)
    roots = tuple(os.path.join(root, folder) + os.sep for folder in folders)
    by_file = {}
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if path.startswith(roots):
            by_file[path] = entry
    by_folder = {}
    for path, entry in sorted(by_file.items()):
        by_folder.setdefault(os.path.dirname(path), entry)
    # Each header as sources spell it in their quoted includes, and who does.
    includer = {}
    for path, entry in sorted(by_file.items()):
        with open(path, errors="replace") as f:
            for match in re.finditer(r'^\s*#\s*include\s*"([^"]+)"', f.read(), re.M):
                includer.setdefault(match.group(1), entry)

    def flags_for(header):
        namesake = os.path.splitext(header)[0] + ".cpp"
        if namesake in by_file:
            return by_file[namesake]
        for spelled, entry in includer.items():
            if header.endswith(os.sep + spelled):
                return entry
        # A public header under include/ shares the flags of the library's sources.
        folder = os.path.dirname(header)
        while folder.startswith(root):
            if folder in by_folder:
                return by_folder[folder]
            public = folder.replace(os.sep + "include" + os.sep, os.sep, 1)
            if public != folder and public in by_folder:
                return by_folder[public]
            folder = os.path.dirname(folder)
        return None

    out_entries = list(by_file.values())
    for folder in folders:
        for base, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith(".hpp"):
                    continue
                header = os.path.join(base, name)
                model = flags_for(header)
                if model is None:
                    continue
                source = os.path.realpath(os.path.join(model["directory"], model["file"]))
                if "arguments" in model:
                    arguments = [header if os.path.realpath(os.path.join(model["directory"], a)) == source else a
                                 for a in model["arguments"]]
                    out_entries.append({"directory": model["directory"], "file": header, "arguments": arguments})
                else:
                    command = model["command"].replace(" -c " + model["file"], " -c " + header)
                    out_entries.append({"directory": model["directory"], "file": header, "command": command})
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "compile_commands.json"), "w") as f:
        json.dump(out_entries, f, indent=1)


main()
