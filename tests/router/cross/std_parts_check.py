#!/usr/bin/env python3
"""Fails when the router program carries C++ streams, locales or regular expressions.

    std_parts_check.py MAP

Reads the GNU ld link map of the static program and lists every kept piece of
the C++ library's stream, locale and regex machinery: archive members of
libstdc++ that hold it, and sections (of any archive or of the program's own
link-time optimised code) named after its classes. They cost a third of a
megabyte and start-up work (the standard streams and the global locale are set
up before main), and the program needs none of them: it prints through plain
writes and parses with its own readers.
"""
import collections
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import link_map_sizes  # noqa: E402

MEMBERS = re.compile(
    r"^(ios_init|ios|ios-inst|ios_locale|iostream-inst|istream.*|ostream.*|sstream-inst|lt\d-sstream-inst|"
    r"fstream-inst|streambuf.*|basic_file|string-io-inst|.*locale.*|.*shim_facets|.*codecvt.*|.*_members(_cow)?|"
    r"ctype.*|regex)\.o$")
# mangled class names: std::locale, the stream templates, std::basic_regex and its traits
SECTIONS = re.compile(r"St6locale|basic_(ostream|istream|iostream|ios|streambuf|stringbuf|filebuf|regex)|regex_traits")


def main():
    found = collections.Counter()
    for section, size, where in link_map_sizes.kept_entries(sys.argv[1]):
        archive, member = link_map_sizes.owner(where)
        if archive == "libstdc++.a" and MEMBERS.match(member):
            found[f"libstdc++.a({member})"] += size
        elif SECTIONS.search(section):
            found[f"{section} [{archive}]"] += size
    if found:
        print("the program carries C++ streams, locales or regular expressions:")
        for name, size in found.most_common():
            print(f"  {size:>8}  {name}")
        return 1
    print("no C++ streams, locales or regular expressions in the program")
    return 0


if __name__ == "__main__":
    sys.exit(main())
