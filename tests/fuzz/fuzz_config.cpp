// Fuzzes the tagged configuration document: decoding any bytes, the searches and value reads over the
// tree, and saving it (the saved text decoded again; a document with a SAVE element also to a file).
#include "ConfigDocument.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
