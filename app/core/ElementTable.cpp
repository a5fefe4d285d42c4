#include "ElementTable.h"

#include "DICOM.h"

#include <cstdio>

std::string VRColumn(std::int32_t vr) {
    const char first = static_cast<char>(vr & 0xFF);
    const char second = static_cast<char>((vr >> 8) & 0xFF);
    if ((vr & ~0xFFFF) == 0 && first >= 'A' && first <= 'Z' && second >= 'A' && second <= 'Z')
        return std::string{first, second};
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(vr) & 0xFFFFu);
    return text;
}

std::string FormatElementTable(const DICOM& dicom) {
    std::string out;
    out.reserve(static_cast<std::size_t>(dicom.GetTagCount()) * 48);
    char line[160];
    for (std::int32_t i = 0; i < dicom.GetTagCount(); ++i) {
        const DICOMTag& tag = *dicom.GetHeader(i);
        const int n =
            std::snprintf(line, sizeof line, "%d\t%d\t(%04X,%04X)\t%s\t%u\t%u\t%u\n", i, tag.level, tag.group,
                          tag.element, VRColumn(tag.vr).c_str(), tag.length, tag.tagOffset, tag.valueOffset);
        out.append(line, static_cast<std::size_t>(n));
    }
    return out;
}
