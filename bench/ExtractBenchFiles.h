// The generated folders of the extraction benches: CT image headers of some 40 elements with a referenced
// series sequence and a small pixel data element, 200 to a sub-folder.
#pragma once

#include "DicomBuilder.h"

#include <string>

// A CT image header of some 40 elements with a referenced series sequence, and a small pixel data element.
inline Bytes ImageFile(int number) {
    const std::string n = std::to_string(number);
    DicomBuilder file;
    file.Preamble()
        .Meta("1.2.840.10008.1.2.1", "1.2.826.0.1.3680043.2.1143." + n)
        .Text(0x0008, 0x0005, "CS", "ISO_IR 100")
        .Text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\AXIAL")
        .Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2")
        .Text(0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.2.1143." + n)
        .Text(0x0008, 0x0020, "DA", "20260101")
        .Text(0x0008, 0x0030, "TM", "101010")
        .Text(0x0008, 0x0060, "CS", "CT")
        .Text(0x0008, 0x0070, "LO", "Vendor")
        .Text(0x0008, 0x0080, "LO", "Hospital of the benchmark")
        .Text(0x0008, 0x1010, "SH", number % 97 == 0 ? "CT_OTHER" : "CT_MAIN")
        .Text(0x0008, 0x103E, "LO", "Series " + std::to_string(number / 100))
        .BeginSequence(0x0008, 0x1115)
        .BeginItem()
        .Text(0x0008, 0x1150, "UI", "1.2.840.10008.5.1.4.1.1.2")
        .Text(0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.2.1143.9." + std::to_string(number / 100))
        .EndItem()
        .EndSequence()
        .Text(0x0010, 0x0010, "PN", "Bench^Patient" + std::to_string(number / 1000))
        .Text(0x0010, 0x0020, "LO", "ID" + std::to_string(number / 1000))
        .Text(0x0018, 0x0050, "DS", "1.25")
        .Text(0x0018, 0x0060, "DS", "120")
        .Text(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.2.1143.7")
        .Text(0x0020, 0x0013, "IS", n)
        .Text(0x0020, 0x0032, "DS", "-125\\-125\\" + n)
        .Text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0")
        .Element(0x0028, 0x0002, "US", file.U16(1))
        .Text(0x0028, 0x0004, "CS", "MONOCHROME2")
        .Element(0x0028, 0x0010, "US", file.U16(16))
        .Element(0x0028, 0x0011, "US", file.U16(16))
        .Element(0x0028, 0x0100, "US", file.U16(16))
        .Element(0x0028, 0x0101, "US", file.U16(12))
        .Element(0x7FE0, 0x0010, "OW", Bytes(512, 0x11));
    return file.bytes();
}

inline void MakeFolder(const TempFolder& temp, const std::string& name, int count) {
    for (int i = 0; i < count; ++i)
        temp.Write(name + "/s" + std::to_string(i / 200) + "/IM" + std::to_string(i), ImageFile(i));
}
