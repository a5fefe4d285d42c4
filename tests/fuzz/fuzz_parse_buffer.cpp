// Fuzzes the parser on a buffer handed in with SetBuffer, with and without a full scan. The buffer is the
// input's size (memory blocks round it up to a multiple of 4 at most), so that a read past the data is
// caught.
#include "DICOM.h"
#include "MemoryBlocks.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x7FFFFFFF) return 0;
    for (bool fullScan : {false, true}) {
        auto* block = static_cast<std::uint8_t*>(AllocBlock(size == 0 ? 1 : size));
        if (block == nullptr) return 0;
        if (size != 0) std::memcpy(block, data, size);
        DICOM dicom;
        dicom.SetBuffer(block, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size),
                        static_cast<std::uint32_t>(size));
        dicom.ParseHeader(fullScan);
    }
    return 0;
}
