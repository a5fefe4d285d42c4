// The rows the UID registry is filled with: the standard UIDs (generated from the DICOM UID registry by
// tools/make-uid-registry.py into DICOMSOPTable.cpp), the private UIDs of vendors (DICOMSOPPrivateUIDs.cpp)
// and after them the UIDs of the newer registry edition (DICOMSOPTable.cpp), each in its fixed order.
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
inline constexpr std::size_t kNewerStandardUIDCount = 51;

extern const SOPRow kStandardUIDs[kStandardUIDCount];
extern const SOPRow kPrivateUIDs[kPrivateUIDCount];
extern const SOPRow kNewerStandardUIDs[kNewerStandardUIDCount];
