// Fuzzes the tagged configuration document: decoding any bytes, the searches and value reads over the
// tree, and saving it (the saved text decoded again; a document with a SAVE element also to a file). The
// same bytes go through the UID store's strict reading: what it accepts, written again, reads the same.
#include "ConfigDocument.h"
#include "FuzzInput.h"
#include "ReplaceUIDFile.h"

#include <cstdlib>

namespace {

void DecodeAsStore(const std::uint8_t* data, std::size_t size) {
    StoreContents contents;
    std::int64_t errorOffset = -1;
    std::string error;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (DecodeStoreText(bytes, contents, errorOffset, error) == 0) {
        if (errorOffset < 0 || static_cast<std::size_t>(errorOffset) > size || error.empty()) std::abort();
        return;
    }
    std::string again = EncodeStoreHeader(contents.created);
    for (const auto& pair : contents.pairs) again += EncodePair(pair.original, pair.replacement);
    StoreContents reread;
    if (DecodeStoreText(again, reread, errorOffset, error) == 0 ||
        reread.pairs.size() != contents.pairs.size())
        std::abort();
    for (std::size_t i = 0; i < reread.pairs.size(); ++i) {
        if (reread.pairs[i].original != contents.pairs[i].original ||
            reread.pairs[i].replacement != contents.pairs[i].replacement)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DecodeAsStore(data, size);
    ConfigDocument document;
    if (document.LoadBuffer(data, static_cast<std::int64_t>(size)) == 0 || document.Decode() == 0) return 0;
    ConfigNode* root = document.GetRoot();
    document.GetText("UID");
    int flag = 0;
    document.GetBool("BUILD", flag);
    document.SetCurrent(nullptr);
    for (ConfigNode* node = document.FindChild(root, "UID"); node != nullptr;
         node = document.FindNextChild(root, "UID")) {
        std::string value;
        document.GetText(node, "UIDORIGINAL", value);
        document.SetCurrent(node);
    }
    for (ConfigNode* node = document.Find("A"); node != nullptr; node = document.FindNext("A")) {
        document.FindById(root, node->id + 1);
    }

    // Saving to a file flushes it to disk, which is slow: only documents with a SAVE element are saved.
    if (document.FindChild(root, "SAVE") != nullptr) {
        const std::u16string path = WriteFuzzInput(nullptr, 0);
        if (!path.empty()) document.Save(path);
    }
    const std::string saved = document.Encode();
    ConfigDocument again;
    if (again.LoadBuffer(saved.data(), static_cast<std::int64_t>(saved.size())) == 1) again.Decode();
    if (root->ChildCount() > 0) document.FreeTree(root->children.front().get());
    return 0;
}
