// Fuzzes the quick read of a file's SOP class from a buffer, and the registry lookups of what it finds.
#include "DICOMSOP.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static DICOMSOP* const registry = [] {
        auto* sop = new DICOMSOP();
        sop->AddAllSOPs();
        return sop;
    }();
    const std::string uid = registry->ReadSOPClass(data, size);
    if (uid.size() > size) __builtin_trap();
    const std::u16string wide(uid.begin(), uid.end());
    registry->GetName(wide);
    registry->IsWaveform(wide);
    registry->FindUID(wide, 0);
    return 0;
}
