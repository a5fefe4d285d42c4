// Fuzzes the whole path from bytes to header text: parse a file, then render every element's line, which
// reads values from the file, converts texts and formats numbers.
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "HeaderText.h"
#include "TextFunctions.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp != nullptr ? tmp : "/tmp") + "/orvane-fuzz-render-" + std::to_string(getpid()) +
               ".dcm";
    }();
    static DICOMDataDictionary* dictionary = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    DICOM dicom;
    dicom.SetFileName(TextFromUtf8(path));
    dicom.SetDictionary(dictionary);
    dicom.ParseHeader(size % 2 == 0);
    HeaderLines lines;
    BuildHeader(&dicom, dicom.GetFileName(), dictionary, lines);
    return 0;
}
