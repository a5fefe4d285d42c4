// What the file-based fuzz targets share: the input written to a file of this process, and the dictionary.
#pragma once

#include "DICOMDataDictionary.h"
#include "TextFunctions.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Writes the input to this process's own file under the temporary folder and gives its name, or an empty
// name when it cannot be written.
inline std::u16string WriteFuzzInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp != nullptr ? tmp : "/tmp") + "/orvane-fuzz-" + std::to_string(getpid()) +
               ".dcm";
    }();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return {};
    const bool written = std::fwrite(data, 1, size, file) == size;
    std::fclose(file);
    return written ? TextFromUtf8(path) : std::u16string();
}

// The process-wide dictionary, loaded once.
inline DICOMDataDictionary* FuzzDictionary() {
    static DICOMDataDictionary* dictionary = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
    return dictionary;
}
