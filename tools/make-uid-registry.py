#!/usr/bin/env python3
"""Makes the table of standard UIDs of the UID registry from the DICOM UID registry.

Usage: tools/make-uid-registry.py [uid-registry.tsv [uid-registry-2024d.tsv]]

Reads the registry (default: ../shared/dicom-standard/uid-registry.tsv beside the repository: uid, name, type,
info, retired, keyword, tab separated) and writes SharedFiles/DICOMSOPTable.cpp: the 440 standard rows of
the registry in their fixed order, each with its name, type code and group code.

The UIDs, their order and their codes are fixed by ROWS below; only the names come from the registry. A
retired UID's name gets " (Retired)", as the standard's own table writes it, so that a retired class and its
successor of the same name stay apart. UIDs the registry file lacks take their name from EXTRA_NAMES.

The newer edition of the registry (default: uid-registry-2024d.tsv beside the first) gives the rows that
follow the fixed ones: every UID of it that neither the 440 standard rows nor the private rows hold, in the
registry's order, with its name from there and the codes NEWER_CODES gives it by what it is.
"""

import os
import re
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_SOURCE = os.path.join(REPO, "..", "shared", "dicom-standard", "uid-registry.tsv")
NEWER_SOURCE_NAME = "uid-registry-2024d.tsv"
OUTPUT = os.path.join(REPO, "SharedFiles", "DICOMSOPTable.cpp")
ROOT = "1.2.840.10008."
MAX_TEXT = 127

# Row numbers, Type, Group, and the UIDs below the root 1.2.840.10008: "; " between UIDs, braces listing the
# last components of UIDs that share the rest ("1.2.4.{50, 51}", "1.4.1.{1 to 18}").
ROWS = [
    ("1", 0, 0, "1.1"),
    ("2-43", 0, 2, "1.2; 1.2.1; 1.2.1.99; 1.2.2; 1.2.4.{50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 70, 80, 81, 90, 91, 92, 93, 94, 95, 100, 101, 102, 103, 104, 105, 106, 107, 108}; 1.2.5; 1.2.6.{1, 2}"),
    ("44-77", 0, 0, "1.2.7.{1, 2, 3}; 1.3.10; 1.4.1.{1 to 18}; 1.4.2.{1, 2}; 1.4.3.{1, 2}; 1.5.{1 to 8}"),
    ("78", 0, 3, "1.9"),
    ("79", 0, 0, "1.20"),
    ("80-84", 0, 3, "1.20.1; 1.20.1.1; 1.20.2; 1.20.2.1; 1.40"),
    ("85", 0, 0, "1.40.1"),
    ("86", 0, 3, "1.42"),
    ("87-101", 0, 0, "1.42.1; 2.6.1; 2.16.{4 to 15}; 3.1.1.1"),
    ("102-113", 0, 3, "3.1.2.1.{1, 4}; 3.1.2.2.1; 3.1.2.3.{1, 2, 3, 4, 5}; 3.1.2.5.{1, 4, 5}; 3.1.2.6.1"),
    ("114", 0, 0, "4.2"),
    ("115-133", 0, 5, "5.1.1.{1, 2, 4}; 5.1.1.4.{1, 2}; 5.1.1.9; 5.1.1.9.1; 5.1.1.{14, 15, 16}; 5.1.1.16.376; 5.1.1.17; 5.1.1.17.376; 5.1.1.18; 5.1.1.18.1; 5.1.1.{22, 23, 24}; 5.1.1.24.1"),
    ("134-140", 0, 0, "5.1.1.{25, 26, 27, 29, 30, 31, 32}"),
    ("141", 0, 5, "5.1.1.33"),
    ("142-143", 0, 0, "5.1.1.40; 5.1.1.40.1"),
    ("144-158", 1, 1, "5.1.4.1.1.1; 5.1.4.1.1.1.1; 5.1.4.1.1.1.1.1; 5.1.4.1.1.1.2; 5.1.4.1.1.1.2.1; 5.1.4.1.1.1.3; 5.1.4.1.1.1.3.1; 5.1.4.1.1.2; 5.1.4.1.1.2.{1, 2}; 5.1.4.1.1.3; 5.1.4.1.1.3.{1, 2}; 5.1.4.1.1.4; 5.1.4.1.1.4.1"),
    ("159", 16, 1, "5.1.4.1.1.4.2"),
    ("160-170", 1, 1, "5.1.4.1.1.4.{3, 4}; 5.1.4.1.1.{5, 6}; 5.1.4.1.1.6.{1, 2}; 5.1.4.1.1.7; 5.1.4.1.1.7.{1, 2, 3, 4}"),
    ("171-172", 0, 1, "5.1.4.1.1.{8, 9}"),
    ("173-188", 13, 0, "5.1.4.1.1.9.1; 5.1.4.1.1.9.1.{1, 2, 3}; 5.1.4.1.1.9.2.1; 5.1.4.1.1.9.3.1; 5.1.4.1.1.9.4.{1, 2}; 5.1.4.1.1.9.5.1; 5.1.4.1.1.9.6.{1, 2}; 5.1.4.1.1.9.7.{1, 2, 3, 4}; 5.1.4.1.1.9.8.1"),
    ("189-190", 0, 0, "5.1.4.1.1.{10, 11}"),
    ("191-195", 12, 1, "5.1.4.1.1.11.{1, 2, 3, 4, 5}"),
    ("196-201", 0, 1, "5.1.4.1.1.11.{6 to 11}"),
    ("202-206", 1, 1, "5.1.4.1.1.12.1; 5.1.4.1.1.12.1.1; 5.1.4.1.1.12.2; 5.1.4.1.1.12.2.1; 5.1.4.1.1.12.3"),
    ("207", 0, 1, "5.1.4.1.1.12.77"),
    ("208-215", 1, 1, "5.1.4.1.1.13.1.{1 to 5}; 5.1.4.1.1.14.{1, 2}; 5.1.4.1.1.20"),
    ("216-217", 0, 1, "5.1.4.1.1.{30, 40}"),
    ("218", 17, 1, "5.1.4.1.1.66"),
    ("219", 18, 1, "5.1.4.1.1.66.1"),
    ("220", 19, 1, "5.1.4.1.1.66.2"),
    ("221-222", 0, 1, "5.1.4.1.1.66.{3, 4}"),
    ("223", 25, 1, "5.1.4.1.1.66.5"),
    ("224", 27, 1, "5.1.4.1.1.66.6"),
    ("225", 21, 1, "5.1.4.1.1.67"),
    ("226-227", 26, 1, "5.1.4.1.1.68.{1, 2}"),
    ("228-237", 1, 1, "5.1.4.1.1.77.1; 5.1.4.1.1.77.1.1; 5.1.4.1.1.77.1.1.1; 5.1.4.1.1.77.1.2; 5.1.4.1.1.77.1.2.1; 5.1.4.1.1.77.1.{3, 4}; 5.1.4.1.1.77.1.4.1; 5.1.4.1.1.77.1.5.{1, 2}"),
    ("238", 22, 1, "5.1.4.1.1.77.1.5.3"),
    ("239-242", 1, 1, "5.1.4.1.1.77.1.5.{4, 5, 6, 7}"),
    ("243", 0, 1, "5.1.4.1.1.77.1.5.8"),
    ("244-246", 1, 1, "5.1.4.1.1.77.1.{6, 7}; 5.1.4.1.1.77.2"),
    ("247-251", 24, 1, "5.1.4.1.1.78.{1 to 5}"),
    ("252", 0, 1, "5.1.4.1.1.78.6"),
    ("253", 24, 1, "5.1.4.1.1.78.7"),
    ("254-255", 0, 1, "5.1.4.1.1.78.8; 5.1.4.1.1.79.1"),
    ("256", 24, 1, "5.1.4.1.1.80.1"),
    ("257-258", 0, 1, "5.1.4.1.1.81.1; 5.1.4.1.1.82.1"),
    ("259-267", 14, 1, "5.1.4.1.1.88.{1, 2, 3, 4, 11, 22, 33, 34, 35}"),
    ("268", 0, 1, "5.1.4.1.1.88.40"),
    ("269", 14, 1, "5.1.4.1.1.88.50"),
    ("270", 15, 1, "5.1.4.1.1.88.59"),
    ("271-280", 14, 1, "5.1.4.1.1.88.{65, 67, 68, 69, 70, 71, 72, 73, 74, 75}"),
    ("281", 28, 1, "5.1.4.1.1.90.1"),
    ("282-286", 20, 1, "5.1.4.1.1.104.{1 to 5}"),
    ("287-288", 1, 1, "5.1.4.1.1.128; 5.1.4.1.1.128.1"),
    ("289", 0, 1, "5.1.4.1.1.129"),
    ("290", 1, 1, "5.1.4.1.1.130"),
    ("291", 12, 1, "5.1.4.1.1.131"),
    ("292-294", 0, 1, "5.1.4.1.1.200.{1, 2, 3}"),
    ("295-297", 0, 4, "5.1.4.1.1.200.{4, 5, 6}"),
    ("298", 0, 1, "5.1.4.1.1.200.8"),
    ("299", 1, 1, "5.1.4.1.1.481.1"),
    ("300", 8, 1, "5.1.4.1.1.481.2"),
    ("301", 9, 1, "5.1.4.1.1.481.3"),
    ("302", 0, 1, "5.1.4.1.1.481.4"),
    ("303", 10, 1, "5.1.4.1.1.481.5"),
    ("304", 0, 1, "5.1.4.1.1.481.6"),
    ("305", 11, 1, "5.1.4.1.1.481.7"),
    ("306", 23, 1, "5.1.4.1.1.481.8"),
    ("307", 0, 1, "5.1.4.1.1.481.9"),
    ("308-318", 29, 1, "5.1.4.1.1.481.{10 to 20}"),
    ("319-327", 0, 1, "5.1.4.1.1.501.1; 5.1.4.1.1.501.2.{1, 2}; 5.1.4.1.1.501.{3, 4, 5, 6}; 5.1.4.1.1.601.{1, 2}"),
    ("328-342", 0, 4, "5.1.4.1.2.1.{1, 2, 3}; 5.1.4.1.2.2.{1, 2, 3}; 5.1.4.1.2.3.{1, 2, 3}; 5.1.4.1.2.4.{2, 3}; 5.1.4.1.2.5.3; 5.1.4.20.{1, 2, 3}"),
    ("343-356", 0, 3, "5.1.4.{31, 32}; 5.1.4.32.{1, 2, 3}; 5.1.4.33; 5.1.4.34.{1, 2, 3, 4}; 5.1.4.34.4.{1, 2, 3, 4}"),
    ("357-359", 0, 0, "5.1.4.34.5; 5.1.4.34.5.1; 5.1.4.34.6"),
    ("360-364", 0, 3, "5.1.4.34.6.{1 to 5}"),
    ("365", 0, 1, "5.1.4.34.7"),
    ("366-367", 0, 3, "5.1.4.34.{8, 9}"),
    ("368", 0, 1, "5.1.4.34.10"),
    ("369-371", 0, 4, "5.1.4.37.{1, 2, 3}"),
    ("372", 3, 1, "5.1.4.38.1"),
    ("373-375", 3, 4, "5.1.4.38.{2, 3, 4}"),
    ("376", 4, 1, "5.1.4.39.1"),
    ("377-379", 4, 4, "5.1.4.39.{2, 3, 4}"),
    ("380-381", 0, 4, "5.1.4.{41, 42}"),
    ("382", 5, 1, "5.1.4.43.1"),
    ("383-385", 5, 4, "5.1.4.43.{2, 3, 4}"),
    ("386", 6, 1, "5.1.4.44.1"),
    ("387-389", 6, 4, "5.1.4.44.{2, 3, 4}"),
    ("390", 7, 1, "5.1.4.45.1"),
    ("391-393", 7, 4, "5.1.4.45.{2, 3, 4}"),
    ("394-440", 0, 0, "7.1.{1, 2}; 8.1.1; 10.{1, 2, 3, 4}; 15.0.3.{1 to 31}; 15.0.4.{1 to 8}; 15.1.1"),
]

# Type and Group of the UIDs of the newer registry that follow the fixed rows (below the root 1.2.840.10008),
# by what they are: transfer syntaxes 0/2; image storage 1/1; waveform storage 13/0; presentation states
# 12/1; structured reports 14/1; second-generation RT objects 29/1; other storage 0/1; queries 0/4;
# management services and their well-known instances 0/3; coding schemes and frames of reference 0/0.
NEWER_CODES = {
    "1.2.1.98": (0, 2),
    "1.2.4.100.1": (0, 2),
    "1.2.4.101.1": (0, 2),
    "1.2.4.102.1": (0, 2),
    "1.2.4.103.1": (0, 2),
    "1.2.4.104.1": (0, 2),
    "1.2.4.105.1": (0, 2),
    "1.2.4.106.1": (0, 2),
    "1.2.4.110": (0, 2),
    "1.2.4.111": (0, 2),
    "1.2.4.112": (0, 2),
    "1.2.4.201": (0, 2),
    "1.2.4.202": (0, 2),
    "1.2.4.203": (0, 2),
    "1.2.4.204": (0, 2),
    "1.2.4.205": (0, 2),
    "1.2.8.1": (0, 2),
    "1.4.3.3": (0, 0),
    "1.4.4.1": (0, 0),
    "1.4.5.1": (0, 0),
    "1.4.6.1": (0, 0),
    "1.4.6.2": (0, 0),
    "1.4.6.3": (0, 0),
    "2.16.16": (0, 0),
    "2.16.17": (0, 0),
    "2.16.18": (0, 0),
    "5.1.4.1.1.6.3": (1, 1),
    "5.1.4.1.1.9.1.4": (13, 0),
    "5.1.4.1.1.11.12": (12, 1),
    "5.1.4.1.1.66.7": (0, 1),
    "5.1.4.1.1.66.8": (0, 1),
    "5.1.4.1.1.77.1.8": (1, 1),
    "5.1.4.1.1.77.1.9": (1, 1),
    "5.1.4.1.1.88.76": (14, 1),
    "5.1.4.1.1.88.77": (14, 1),
    "5.1.4.1.1.91.1": (0, 1),
    "5.1.4.1.1.200.7": (0, 1),
    "5.1.4.1.1.201.1": (0, 1),
    "5.1.4.1.1.201.1.1": (0, 3),
    "5.1.4.1.1.201.2": (0, 4),
    "5.1.4.1.1.201.3": (0, 4),
    "5.1.4.1.1.201.4": (0, 4),
    "5.1.4.1.1.201.5": (0, 3),
    "5.1.4.1.1.201.6": (0, 4),
    "5.1.4.1.1.481.21": (29, 1),
    "5.1.4.1.1.481.22": (29, 1),
    "5.1.4.1.1.481.23": (1, 1),
    "5.1.4.1.1.481.24": (1, 1),
    "5.1.4.1.1.481.25": (29, 1),
    "5.1.4.1.1.601.3": (1, 1),
    "5.1.4.1.1.601.4": (1, 1),
}

# Names of UIDs that the registry file does not hold.
EXTRA_NAMES = {
    "1.2.840.10008.5.1.4.1.1.3.2": "Ultrasound Multi-frame Image Storage (Unregistered)",
}

BRACES = re.compile(r"^(.*)\{([^}]*)\}$")
RANGE = re.compile(r"^(\d+) to (\d+)$")


def fail(message):
    sys.exit("make-uid-registry: " + message)


def expand(uid_list):
    """'1.2.4.{50, 51}; 1.5.{1 to 3}' -> the full UIDs, in order."""
    uids = []
    for piece in uid_list.split("; "):
        match = BRACES.match(piece)
        if not match:
            uids.append(ROOT + piece)
            continue
        stem, inner = match.groups()
        ranged = RANGE.match(inner)
        if ranged:
            lasts = [str(n) for n in range(int(ranged.group(1)), int(ranged.group(2)) + 1)]
        else:
            lasts = [part.strip() for part in inner.split(",")]
        uids.extend(ROOT + stem + last for last in lasts)
    return uids


def expanded_rows():
    rows = []
    for numbers, type_code, group, uid_list in ROWS:
        first, _, last = numbers.partition("-")
        first = int(first)
        last = int(last) if last else first
        uids = expand(uid_list)
        if first != len(rows) + 1 or len(uids) != last - first + 1:
            fail("rows %s expand to %d UIDs after %d rows" % (numbers, len(uids), len(rows)))
        rows.extend((uid, type_code, group) for uid in uids)
    if len(rows) != 440 or len(set(uid for uid, _, _ in rows)) != len(rows):
        fail("expected 440 distinct UIDs, got %d" % len(rows))
    return rows


def read_names(path):
    """The name of each UID, in the registry's order."""
    names = {}
    with open(path, encoding="utf-8") as source:
        header = source.readline().rstrip("\n").split("\t")
        if header[:2] != ["uid", "name"] or "retired" not in header:
            fail("%s does not start with the columns uid, name, ..., retired" % path)
        retired_column = header.index("retired")
        for line in source:
            fields = line.rstrip("\n").split("\t")
            if len(fields) <= retired_column:
                continue
            uid, name = fields[0].strip(), fields[1].strip()
            if fields[retired_column].strip():
                name += " (Retired)"
            names.setdefault(uid, name)
    return names


def literal(text):
    if len(text) > MAX_TEXT or any(ord(c) < 0x20 or ord(c) > 0x7E or c in '"\\' for c in text):
        fail("text %r is too long or holds a character that needs escaping" % text)
    return 'u"' + text + '"'


def private_uids():
    """The UIDs of the private rows (SharedFiles/DICOMSOPPrivateUIDs.cpp)."""
    path = os.path.join(REPO, "SharedFiles", "DICOMSOPPrivateUIDs.cpp")
    with open(path, encoding="utf-8") as source:
        return set(re.findall(r'\{u"([0-9.]+)", u"', source.read()))


def newer_rows(path, fixed):
    """The rows of the newer registry that the fixed rows lack, in its order, with their codes."""
    rows = []
    for uid, name in read_names(path).items():
        if uid in fixed:
            continue
        if not uid.startswith(ROOT) or uid[len(ROOT):] not in NEWER_CODES:
            fail("no codes for %s (%s) of %s" % (uid, name, path))
        rows.append((uid, name) + NEWER_CODES[uid[len(ROOT):]])
    if len(rows) != len(NEWER_CODES):
        fail("%d codes in NEWER_CODES, %d newer rows in %s" % (len(NEWER_CODES), len(rows), path))
    return rows


def row_line(uid, name, type_code, group):
    return "    {%s, %s, %d, %d}," % (literal(uid), literal(name), type_code, group)


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_SOURCE
    newer_source = (sys.argv[2] if len(sys.argv) > 2 else
                    os.path.join(os.path.dirname(source), NEWER_SOURCE_NAME))
    names = read_names(source)
    lines = []
    fixed = set(private_uids())
    for uid, type_code, group in expanded_rows():
        name = names.get(uid) or EXTRA_NAMES.get(uid)
        if not name:
            fail("no name for %s" % uid)
        lines.append(row_line(uid, name, type_code, group))
        fixed.add(uid)
    newer = [row_line(*row) for row in newer_rows(newer_source, fixed)]
    text = (
        "// Generated by tools/make-uid-registry.py from the DICOM UID registry; do not edit.\n"
        "// The standard UIDs of the UID registry, in the registry's order, with name, type and group, and the\n"
        "// UIDs of the newer registry that follow the private ones.\n"
        '#include "DICOMSOPTable.h"\n'
        "\n"
        "// clang-format off\n"
        "const SOPRow kStandardUIDs[kStandardUIDCount] = {\n" + "\n".join(lines) + "\n};\n"
        "\n"
        "const SOPRow kNewerStandardUIDs[kNewerStandardUIDCount] = {\n" + "\n".join(newer) + "\n};\n"
        "// clang-format on\n"
    )
    with open(OUTPUT, "w", encoding="ascii", newline="\n") as out:
        out.write(text)


if __name__ == "__main__":
    main()
