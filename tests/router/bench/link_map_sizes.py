#!/usr/bin/env python3
"""The largest contributors to a program's size, read from the GNU ld link map.

    link_map_sizes.py MAP [TOP]

Counts the bytes of every input section the linker kept in an output section
that takes room in the file (not .bss, not debugging or comments), then prints
them summed per archive and, one by one, the largest pieces: a function or an
object when the library was built one per section, else the archive member.
Objects made by link-time optimisation no longer know their archive; they are
counted together as the program's own code.
"""
import collections
import os
import re
import subprocess
import sys

NO_FILE_ROOM = re.compile(r"^\.(bss|tbss|comment|debug|stab|gnu\.build\.attributes|gnu\.attributes|note\.gnu\.gold)")
# sections that hold many symbols of one object: counted as that object
SHARED_SECTION = re.compile(
    r"^\.(text(\.(unlikely|hot|startup|exit))?|rodata(\.(str|cst)\d+(\.\d+)?)?|data(\.rel(\.ro)?(\.local)?)?|"
    r"tdata|gcc_except_table|eh_frame|init_array|fini_array|preinit_array|ctors|dtors|got|got\.plt|iplt|rela\.iplt|"
    r"note\..*|ARM\..*|igot\.plt)$")
# the prefixes -ffunction-sections and -fdata-sections put before a symbol
SECTION_PREFIX = re.compile(
    r"^\.(text\.(unlikely\.|hot\.|startup\.|exit\.)?|rodata\.|data\.rel\.ro\.(local\.)?|"
    r"data\.rel\.(local\.)?|data\.|tdata\.|gcc_except_table\.)")
ENTRY = re.compile(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.+)$")
NAME_ONLY = re.compile(r"^ (\S+)$")
CONTINUED = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
OUTPUT = re.compile(r"^(\.\S+|\S+)(\s|$)")


def owner(path):
    """The archive a piece came from, or a short name for a lone object."""
    m = re.match(r"^(.*)\((.*)\)$", path)
    if m:
        return os.path.basename(m.group(1)), m.group(2)
    base = os.path.basename(path)
    if ".ltrans" in base or base.endswith(".ltrans.o"):
        return "vexa (link-time optimised)", ""
    return base, ""


def kept_entries(path):
    """(section, size, file) of every input section kept in the file's room."""
    counted = False
    pending = None
    in_memory_map = False
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not in_memory_map:
                in_memory_map = line.startswith("Linker script and memory map")
                continue
            if line.startswith("/DISCARD/"):
                counted = False
                continue
            m = OUTPUT.match(line)
            if m and not line.startswith(" "):
                counted = not NO_FILE_ROOM.match(m.group(1))
                pending = None
                continue
            if not counted:
                continue
            m = ENTRY.match(line)
            if m:
                section, size, where = m.group(1), int(m.group(3), 16), m.group(4)
            elif pending is not None and CONTINUED.match(line):
                c = CONTINUED.match(line)
                section, size, where = pending, int(c.group(2), 16), c.group(3)
            else:
                n = NAME_ONLY.match(line)
                pending = n.group(1) if n and not line.startswith(" *") else None
                continue
            pending = None
            if size == 0 or section.startswith("*"):
                continue
            yield section, size, where.strip()


def read_map(path):
    sizes_by_archive = collections.Counter()
    pieces = collections.Counter()
    for section, size, where in kept_entries(path):
        archive, member = owner(where)
        sizes_by_archive[archive] += size
        symbol = SECTION_PREFIX.sub("", section, count=1)
        if SHARED_SECTION.match(section) or symbol == section or symbol == "":
            key = f"{archive}({member})" if member else archive
            pieces[(key, "")] += size
        else:
            pieces[(symbol, archive)] += size
    return sizes_by_archive, pieces


def demangle(names):
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
        return out.stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return names


def main():
    path = sys.argv[1]
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    by_archive, pieces = read_map(path)
    total = sum(by_archive.values())
    print(f"  sections kept in the file: {total} bytes; per archive:")
    for name, size in by_archive.most_common(top):
        print(f"    {size:>9}  {100.0 * size / total:5.1f}%  {name}")
    print("  largest pieces (a symbol, or an archive member without per-function sections):")
    largest = pieces.most_common(top)
    names = demangle([key for (key, _), _ in largest])
    for ((_, archive), size), name in zip(largest, names):
        if len(name) > 110:
            name = name[:107] + "..."
        print(f"    {size:>9}  {name}" + (f"  [{archive}]" if archive else ""))


if __name__ == "__main__":
    main()
