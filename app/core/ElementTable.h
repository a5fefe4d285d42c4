// The element table of a parsed file as text: one record a line, tab-separated, for scripts and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class DICOM;

// index, level, (GGGG,EEEE), VR (two letters, or 0x and four hexadecimal digits), length, tagOffset,
// valueOffset; each line ends with LF. Given to sink in pieces of whole lines of about 64 KB each, so that
// a table of millions of records is never held whole.
void WriteElementTable(const DICOM& dicom, const std::function<void(std::string_view piece)>& sink);
// The whole table as one text (for small tables).
std::string FormatElementTable(const DICOM& dicom);
// The VR column: the two letters when both are A to Z, else "0x" and the code in four hexadecimal digits.
std::string VRColumn(std::int32_t vr);
