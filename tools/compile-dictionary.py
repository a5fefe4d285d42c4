#!/usr/bin/env python3
"""Compiles the embedded data dictionary into C++ tables at build time.

Usage: tools/compile-dictionary.py DICOMtags.deflate OUTPUT.cpp

Reads the raw deflate stream that the library embeds as "Resource_DICOMtags", reads its text by the rules
of DICOMDataDictionary::ReadBuffer (lines ended by CR LF, six fields split at backslashes, x digits read as
F, VR and VM lists split at commas, VM bounds) and writes the entries as constant tables, with the index of
the first entry of each tag and the sorted list of VRs. The program then finds the dictionary without
inflating or parsing anything at start-up; a test checks that the tables equal the runtime parse.
"""

import os
import sys
import zlib


def lines_of(text):
    """The contents of the lines: a line ends at the first LF after a CR since it began, and its content
    is everything before its last two characters; text after the last such LF is ignored."""
    start, saw_cr = 0, False
    for i, c in enumerate(text):
        if c == "\r":
            saw_cr = True
        elif c == "\n" and saw_cr:
            yield text[start:i - 1]
            start, saw_cr = i + 1, False


def hex_field(field):
    value = 0
    for c in field:
        if c in "xX":
            digit = 15
        elif c in "0123456789abcdefABCDEF":
            digit = int(c, 16)
        else:
            break
        value = ((value << 4) | digit) & 0xFFFF
    return value


def split_commas(field):
    return field.split(",") if field else []


def read_decimal(text, pos):
    value = 0
    while pos < len(text) and text[pos] in "0123456789":
        value = min(value * 10 + int(text[pos]), 2**31 - 1)
        pos += 1
    return value, pos


def vm_bounds(vms):
    low = high = 1
    for item in vms:
        if len(item) == 1:
            if item in "0123456789":
                low = high = int(item)
            return low, high
        pos = 0
        first, pos = read_decimal(item, pos)
        low = high = first or 1
        while pos < len(item) and item[pos] not in "0123456789" and item[pos] != "n":
            pos += 1
        if pos >= len(item):
            return low, high
        second, pos = read_decimal(item, pos)
        if pos < len(item) and item[pos] == "n":
            high = -second if second > 0 else -1
        elif second > 0:
            high = second
    return low, high


def literal(text):
    """A C++ string_view literal of the ISO 8859-1 text, bytes outside printable ASCII as octal escapes."""
    out = []
    for c in text:
        code = ord(c)
        if c in '"\\?' or code < 0x20 or code > 0x7E:
            out.append("\\%03o" % code)
        else:
            out.append(c)
    return '"' + "".join(out) + '"sv'


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: compile-dictionary.py DICOMtags.deflate OUTPUT.cpp")
    with open(sys.argv[1], "rb") as f:
        text = zlib.decompressobj(-15).decompress(f.read()).decode("latin-1")

    entries = []
    for line in lines_of(text):
        fields = line.split("\\")
        if len(fields) != 6:
            continue
        group, element, name, keyword, vr, vm = fields
        vrs, vms = split_commas(vr), split_commas(vm)
        entries.append({
            "group": hex_field(group), "element": hex_field(element), "name": name, "keyword": keyword,
            "vrs": vrs, "vms": vms,
            "groupMask": group if any(c in "xX" for c in group) else "",
            "elementMask": element if any(c in "xX" for c in element) else "",
            "bounds": vm_bounds(vms),
        })
    if not entries:
        sys.exit("compile-dictionary: no entry in " + sys.argv[1])

    # Lists of VRs and VMs share one pool of items; equal lists are written once.
    pool, lists = [], {}

    def span(items):
        if not items:
            return "{}"
        key = tuple(items)
        if key not in lists:
            lists[key] = len(pool)
            pool.extend(items)
        return "{Items + %d, %d}" % (lists[key], len(items))

    rows = []
    for e in entries:
        masked = 1 if e["groupMask"] or e["elementMask"] else 0
        rows.append("    {0x%04X, 0x%04X, %s, %s, %s, %s, %d, %s, %s, %d, %d}," % (
            e["group"], e["element"], literal(e["name"]), literal(e["keyword"]), span(e["vrs"]),
            span(e["vms"]), masked, literal(e["groupMask"]), literal(e["elementMask"]), e["bounds"][0],
            e["bounds"][1]))

    first = {}
    for position, e in enumerate(entries):
        first.setdefault(e["group"] << 16 | e["element"], position)
    index = ["    {0x%08X, %d}," % (key, first[key]) for key in sorted(first)]

    vr_list = []
    for e in entries:
        for vr in e["vrs"]:
            if vr.upper() not in (v.upper() for v in vr_list):
                vr_list.append(vr)
    vr_list.sort(key=lambda v: [ord(c) - 32 if "a" <= c <= "z" else ord(c) for c in v])

    output = "\n".join([
        "// Made from DICOMtags.deflate by tools/compile-dictionary.py at build time; not to be edited.",
        '#include "DICOMDataDictionary.h"',
        "",
        "namespace {",
        "using namespace std::string_view_literals;",
        "constexpr std::string_view Items[] = {",
        "\n".join("    %s," % literal(item) for item in pool),
        "};",
        "constexpr DictionaryEntry Entries[] = {",
        "\n".join(rows),
        "};",
        "constexpr DictionaryIndexEntry Index[] = {",
        "\n".join(index),
        "};",
        "constexpr std::string_view VRs[] = {",
        "\n".join("    %s," % literal(vr) for vr in vr_list),
        "};",
        "} // namespace",
        "",
        "extern constinit const CompiledDictionary CompiledDICOMtags{Entries, Index, VRs};",
        "",
    ])
    with open(sys.argv[2] + ".tmp", "w", encoding="ascii") as f:
        f.write(output)
    os.replace(sys.argv[2] + ".tmp", sys.argv[2])


if __name__ == "__main__":
    main()
