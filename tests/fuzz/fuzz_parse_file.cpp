// Fuzzes the parser on a file, so that the window refills and the skipping of undefined lengths run too.
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "TextFunctions.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp != nullptr ? tmp : "/tmp") + "/orvane-fuzz-" + std::to_string(getpid()) +
               ".dcm";
    }();
    static DICOMDataDictionary* dictionary = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    for (bool fullScan : {false, true}) {
        DICOM dicom;
        dicom.SetFileName(TextFromUtf8(path));
        dicom.SetDictionary(dictionary);
        dicom.ParseHeader(fullScan);
    }
    return 0;
}
