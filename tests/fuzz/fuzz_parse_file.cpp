// Fuzzes the parser on a file, so that the window refills and the skipping of undefined lengths run too.
#include "DICOM.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string name = WriteFuzzInput(data, size);
    if (name.empty()) return 0;
    DICOMDataDictionary* dictionary = FuzzDictionary();
    for (bool fullScan : {false, true}) {
        DICOM dicom;
        dicom.SetFileName(name);
        dicom.SetDictionary(dictionary);
        dicom.ParseHeader(fullScan);
    }
    return 0;
}
