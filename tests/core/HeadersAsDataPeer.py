#!/usr/bin/python3
"""Checks orvane-dump's --json lines and --csv rows against pydicom (and dcm2json's tag sets) and prints one
line per fault found.

  HeadersAsDataPeer.py json [--dcm2json] < LINES   LINES: orvane-dump --json --files-from output, one
                                                   {"path": ..., "dataset": ...} a line
  HeadersAsDataPeer.py csv COLUMNS < TABLE         TABLE: orvane-dump --csv COLUMNS output

json: every element of the data set as to_json_dict gives it ((0008,0005) aside): the same keys at every
level, VR, values (texts without their padding, numbers as numbers, PN groups, AT), binary bytes (little
endian) and items; with --dcm2json also the same keys as dcm2json gives, group lengths aside.
csv: the header line "path,COLUMNS" and each row's fields as pydicom reads the file (numbers of FL and FD to
their precision).

Prints "checked N files" last; exits 1 when any fault was printed.
"""
import base64
import csv
import json
import math
import re
import struct
import subprocess
import sys
import warnings

import pydicom
from pydicom import config
from pydicom.datadict import tag_for_keyword

# UN values keep their UN, as orvane-dump gives them until it decodes them by the dictionary's VR.
config.replace_un_with_known_vr = False
# Private elements read without VR take their VR from pydicom's private dictionary; orvane-dump gives them UN
# until it has a private dictionary of its own. True: they are compared too.
PRIVATE_DICTIONARY = False

LEADING_BLANKS = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "TM", "UI"}
BYTES_VR = {"OB", "OD", "OF", "OL", "OV", "OW", "UN"}
WIDTH = {"OW": 2, "OF": 4, "OL": 4, "OD": 8, "OV": 8}


def read(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pydicom.dcmread(path, force=True)


def text(value, vr):
    if value is None:
        return None
    value = str(value).rstrip(" \0")
    if vr in LEADING_BLANKS:
        value = value.lstrip(" \0")
    return value or None


def values_of(element):
    if element.VM == 0 or element.value is None or element.value == "":
        return []
    return list(element.value) if element.VM > 1 else [element.value]


def raw_texts(element):
    """The value's texts from its bytes when pydicom cannot make numbers of them."""
    raw = element.value
    if isinstance(raw, bytes):
        raw = raw.decode("latin-1")
    if isinstance(raw, (list, tuple, pydicom.multival.MultiValue)):
        return [text(v, "DS") for v in raw]
    return [text(v, "DS") for v in str(raw).split("\\")]


def same_number(ours, theirs, vr):
    if isinstance(ours, str) or isinstance(theirs, str):
        if isinstance(ours, str) and isinstance(theirs, float) and math.isnan(theirs):
            return ours == "NaN"
        if isinstance(ours, str) and isinstance(theirs, float) and math.isinf(theirs):
            return ours == ("Infinity" if theirs > 0 else "-Infinity")
        return ours == theirs
    if vr == "FL":
        return struct.pack("<f", ours) == struct.pack("<f", theirs)
    return float(ours) == float(theirs)


class Checker:
    def __init__(self):
        self.faults = 0

    def fault(self, where, message):
        print(f"FAULT {where}: {message}")
        self.faults += 1

    def dataset(self, ours, theirs, where, big_endian):
        keys = {f"{element.tag:08X}" for element in theirs if element.tag.group != 2}
        keys.discard("00080005")
        mine = set(ours) - {"00080005"}
        for key in sorted(keys ^ mine):
            self.fault(where, f"{key} {'only in ours' if key in mine else 'missing'}")
        for element in theirs:
            key = f"{element.tag:08X}"
            if key in keys & mine:
                self.element(ours[key], element, f"{where} {key}", big_endian)

    def element(self, ours, element, where, big_endian):
        vr = element.VR
        if ours["vr"] == "UN" and vr != "UN" and element.tag.is_private and not PRIVATE_DICTIONARY:
            return
        if ours["vr"] == "SQ" and vr == "UN" and bytes(element.value[:4]) == b"\xfe\xff\x00\xe0":
            return  # a UN of undefined length holds items, which pydicom leaves as bytes
        if ours["vr"] != vr and ours["vr"] not in str(vr).split(" or "):
            self.fault(where, f"VR {ours['vr']}, pydicom {vr}")
            return
        vr = ours["vr"]
        if vr == "SQ":
            items = ours.get("Value", [])
            if len(items) != len(element.value):
                self.fault(where, f"{len(items)} items, pydicom {len(element.value)}")
                return
            for index, (item, theirs) in enumerate(zip(items, element.value)):
                self.dataset(item, theirs, f"{where}[{index}]", big_endian and element.VR == "SQ")
            return
        if vr in BYTES_VR:
            data = base64.b64decode(ours.get("InlineBinary", ""))
            theirs = element.value or b""
            width = WIDTH.get(vr, 1)
            if big_endian and width > 1:
                theirs = b"".join(theirs[i:i + width][::-1] for i in range(0, len(theirs), width))
            if data != theirs:
                self.fault(where, f"{len(data)} binary bytes differ from pydicom's {len(theirs)}")
            return
        mine = ours.get("Value", [])
        if vr == "PN":
            theirs = [None if not text(v, vr) else
                      {group: text(part, vr) or "" for group, part in
                       zip(("Alphabetic", "Ideographic", "Phonetic"), v.components)}
                      for v in values_of(element)]
            mine = [None if v is None else {g: text(p, vr) or "" for g, p in v.items()} for v in mine]
        elif vr == "AT":
            theirs = [f"{v:08X}" for v in values_of(element)]
        elif vr in ("IS", "DS"):
            try:
                theirs = element.to_json_dict(None, 0).get("Value", [])
            except Exception:  # not a number: the texts
                theirs = raw_texts(element)
            if all(v is None for v in theirs):
                theirs = []
            if len(mine) != len(theirs) or not all(
                    a == b if a is None or b is None else same_number(a, b, vr) for a, b in zip(mine, theirs)):
                self.fault(where, f"{mine} pydicom {theirs}")
            return
        elif vr in ("US", "SS", "UL", "SL", "UV", "SV", "FL", "FD"):
            theirs = values_of(element)
            if len(mine) != len(theirs) or not all(same_number(a, b, vr) for a, b in zip(mine, theirs)):
                self.fault(where, f"{mine} pydicom {theirs}")
            return
        elif vr in ("LT", "ST", "UT", "UR"):
            value = text(element.value, vr)
            theirs = [value] if value else []
        else:
            theirs = [text(v, vr) for v in values_of(element)]
            if all(v is None for v in theirs):
                theirs = []
        if mine != theirs:
            self.fault(where, f"{mine} pydicom {theirs}")


def tag_set(dataset, binary=None):
    """The keys of a JSON data set at every level, without group lengths; binary, when given, collects the
    keys of UN values."""
    keys = set()
    for key, element in dataset.items():
        if key.endswith("0000") or key.startswith("0002"):
            continue
        keys.add(key)
        if binary is not None and element.get("vr") == "UN":
            binary.add(key)
        for index, item in enumerate(element.get("Value", []) if element.get("vr") == "SQ" else []):
            inner_binary = set() if binary is not None else None
            keys |= {f"{key}[{index}].{inner}" for inner in tag_set(item, inner_binary)}
            if binary is not None:
                binary |= {f"{key}[{index}].{inner}" for inner in inner_binary}
    return keys


def check_json(checker, use_dcm2json):
    files = 0
    for line in sys.stdin:
        record = json.loads(line)
        path, ours = record["path"], record["dataset"]
        files += 1
        try:
            theirs = read(path)
        except Exception as error:
            checker.fault(path, f"pydicom cannot read it: {error}")
            continue
        big_endian = not theirs.is_little_endian
        checker.dataset(ours, theirs, path, big_endian)
        if use_dcm2json:
            done = subprocess.run(["dcm2json", path], capture_output=True)
            if done.returncode == 0:
                binary = set()
                keys = tag_set(json.loads(done.stdout.decode("utf-8", "replace")), binary)
                # Items of a UN of undefined length, which dcm2json leaves as bytes, are ours alone.
                mine = {key for key in tag_set(ours) if not any(key.startswith(f"{un}[") for un in binary)}
                for key in sorted(keys ^ mine):
                    checker.fault(path, f"{key} {'only in ours' if key in mine else 'missing'} beside dcm2json")
    return files


def column_value(dataset, column):
    """The field pydicom gives for a column of plain steps and keywords."""
    steps = column.split(".")
    for step in steps[:-1]:
        match = re.fullmatch(r"(\w+)(?:\[(\d+)\])?", step)
        name, index = match.group(1), int(match.group(2) or 0)
        sequence = dataset.get(tag(name))
        if sequence is None or len(sequence.value) <= index:
            return None
        dataset = sequence.value[index]
    element = dataset.get(tag(steps[-1]))
    if element is None or element.value is None or element.value == "":
        return None
    if element.VR == "UN":
        return UNDECODED
    if element.VR in ("FL", "FD"):
        return [float(v) for v in values_of(element)]
    values = [str(v) for v in values_of(element)] if element.VM > 1 else [str(element.value)]
    return "\\".join(values).rstrip(" \0")


# A UN value, which the header text decodes by the dictionary's VR only once that has landed: not compared.
UNDECODED = object()


def dataset_vr(dataset, column):
    """The VR of a column's element at the top level (the header text keeps a PN's empty groups)."""
    element = dataset.get(tag(column)) if "." not in column else None
    return element.VR if element is not None else None


def tag(name):
    return int(name, 16) if re.fullmatch(r"[0-9A-Fa-f]{8}", name) else tag_for_keyword(name)


def check_csv(checker, columns):
    rows = list(csv.reader(sys.stdin))
    if rows[0] != ["path"] + columns:
        checker.fault("header", f"{rows[0]}")
    for row in rows[1:]:
        dataset = read(row[0])
        for column, field in zip(columns, row[1:]):
            theirs = column_value(dataset, column)
            if theirs is UNDECODED:
                continue
            if isinstance(theirs, list):
                mine = [float(v) for v in field.split("\\")] if field else []
                if len(mine) != len(theirs) or any(abs(a - b) > 1e-4 * max(1, abs(b)) for a, b in zip(mine, theirs)):
                    checker.fault(f"{row[0]} {column}", f"{field!r} pydicom {theirs}")
            elif (theirs or "") != field and not (field.rstrip("=") == theirs and dataset_vr(dataset, column) == "PN"):
                checker.fault(f"{row[0]} {column}", f"{field!r} pydicom {theirs!r}")
    return len(rows) - 1


def main():
    checker = Checker()
    if sys.argv[1] == "json":
        files = check_json(checker, "--dcm2json" in sys.argv[2:])
    else:
        files = check_csv(checker, sys.argv[2].split(","))
    print(f"checked {files} files")
    return 1 if checker.faults else 0


if __name__ == "__main__":
    sys.exit(main())
