#!/usr/bin/python3
"""Reads DICOMDIR copies beside their originals with pydicom's FileSet and prints one line per fault found.

Arguments: pairs of paths, original then copy; each copy lies in a folder that holds the files its records
reference. Every copy must be read by FileSet without a warning, with as many directory records and managed
instances as its original, and every record offset it holds must name the position of one of its records.

Prints "NAME records N instances M" for each copy; exits 1 when any fault was printed.
"""
import sys
import warnings

import pydicom
from pydicom.fileset import FileSet

OFFSETS = (
    "OffsetOfTheNextDirectoryRecord",
    "OffsetOfReferencedLowerLevelDirectoryEntity",
)
ROOT_OFFSETS = (
    "OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity",
    "OffsetOfTheLastDirectoryRecordOfTheRootDirectoryEntity",
)


def read(path):
    """The data set, its FileSet, and the offsets that name no record."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = pydicom.dcmread(path)
    records = dataset.DirectoryRecordSequence
    starts = {record.seq_item_tell for record in records}
    offsets = [dataset.get(name, 0) for name in ROOT_OFFSETS]
    offsets += [record.get(name, 0) for record in records for name in OFFSETS]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # A big endian DICOMDIR is rewritten as explicit little endian when written again: not a fault.
        warnings.filterwarnings("ignore", message=".*transfer syntax.*")
        fileset = FileSet(dataset)
    return records, fileset, [offset for offset in offsets if offset and offset not in starts]


def main():
    faults = 0
    for original_path, copy_path in zip(sys.argv[1::2], sys.argv[2::2]):
        try:
            records, fileset, _ = read(original_path)
            copy_records, copy_fileset, stray = read(copy_path)
        except Exception as error:
            print(f"FAULT {copy_path}: {type(error).__name__}: {error}")
            faults += 1
            continue
        print(f"{copy_path} records {len(copy_records)} instances {len(copy_fileset)}")
        if stray:
            print(f"FAULT {copy_path}: offsets {stray} name no record")
            faults += 1
        if (len(copy_records), len(copy_fileset)) != (len(records), len(fileset)):
            print(f"FAULT {copy_path}: {len(records)} records and {len(fileset)} instances in the original")
            faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
