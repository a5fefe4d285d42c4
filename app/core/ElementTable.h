// The element table of a parsed file as text: one record a line, tab-separated, for scripts and tests.
#pragma once

#include <cstdint>
#include <string>

class DICOM;

// index, level, (GGGG,EEEE), VR (two letters, or 0x and four hexadecimal digits), length, tagOffset,
// valueOffset; each line ends with LF.
std::string FormatElementTable(const DICOM& dicom);
// The VR column: the two letters when both are A to Z, else "0x" and the code in four hexadecimal digits.
std::string VRColumn(std::int32_t vr);
