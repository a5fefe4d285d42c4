// The rows the UID registry is filled with: the standard UIDs (generated from the DICOM UID registry by
// tools/make-uid-registry.py into DICOMSOPTable.cpp) and the private UIDs of vendors
// (DICOMSOPPrivateUIDs.cpp), each in its fixed order.
#pragma once

#include <cstddef>
#include <cstdint>

struct SOPRow {
    const char16_t* uid;
    const char16_t* name;
    std::int32_t type;
    std::int32_t group;
};

inline constexpr std::size_t kStandardUIDCount = 440;
inline constexpr std::size_t kPrivateUIDCount = 70;

extern const SOPRow kStandardUIDs[kStandardUIDCount];
extern const SOPRow kPrivateUIDs[kPrivateUIDCount];
