// Fuzzes the whole path from bytes to header text: parse a file, then render every element's line, which
// reads values from the file, converts texts and formats numbers; every other input with the private names,
// which follow the private creators through the table.
#include "DICOM.h"
#include "FuzzInput.h"
#include "HeaderText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string name = WriteFuzzInput(data, size);
    if (name.empty()) return 0;
    DICOMDataDictionary* dictionary = FuzzDictionary();
    DICOM dicom;
    dicom.SetFileName(name);
    dicom.SetDictionary(dictionary);
    dicom.ParseHeader(size % 2 == 0);
    HeaderLines lines;
    BuildHeader(&dicom, dicom.GetFileName(), dictionary, lines, nullptr, {.privateNames = size % 4 < 2});
    return 0;
}
