#include "HeaderSource.h"

namespace {

// Stands in until the DICOM reader and the header renderer are wired in: every file reads as holding no
// DICOM header.
class PendingHeaderSource final : public HeaderSource {
  public:
    bool LoadDictionary(std::u16string& error) override {
        error.clear();
        return true;
    }
    std::optional<RenderedFile> Render(const std::u16string&, bool, const RenderProgress&) override {
        return std::nullopt;
    }
};

} // namespace

std::unique_ptr<HeaderSource> MakeHeaderSource() {
    return std::make_unique<PendingHeaderSource>();
}
