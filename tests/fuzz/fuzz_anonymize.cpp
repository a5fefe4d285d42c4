// Fuzzes the anonymiser on parsed damaged files: every option set (the Basic Profile among them), UIDs
// through a store; the copy must never outgrow its (inflated) source by more than a new meta group, a
// replaced Patient ID and the de-identification mark, and must parse again whole, without damage.
#include "DICOM.h"
#include "FuzzInput.h"
#include "ReplaceUID.h"

#include <algorithm>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string name = WriteFuzzInput(data, size);
    if (name.empty() || size == 0) return 0;
    static const std::u16string copyName = name + u".anonymous";
    static ReplaceUID store(name + u".store.ini");
    DICOMDataDictionary* dictionary = FuzzDictionary();
    const std::uint8_t options = data[size - 1];
    DICOM dicom;
    dicom.SetFileName(name);
    dicom.SetDictionary(dictionary);
    dicom.ParseHeader((options & 1) != 0);
    DICOM::AnonymizeSettings settings = DICOM::OrvaneAnonymizeSettings();
    settings.replaceUIDs = (options & 2) != 0;
    settings.replaceStore = &store;
    settings.removePrivateGroups = (options & 4) != 0;
    settings.removeCurves = (options & 8) != 0;
    if ((options & 16) != 0) settings.patientIDText = u"ANON1";
    settings.basicProfile = (options & 32) != 0;
    settings.retainUIDs = (options & 64) != 0;
    settings.allowBurnedIn = (options & 128) != 0;
    dicom.SetAnonymizeSettings(settings);
    if (dicom.SaveFileAnonymous(copyName) == 0) {
        std::error_code error;
        const auto copySize = std::filesystem::file_size(TextToUtf8(copyName), error);
        // A deflated source is copied from its inflated data set.
        const std::uint64_t source = std::max<std::uint64_t>(size, dicom.GetFileSize());
        if (!error && copySize > source + 8192) __builtin_trap();
        DICOM copy;
        copy.SetFileName(copyName);
        copy.SetDictionary(dictionary);
        if (copy.ParseHeader(true) != 1 || copy.GetAnomalyCount() != 0 || !copy.IsParsedWhole())
            __builtin_trap();
    }
    return 0;
}
