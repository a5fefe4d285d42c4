#!/usr/bin/python3
"""Walks anonymised copies beside their originals with pydicom and prints one line per fault found.

Arguments: the blank list (tests/data/blanked-tags.txt, "gggg: eeee, eeee, ..." lines) and the standard's
table E.1-1 (tests/data/confidentiality-profile.tsv). Input (stdin): one line per pair, tab-separated: original path,
copy path, options. The options are letters: R (UIDs replaced through one store for all pairs of the run),
P (private groups removed), C (curves removed), B (the Basic Profile). Every copy must:

- be read by pydicom;
- keep every element that is not left out with its tag, VR, level and (for values) length, at the same
  place (the same sequence and item path), and its value bytes unless it is blanked or its UID replaced; a
  value stored as UN is a sequence when it starts with an item, else it goes by the dictionary's VR of its
  tag;
- lack, at the top level, (0008,0001), group lengths, overlays (60xx) and, with the options, private groups
  and curves (with a sequence's whole content); with B also the table's X rows (X and its combinations) that
  the blank list lacks, and hold Patient Identity Removed (0012,0062) "YES";
- with B, hold at the top level the table's attributes it does not keep in their forms: X (X alone) left
  out, Z and X/Z with zero length, D and its combinations "ANONYMIZED" for texts, sequences of either
  without items (unless their UIDs are replaced);
- hold every tag of the blank list blanked by its VR at every level (a code string as blanks), and blanked
  sequences as one item holding only the private block (4001,0010) "ORVANE FILLER" and (4001,1001); with B
  also the table's other rows (X below the top level, Z, D and their combinations, and U where the VR is
  not UI and UIDs are not replaced), D texts below the top level as much of "ANONYMIZED" as they hold;
- with R, hold no original UID except those beginning with 1.2.840.10008, and give each original UID one
  replacement across all pairs.

Prints "pairs N elements M" at the end; exits 1 when any fault was printed.
"""
import re
import sys

import pydicom
from pydicom.datadict import dictionary_VR
from pydicom.tag import Tag
from pydicom.values import convert_SQ

BLANK_LIST = set()
PROFILE = {}  # tag: "X" (left out at the top level, blanked below it), "Z" (blanked) or "U"
STANDARD_ROOT = "1.2.840.10008"
MARK = (0x00120062, 0x00120063, 0x00120064)
FORMS = {}  # tag: the form a value the profile does not keep takes ("X", "Z" or "D")
DUMMY = b"ANONYMIZED"
TEXT_VRS = ("AE", "CS", "LO", "LT", "PN", "SH", "ST", "UC", "UR", "UT")
ITEM = b"\xfe\xff\x00\xe0"
VRS = set("AE AS AT CS DA DS DT FD FL IS LO LT OB OD OF OL OV OW PN SH SL SQ SS ST SV TM UC UI UL UN UR US UT UV".split())


def load_blank_list(path):
    """The blank list: one line per group, "gggg: eeee, eeee, ..." (hexadecimal); "#" starts a comment line."""
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("#") or ":" not in line:
                continue
            group, elements = line.split(":", 1)
            for element in elements.split(","):
                BLANK_LIST.add((int(group, 16) << 16) | int(element, 16))


def load_profile(path):
    """The table's rows for one tag that the blank list lacks, each with its action's kind."""
    with open(path, encoding="utf-8") as table:
        next(table)
        for line in table:
            fields = line.rstrip("\n").split("\t")
            match = re.fullmatch(r"\(([0-9A-Fa-f]{4}),([0-9A-Fa-f]{4})\)", fields[0].strip())
            if not match:
                continue
            tag = (int(match.group(1), 16) << 16) | int(match.group(2), 16)
            action = fields[3].strip()
            form = {"X": "X", "X/Z": "Z", "Z": "Z", "D": "D", "X/D": "D", "X/Z/D": "D", "Z/D": "D"}.get(action)
            if form:
                FORMS[tag] = form
            if tag not in BLANK_LIST:
                PROFILE[tag] = "X" if action.startswith("X") else "U" if action == "U" else "Z"


def vr_of(dataset, tag, raw):
    """The VR a value is anonymised by: as stored, or for one stored as UN, SQ when it starts with an item
    (its items in implicit VR little endian) and else the dictionary's VR."""
    vr = getattr(raw, "VR", None)
    if not vr:
        try:
            vr = dataset[tag].VR
        except Exception:
            vr = "UN"
    if vr == "UN" and (raw_bytes(raw) or b"")[:4] == ITEM:
        return "SQ"
    if vr == "UN":
        try:
            known = dictionary_VR(tag)
        except KeyError:
            known = "UN"
        if known != "SQ" and " " not in known:
            vr = known
    return vr


def dummy_form(value):
    """A dummy text of the value's size: as much of the dummy as it holds, blanks after it."""
    return (DUMMY + b" " * len(value))[: len(value)]


def blank_form(vr, value):
    """The bytes a value of this VR is blanked to."""
    n = len(value)
    digits_to_zero = bytes(48 if 48 <= c <= 57 else c for c in value)
    if vr == "AE":
        return b"0" * n
    if vr in ("AS", "DS", "IS", "TM"):
        return digits_to_zero
    if vr in ("DA", "DT"):
        return b"19700101" + digits_to_zero[8:] if n >= 8 else b"0" * n
    if vr == "UI":
        return bytes(c if c == 46 else 49 for c in value)
    if vr in ("CS", "LO", "LT", "PN", "SH", "ST", "UC", "UR", "UT"):
        return b" " * n
    if vr == "AT":
        return b"\x01" * n
    return b"\x00" * n


def uid_values(value):
    return [v for v in value.rstrip(b"\x00 ").decode("latin-1").split("\\")]


def elements(dataset, path=()):
    """(path, tag, level, vr, raw element, dataset) of every element, depth first."""
    for tag in sorted(dataset.keys()):
        raw = dataset.get_item(tag)
        vr = vr_of(dataset, tag, raw)
        yield path, tag, len(path), vr, raw, dataset
        if vr == "SQ":
            try:
                value = raw_bytes(raw)
                if value is not None and value[:4] == ITEM:
                    items = un_items(value)
                else:
                    items = dataset[tag].value
            except Exception:
                continue
            for index, item in enumerate(items):
                yield from elements(item, path + ((tag, index),))


def un_items(value):
    """The items of a UN value that starts with an item: in implicit VR little endian, or explicit where its
    writer kept the VRs (the first element's VR letters name a VR)."""
    explicit = len(value) >= 14 and value[12:14].decode("latin-1") in VRS
    return convert_SQ(value, not explicit, True)


def raw_bytes(raw):
    value = getattr(raw, "value", None)
    return bytes(value) if isinstance(value, (bytes, bytearray)) else None


def main():
    load_blank_list(sys.argv[1])
    load_profile(sys.argv[2])
    faults = 0
    pairs = 0
    checked = 0
    replacement_of = {}
    originals = set()
    copies_uids = []

    def fault(name, text):
        nonlocal faults
        faults += 1
        print(f"FAULT {name}: {text}")

    for line in sys.stdin:
        if not line.strip():
            continue
        original_path, copy_path, options = (line.rstrip("\n").split("\t") + [""])[:3]
        pairs += 1
        try:
            original = pydicom.dcmread(original_path, force=True)
            copy = pydicom.dcmread(copy_path, force=True)
            copy_elements = {(p, t): (v, raw, ds) for p, t, _, v, raw, ds in elements(copy)}
        except Exception as error:
            fault(copy_path, f"not read by pydicom: {error}")
            continue
        name = copy_path
        gone = []  # (path, tag) of sequences whose content is left out or replaced by a filler

        def inside_gone(path):
            return any(len(path) > len(p) and path[: len(p)] == p and path[len(p)][0] == t for p, t in gone)

        for path, tag, level, vr, raw, _ in elements(original):
            group, element = tag >> 16, tag & 0xFFFF
            if inside_gone(path):
                continue
            if vr == "UI":
                for uid in uid_values(raw_bytes(raw) or b""):
                    if uid and not uid.startswith(STANDARD_ROOT):
                        originals.add(uid)
            private = "P" in options and group % 2 == 1
            curve = "C" in options and 0x5000 <= group <= 0x50FF
            overlay = 0x6000 <= group <= 0x60FF
            profile = PROFILE.get(tag) if "B" in options else None
            key = (path, tag)
            form = FORMS.get(tag) if "B" in options else None
            not_kept = tag in BLANK_LIST or profile in ("X", "Z")
            new_uid = "R" in options and vr == "UI"
            if level == 0 and form and not_kept and not new_uid and not private and not overlay and not curve:
                if form == "X":
                    if key in copy_elements:
                        fault(name, f"{Tag(tag)} (X) at the top level was not left out")
                    gone.append((path, tag))
                    continue
                if form == "Z" or vr == "SQ" or (form == "D" and vr in TEXT_VRS):
                    if key not in copy_elements:
                        fault(name, f"{Tag(tag)} ({form}) at the top level is missing")
                        continue
                    _, copy_raw, copy_ds = copy_elements[key]
                    after = raw_bytes(copy_raw)
                    expected = DUMMY if form == "D" and vr != "SQ" else b""
                    if vr == "SQ":
                        if len(copy_ds[tag].value) != 0:
                            fault(name, f"{Tag(tag)} ({form}) at the top level has items")
                    elif after is not None and after.rstrip(b" \x00") != expected:
                        fault(name, f"{Tag(tag)} ({form}) at the top level: {after[:40]!r}, expected {expected!r}")
                    checked += 1
                    gone.append((path, tag))
                    continue
            if level == 0 and (
                tag == 0x00080001
                or overlay
                or element == 0
                or private
                or curve
                or profile == "X"
                or ("B" in options and tag in MARK)
            ):
                # The copy's own mark takes the place of the original's.
                if key in copy_elements and not ("B" in options and tag in MARK):
                    fault(name, f"{Tag(tag)} at the top level was not left out")
                gone.append((path, tag))
                continue
            if key not in copy_elements:
                fault(name, f"{Tag(tag)} at {path} is missing")
                continue
            checked += 1
            copy_vr, copy_raw, _ = copy_elements[key]
            blanked = (
                tag in BLANK_LIST
                or (level > 0 and (overlay or private or curve))
                or profile in ("X", "Z")
                or (profile == "U" and not ("R" in options and vr == "UI"))
            )
            if vr == "SQ":
                if copy_vr != "SQ":
                    fault(name, f"{Tag(tag)} at {path}: VR {copy_vr}, expected SQ")
                if blanked:
                    children = [(p, t) for (p, t) in copy_elements if p[: len(path) + 1] == path + ((tag, 0),)]
                    if [t for _, t in children] not in ([0x40010010, 0x40011001], [0x40010010]):
                        fault(name, f"blanked sequence {Tag(tag)} at {path} holds {children}")
                    gone.append((path, tag))
                continue
            if copy_vr != vr:
                fault(name, f"{Tag(tag)} at {path}: VR {copy_vr}, expected {vr}")
            before, after = raw_bytes(raw), raw_bytes(copy_raw)
            if before is None or after is None:
                continue
            if len(before) != len(after):
                fault(name, f"{Tag(tag)} at {path}: length {len(after)}, expected {len(before)}")
                continue
            if "R" in options and vr == "UI":
                for a, b in zip(uid_values(before), uid_values(after)):
                    if a.startswith(STANDARD_ROOT) or not a:
                        if a != b:
                            fault(name, f"standard UID {a} changed to {b}")
                        continue
                    if replacement_of.setdefault(a, b) != b:
                        fault(name, f"UID {a} replaced by {b} and by {replacement_of[a]}")
                    if len(a) != len(b):
                        fault(name, f"UID {a} replaced by {b} of another length")
                copies_uids.append((name, after))
                continue
            expected = blank_form(vr, before) if blanked else before
            if blanked and form == "D" and vr in TEXT_VRS and not new_uid:
                expected = dummy_form(before)
            if after != expected:
                fault(name, f"{Tag(tag)} at {path} ({vr}): {after[:40]!r}, expected {expected[:40]!r}")
        if "B" in options and copy.get(0x00120062, None) is None:
            fault(name, "no Patient Identity Removed (0012,0062)")
        elif "B" in options and copy[0x00120062].value != "YES":
            fault(name, f"Patient Identity Removed is {copy[0x00120062].value!r}")
        if "R" in options:
            for _, tag, _, vr, raw, _ in elements(copy):
                if vr == "UI":
                    copies_uids.append((name, raw_bytes(raw) or b""))
            for tag in copy.file_meta.keys():
                raw = copy.file_meta.get_item(tag)
                if vr_of(copy.file_meta, tag, raw) == "UI":
                    copies_uids.append((name, raw_bytes(raw) or b""))
    for name, value in copies_uids:
        for uid in uid_values(value):
            if uid in originals:
                fault(name, f"original UID {uid} is still in the copy")
    print(f"pairs {pairs} elements {checked} uids {len(replacement_of)}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
