#include "HeaderSource.h"

#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "HeaderText.h"

namespace {

// Parses a file with the library and renders its header; the parsed object lives as long as the file is
// on show, since the hex view and later value reads may need it.
class LibraryHeaderSource final : public HeaderSource {
  public:
    bool LoadDictionary(std::u16string& error) override {
        // The loaded dictionary is the process-wide one, so that files without preamble that start with
        // an explicit-VR element are recognised too.
        dictionary_ = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
        if (dictionary_ != nullptr) {
            error.clear();
            return true;
        }
        DICOMDataDictionary failed;
        failed.ReadResource(DICOMDataDictionary::ResourceName);
        error = failed.ErrorText();
        return false;
    }

    std::optional<RenderedFile> Render(const std::u16string& fileName, bool fullScan,
                                       const RenderProgress& progress) override {
        if (IsDICOM(fileName) == 0 && IsRawDICOM(fileName) == 0) return std::nullopt;
        auto dicom = std::make_shared<DICOM>();
        dicom->SetFileName(fileName);
        dicom->SetDictionary(dictionary_);
        dicom->ParseHeader(fullScan); // a damaged file shows what could be read
        RenderedFile rendered;
        BuildHeader(dicom.get(), fileName, dictionary_, rendered.lines, progress,
                    {.privateNames = privateNames_});
        // An inflated copy has no name in its folder: the hex view reads it through the object's descriptor.
        rendered.fileName = dicom->GetReadablePath();
        rendered.shownName = fileName;
        rendered.places.reserve(static_cast<std::size_t>(dicom->GetTagCount()));
        for (std::int32_t i = 0; i < dicom->GetTagCount(); ++i) {
            const DICOMTag* tag = dicom->GetHeader(i);
            rendered.places.push_back({static_cast<std::uint16_t>(tag->group), tag->level, tag->valueOffset});
        }
        rendered.keepAlive = std::move(dicom);
        return rendered;
    }

    void SetPrivateNames(bool shown) override { privateNames_ = shown; }

  private:
    DICOMDataDictionary* dictionary_ = nullptr;
    bool privateNames_ = false;
};

} // namespace

std::unique_ptr<HeaderSource> MakeHeaderSource() {
    return std::make_unique<LibraryHeaderSource>();
}
