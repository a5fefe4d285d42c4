// Fuzzes identification and the value side after a parse: IsDICOM and IsRawDICOM on the file, the raw
// data-set probe on the bytes as a file start of any length and size, frame offsets and the pixel data's
// fragments, the ViewPoint probe, and every value read of every record.
#include "DICOM.h"
#include "FrameList.h"
#include "FuzzInput.h"
#include "MemoryBlocks.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string name = WriteFuzzInput(data, size);
    if (name.empty()) return 0;
    DICOMDataDictionary* dictionary = FuzzDictionary();
    IsDICOM(name);
    IsRawDICOM(name);
    IsRawDICOM(data, size);
    // The bytes as the first bytes of files of several sizes, seen in part or whole.
    for (const std::size_t seen : {size, std::min<std::size_t>(size, 12), std::min<std::size_t>(size, 2048)})
        for (const std::uint64_t fileSize :
             {std::uint64_t{seen}, std::uint64_t{size} + 4096, ~std::uint64_t{0}})
            RawDataSetSyntax(data, seen, fileSize);
    for (const std::int32_t syntax : {ImplicitLittleEndian, ExplicitLittleEndian, ExplicitBigEndian})
        IsPlausibleElement(data, size, syntax, size);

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
