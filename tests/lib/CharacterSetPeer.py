#!/usr/bin/python3
"""Prints, for every text element of the given DICOM files whose VR is converted through the Specific
Character Set (PN, LO, SH, ST, LT, UT, UC), one tab-separated line:

    file  tag  VR  character-set value (hex)  raw value bytes (hex)  pydicom's decoded text (UTF-8 hex)  depth

Elements inside sequence items are included, depth counting the sequences around them (0 at the top
level); the character-set value is the raw (0008,0005) of the nearest enclosing data set that has one.
Multiple values of the decoded text are joined with a backslash, person names keep their "=" groups.
"""
import os
import sys

import pydicom
from pydicom.datadict import dictionary_VR
from pydicom.tag import Tag

TEXT_VRS = {"PN", "LO", "SH", "ST", "LT", "UT", "UC"}
CHARSET = Tag(0x0008, 0x0005)


def raw_value(dataset, tag):
    raw = dataset.get_item(tag)
    value = getattr(raw, "value", None)
    return value if isinstance(value, (bytes, bytearray)) else None


def vr_of(dataset, tag):
    raw = dataset.get_item(tag)
    vr = getattr(raw, "VR", None)
    if not vr:
        try:
            vr = dictionary_VR(tag)
        except KeyError:
            vr = "UN"
    return vr


def decoded_text(value):
    if isinstance(value, (list, tuple)) or type(value).__name__ == "MultiValue":
        return "\\".join(str(item) for item in value)
    return "" if value is None else str(value)


def walk(name, dataset, charset, out, depth=0):
    if CHARSET in dataset:
        charset = raw_value(dataset, CHARSET)
        if charset is None:  # pydicom already converted it while reading
            charset = decoded_text(dataset[CHARSET].value).encode("ascii", "replace")
    for tag in sorted(dataset.keys()):
        vr = vr_of(dataset, tag)
        if vr == "SQ":
            for item in dataset[tag].value:
                walk(name, item, charset, out, depth + 1)
            continue
        if vr not in TEXT_VRS:
            continue
        raw = raw_value(dataset, tag)
        if raw is None:
            continue
        text = decoded_text(dataset[tag].value)
        out.write("%s\t%08X\t%s\t%s\t%s\t%s\t%d\n" % (name, int(tag), vr, charset.hex(), bytes(raw).hex(),
                                                      text.encode("utf-8", "surrogatepass").hex(), depth))


def main():
    for path in sys.argv[1:]:
        dataset = pydicom.dcmread(path, force=True)
        walk(os.path.basename(path), dataset, b"", sys.stdout)


if __name__ == "__main__":
    main()
