// Fuzzes identification and the value side after a parse: IsDICOM and IsRawDICOM on the file, frame
// offsets and the pixel data's fragments, the ViewPoint probe, and every value read of every record.
#include "DICOM.h"
#include "FrameList.h"
#include "FuzzInput.h"
#include "MemoryBlocks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string name = WriteFuzzInput(data, size);
    if (name.empty()) return 0;
    DICOMDataDictionary* dictionary = FuzzDictionary();
    IsDICOM(name);
    IsRawDICOM(name);
    IsRawDICOM(data, size);

    DICOM dicom;
    dicom.SetFileName(name);
    dicom.SetDictionary(dictionary);
    dicom.ParseHeader(true);
    std::int32_t frames = 0;
    ReleaseBlock(dicom.LoadImagesOffsets(&frames));
    dicom.HasPixelData(-1);
    FormatFrameLayout(ReadFrameLayout(dicom), "fuzz");
    for (std::int32_t i = 0; i < dicom.GetTagCount() && i < 2000; ++i) {
        DICOMTag* tag = dicom.GetHeader(i);
        const auto group = static_cast<std::uint16_t>(tag->group);
        const auto element = static_cast<std::uint16_t>(tag->element);
        ReleaseBlock(dicom.ValueS(group, element, tag->level, i, false));
        dicom.ValueW(group, element, tag->level, i);
        dicom.ValueIAt(i, 1);
        dicom.ValueI(tag, 8, 0);
        dicom.ValueF(tag, 0);
        dicom.ValueD(tag, 1);
        std::uint32_t bytes = 0;
        ReleaseBlock(dicom.GroupData(group, element, tag->level, i, &bytes));
        DICOMTag* copy = dicom.CopyHeader(i);
        if (copy != nullptr) {
            dicom.CompareTags(copy, tag);
            ReleaseBlock(copy->data);
            ReleaseBlock(copy);
        }
    }
    return 0;
}
