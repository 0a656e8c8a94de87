#!/usr/bin/env python3
"""Lists the sources the cross check compiles: every .cpp under src/ but those
named in cross/exclude.list (each with its reason). A source that needs a
library the mingw-w64 toolchain lacks, directly or through the project's own
headers, and is not named there makes the listing fail, so that nobody has to
remember to add a new file anywhere."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
src = root / "src"
# Header folders of libraries that have no mingw-w64 build here.
lacking = {"gst": "GStreamer", "glib": "GLib", "openssl": "OpenSSL"}
include = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def exclusions():
    out = {}
    for line in (root / "cross" / "exclude.list").read_text().splitlines():
        path, _, reason = line.partition("#")
        if path.strip():
            out[path.strip()] = reason.strip()
    return out


memo = {}


def needs(path, seen):
    """The lacking library a file reaches, or None."""
    if path in memo:
        return memo[path]
    if path in seen:
        return None
    seen.add(path)
    found = None
    for kind, name in include.findall(path.read_text(errors="replace")):
        top = name.split("/")[0]
        if top in lacking or top.startswith("glib"):
            found = lacking.get(top, "GLib")
            break
        for base in ([path.parent, src] if kind == '"' else [src]):
            candidate = (base / name).resolve()
            if candidate.is_file() and src in candidate.parents:
                found = needs(candidate, seen)
                if found:
                    break
        if found:
            break
    memo[path] = found
    return found


def main():
    skip = exclusions()
    status = 0
    for cpp in sorted(src.rglob("*.cpp")):
        rel = cpp.relative_to(root).as_posix()
        if rel in skip:
            print(f"cross_check: not compiled: {rel} ({skip[rel]})", file=sys.stderr)
            continue
        lib = needs(cpp.resolve(), set())
        if lib:
            print(f"cross_check: {rel} needs {lib}, which mingw-w64 lacks here: "
                  "name it in cross/exclude.list with the reason", file=sys.stderr)
            status = 1
            continue
        print(rel)
    for rel in skip:
        if not (root / rel).is_file():
            print(f"cross_check: cross/exclude.list names a missing file: {rel}", file=sys.stderr)
            status = 1
    return status


sys.exit(main())
