#!/usr/bin/python3
"""For each DICOM file named on the command line, pydicom's view of its SOP class, one tab-separated line:
file, whether it has file meta with a Media Storage SOP Class UID (1/0), that UID, the data set's SOP Class
UID, whether the data set is implicit VR (1/0), whether it is little endian (1/0). Unreadable files are left
out."""

import sys
import warnings

warnings.simplefilter("ignore")
import pydicom  # noqa: E402


def main():
    for path in sys.argv[1:]:
        try:
            ds = pydicom.dcmread(path, force=True, stop_before_pixels=True)
            sop_class = str(ds.get("SOPClassUID", ""))
        except Exception:
            continue
        meta = getattr(ds, "file_meta", None)
        media = str(meta.get("MediaStorageSOPClassUID", "")) if meta is not None else ""
        implicit = 1 if ds.is_implicit_VR else 0
        little = 1 if ds.is_little_endian else 0
        print("\t".join([path, "1" if media else "0", media, sop_class, str(implicit), str(little)]))


if __name__ == "__main__":
    main()
