#!/usr/bin/env python3
"""Writes resources/sample.dcm: a small made-up secondary capture image in explicit VR little endian,
with a nested sequence, a private element and a 64 x 64 gradient, so that Orvane has a file to show
out of the box. Standard library only; run it again to re-make the file (its bytes do not change)."""
import os
import struct
import sys

SHORT = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT", "PN", "SH", "SL", "SS",
         "ST", "TM", "UI", "UL", "US"}


def element(group, elem, vr, value):
    if isinstance(value, str):
        value = value.encode("latin-1")
    if len(value) % 2:
        value += b"\0" if vr in ("UI", "OB", "UN") else b" "
    head = struct.pack("<HH", group, elem) + vr.encode()
    if vr in SHORT:
        head += struct.pack("<H", len(value))
    else:
        head += struct.pack("<HI", 0, len(value))
    return head + value


def item(content):
    return struct.pack("<HHI", 0xFFFE, 0xE000, len(content)) + content


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "resources", "sample.dcm")
    sop_class = "1.2.840.10008.5.1.4.1.1.7"
    sop_instance = "2.25.329800735698586629295641978511506172918.1.1"
    meta = b"".join([
        element(0x0002, 0x0001, "OB", b"\0\1"),
        element(0x0002, 0x0002, "UI", sop_class),
        element(0x0002, 0x0003, "UI", sop_instance),
        element(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1"),
        element(0x0002, 0x0012, "UI", "2.25.329800735698586629295641978511506172918"),
        element(0x0002, 0x0013, "SH", "ORVANE_SAMPLE"),
    ])
    code = b"".join([
        element(0x0008, 0x0100, "SH", "121327"),
        element(0x0008, 0x0102, "SH", "DCM"),
        element(0x0008, 0x0104, "LO", "Full fidelity image"),
    ])
    width = height = 64
    pixels = bytes((x * 4 + y * 2) & 0xFF for y in range(height) for x in range(width))
    data = b"".join([
        element(0x0008, 0x0005, "CS", "ISO_IR 100"),
        element(0x0008, 0x0008, "CS", "DERIVED\\SECONDARY"),
        element(0x0008, 0x0016, "UI", sop_class),
        element(0x0008, 0x0018, "UI", sop_instance),
        element(0x0008, 0x0020, "DA", "20261212"),
        element(0x0008, 0x0030, "TM", "120000"),
        element(0x0008, 0x0060, "CS", "OT"),
        element(0x0008, 0x0064, "CS", "WSD"),
        element(0x0008, 0x0070, "LO", "Orvane"),
        element(0x0008, 0x103E, "LO", "Sample image made by Orvane"),
        element(0x0008, 0x9215, "SQ", item(code)),
        element(0x0009, 0x0010, "LO", "ORVANE SAMPLE"),
        element(0x0009, 0x1001, "LO", "a private value"),
        element(0x0010, 0x0010, "PN", "Sample^Patient"),
        element(0x0010, 0x0020, "LO", "ORV-0001"),
        element(0x0010, 0x0030, "DA", "19700101"),
        element(0x0010, 0x0040, "CS", "O"),
        element(0x0020, 0x000D, "UI", "2.25.329800735698586629295641978511506172918.2.1"),
        element(0x0020, 0x000E, "UI", "2.25.329800735698586629295641978511506172918.3.1"),
        element(0x0020, 0x0013, "IS", "1"),
        element(0x0028, 0x0002, "US", struct.pack("<H", 1)),
        element(0x0028, 0x0004, "CS", "MONOCHROME2"),
        element(0x0028, 0x0010, "US", struct.pack("<H", height)),
        element(0x0028, 0x0011, "US", struct.pack("<H", width)),
        element(0x0028, 0x0030, "DS", "0.5\\0.5"),
        element(0x0028, 0x0100, "US", struct.pack("<H", 8)),
        element(0x0028, 0x0101, "US", struct.pack("<H", 8)),
        element(0x0028, 0x0102, "US", struct.pack("<H", 7)),
        element(0x0028, 0x0103, "US", struct.pack("<H", 0)),
        element(0x7FE0, 0x0010, "OB", pixels),
    ])
    blob = b"\0" * 128 + b"DICM" + element(0x0002, 0x0000, "UL", struct.pack("<I", len(meta))) + meta + data
    with open(out, "wb") as f:
        f.write(blob)


if __name__ == "__main__":
    main()
