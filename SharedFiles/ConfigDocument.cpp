/*
 * Reads a tagged configuration file, or bytes a caller hands in, into one buffer; NextToken splits
 * it into tokens and Decode builds the ConfigNode tree under the root from them. Callers then add,
 * change and remove nodes, search the tree, and write it back through Encode and Save. All
 * searches share the document's search state: the current node, its place among its parent's
 * children, the search start and the last found id. FindNext and GetNextText resume from the last
 * found id. Ids rise in creation order, so in a decoded tree they follow document order, which the
 * search start relies on. Removals go through ForgetSubtree so that neither the search state nor
 * the node stack points into a freed subtree.
 */
#include "ConfigDocument.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <new>
#include <utility>

#include "FileServices.h"
#include "FileStream.h"
#include "LogFile.h"
#include "SafeFileWriter.h"
#include "TextFunctions.h"

namespace {

// Name given to the root by Decode and GetRoot; Encode never writes the root itself, only what
// lies below it.
constexpr std::string_view RootName = "MAINTAG";
// The longest value GetText and GetTextW hand out, in bytes.
constexpr std::size_t MaxTextBytes = 1023;
constexpr std::size_t MaxTextWBytes = 4095;
// Elements nested deeper than this are written with the indentation of this level: the reader skips
// blanks anyway, and a deeply nested file would otherwise grow with the square of its depth when saved.
constexpr int MaxIndentLevel = 32;

// The space and every control byte count as blank, tab, CR, LF and NUL included; bytes 0x80 and
// above are not blank.
bool IsBlank(unsigned char byte) {
    return byte <= 32;
}

// Drops spaces only; a trailing tab stays.
void TrimTrailingBlanks(std::string& text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
}

// Cuts by bytes, not characters: a 2,000-byte value cut at 1,023 keeps its first 1,023 bytes, and
// a shorter value passes whole because substr stops at the end.
std::u16string WidenCut(const std::string& text, std::size_t maxBytes) {
    return WidenText(std::string_view(text).substr(0, maxBytes));
}

// A decimal number at the start of text, as atoi reads it; 0 without digits or out of range.
int DecimalNumber(std::string_view text) {
    // from_chars takes neither leading blanks nor a plus sign, so both are skipped first; it does
    // take a minus. Example: "  +12abc" gives 12 and "-5" gives -5, while "abc" and a number above
    // INT_MAX give 0 because done.ec is set.
    std::size_t start = 0;
    while (start < text.size() && IsBlank(static_cast<unsigned char>(text[start]))) ++start;
    if (start < text.size() && text[start] == '+') ++start;
    int number = 0;
    const auto done = std::from_chars(text.data() + start, text.data() + text.size(), number);
    return done.ec == std::errc() ? number : 0;
}

} // namespace

ConfigNode::~ConfigNode() {
    // Move the children of every node to be released into a work list, so that a deep tree does not
    // release itself through a deep chain of destructor calls.
    std::vector<std::unique_ptr<ConfigNode>> pending = std::move(children);
    // Each node taken off the list has its children moved out before it is destroyed at the end of
    // the iteration, so its own destructor finds an empty vector.
    while (!pending.empty()) {
        std::unique_ptr<ConfigNode> node = std::move(pending.back());
        pending.pop_back();
        for (auto& child : node->children) pending.push_back(std::move(child));
        node->children.clear();
    }
}

ConfigDocument::ConfigDocument(LogFile* log) : log_(log) {}

ConfigDocument::~ConfigDocument() = default;

// ---- Creating and loading ----

std::unique_ptr<ConfigDocument> ConfigDocument::OpenDocument(std::u16string_view path, LogFile* log) {
    // Both steps must succeed, in this order: LoadFile fills the buffer and Decode builds the tree
    // from it.
    auto document = std::make_unique<ConfigDocument>(log);
    if (document->LoadFile(path) == 0 || document->Decode() == 0) return nullptr;
    return document;
}

int ConfigDocument::LoadFile(std::u16string_view path) {
    // The old buffer and file name are cleared first, so a failed load leaves an empty buffer; the
    // tree stays as it is until Decode runs.
    ClearBuffer();
    if (FileExists(path) == 0) return 0;
    const std::u16string pathText(path);
    FileStream stream;
    if (stream.OpenRead(LongPathIfNeeded(path)) == 0) {
        ReportWithError(log_, stream.ErrorMessage(), "LoadFile, exception opening file '%w'",
                        pathText.c_str());
        return 0;
    }
    const std::int64_t size = stream.Size();
    // The size is a signed 32-bit number, as is the buffer with its 256 bytes of reserve.
    const std::int64_t reserved = (size < 0 ? 0 : size) + 256;
    try {
        // A negative size, or one whose reserve passes INT_MAX, takes the same path as a failed
        // allocation and is reported with the reserved byte count.
        if (size < 0 || reserved > INT_MAX) throw std::bad_alloc();
        buffer_.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        Report(log_, "LoadFile, cannot allocate %l bytes of buffer memory", reserved);
        ClearBuffer();
        return 0;
    }
    std::int64_t count = 0;
    // Read may return fewer bytes than asked, so it is called until size bytes are in; a return of
    // 0 means the stream ended and stops the loop.
    while (count < size) {
        const std::int64_t read = stream.Read(buffer_.data() + count, size - count);
        if (read < 0) {
            ReportWithError(log_, stream.ErrorMessage(), "LoadFile: exception reading %l bytes", size);
            // A read error counts as nothing read, so the size check below fails for any non-empty
            // file.
            count = 0;
            break;
        }
        if (read == 0) break;
        count += read;
    }
    if (count != 0 && log_ != nullptr) log_->Print("Loaded INI file '%w'", pathText.c_str());
    if (count != size) {
        Report(log_, "LoadFile, read %l bytes, should have read %l bytes", count, size);
        ClearBuffer();
        return 0;
    }
    // An empty file still gives 1, but its name is not kept because ClearBuffer emptied fileName_.
    if (count > 0) fileName_ = pathText;
    return 1;
}

int ConfigDocument::LoadBuffer(const void* data, std::int64_t size) {
    ClearBuffer();
    ClearTree();
    // The tree is released even when the data is then refused.
    if (data == nullptr || size <= 0 || size > INT_MAX - 16) return 0;
    try {
        buffer_.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        ClearBuffer();
        return 0;
    }
    return 1;
}

int ConfigDocument::NextToken(ConfigToken& token) {
    // The token is reset first, so at the end of input the caller sees kind None with empty texts.
    token.kind = ConfigToken::None;
    token.text.clear();
    token.tagValue.reset();
    const std::int64_t size = GetSize();
    const auto byteAt = [this](std::int64_t at) { return static_cast<unsigned char>(buffer_[at]); };
    while (position_ < size && IsBlank(byteAt(position_))) ++position_;
    // Reaching the end while skipping blanks gives None.
    if (position_ >= size) return token.kind;

    // Appends bytes to out until one of the stop bytes (not taken) or the end of the buffer.
    const auto takeUntil = [&](std::string& out, auto isStop) {
        const std::int64_t start = position_;
        while (position_ < size && !isStop(byteAt(position_))) ++position_;
        out.assign(buffer_, static_cast<std::size_t>(start), static_cast<std::size_t>(position_ - start));
    };
    const auto skipByte = [&](unsigned char byte) {
        if (position_ < size && byteAt(position_) == byte) ++position_;
    };

    const unsigned char first = byteAt(position_);
    // After "<", a "/" makes a closing tag. An opening tag may carry a value after "=": "<Name =
    // on >" gives the name "NAME", upper-cased with trailing blanks trimmed, and tagValue "on",
    // with spaces trimmed on both sides.
    if (first == '<') {
        ++position_;
        const bool closing = position_ < size && byteAt(position_) == '/';
        if (closing) {
            ++position_;
            takeUntil(token.text, [](unsigned char b) { return b == '>'; });
        } else {
            takeUntil(token.text, [](unsigned char b) { return b == '=' || b == '>'; });
            if (position_ < size && byteAt(position_) == '=') {
                ++position_;
                std::string value;
                takeUntil(value, [](unsigned char b) { return b == '>'; });
                TrimTrailingBlanks(value);
                std::size_t lead = 0;
                while (lead < value.size() && value[lead] == ' ') ++lead;
                token.tagValue = value.substr(lead);
            }
        }
        // A tag without ">" before the end of the buffer ends there, and skipByte does nothing.
        skipByte('>');
        UpperCaseASCII(token.text);
        TrimTrailingBlanks(token.text);
        token.kind = closing ? ConfigToken::ClosingTag : ConfigToken::OpeningTag;
    } else if (first == ';') {
        // A comment runs up to the first control byte other than tab, normally the line end, and
        // may contain "<" and ">".
        takeUntil(token.text, [](unsigned char b) { return b < 32 && b != '\t'; });
        token.kind = ConfigToken::Comment;
    } else {
        // Unlike a comment, text also stops at a tab, so a tab inside text splits it into two Text
        // tokens.
        takeUntil(token.text, [](unsigned char b) { return b == '<' || b == '>' || b < 32; });
        // ">" is dropped and a control byte ends the text; "<" starts the next token.
        if (position_ < size && byteAt(position_) != '<') ++position_;
        TrimTrailingBlanks(token.text);
        // A stray ">" yields empty text, which is reported as None and ignored by Decode.
        token.kind = token.text.empty() ? ConfigToken::None : ConfigToken::Text;
    }
    return token.kind;
}

int ConfigDocument::Decode() {
    if (buffer_.empty()) return 0;
    // Decoding always restarts at the start of the buffer with a fresh tree; the root takes id 1,
    // so the first decoded node gets id 2.
    position_ = 0;
    ClearTree();
    try {
        root_ = std::make_unique<ConfigNode>();
        root_->name = RootName;
        root_->id = idCounter_ = 1;
    } catch (const std::bad_alloc&) {
        root_.reset();
        Report(log_, " Decoding INI file returns an error");
        return 0;
    }

    // The open elements, innermost last, each with the level its children get.
    struct Open {
        ConfigNode* node;
        int level;
    };
    // The root's children get level 0.
    std::vector<Open> open{{root_.get(), 0}};
    ConfigToken token;
    ConfigToken ahead;
    const std::int64_t size = GetSize();
    // The loop also ends once the root itself is popped, either by a closing tag at top level or
    // by top-level text not followed by one; nothing after that point is read.
    while (position_ < size && !open.empty()) {
        const Open current = open.back();
        switch (NextToken(token)) {
        case ConfigToken::OpeningTag: {
            // A failed allocation ends decoding, and the nodes made so far stay in the tree.
            ConfigNode* child = AddChild(current.node, token.text, current.level);
            if (child == nullptr) {
                open.clear();
                break;
            }
            // A value given inside the tag stays until text within the element replaces it.
            child->value = std::move(token.tagValue);
            open.push_back({child, current.level + 1});
            break;
        }
        case ConfigToken::Text: {
            // Text becomes the value of the innermost open element, replacing any earlier value.
            current.node->value = std::move(token.text);
            // The element goes on only when a closing tag (after any comments) follows.
            const std::int64_t resume = position_;
            // Looks ahead past comments without consuming them, because position_ is put back
            // afterwards. Example: in "<A>x<B>", A gets "x", and since "<B>" is not a closing tag
            // A is closed, so B becomes A's sibling.
            while (NextToken(ahead) == ConfigToken::Comment) {
            }
            position_ = resume;
            if (ahead.kind != ConfigToken::ClosingTag) open.pop_back();
            break;
        }
        // The name is not compared, so "</X>" closes whatever element is innermost.
        case ConfigToken::ClosingTag:
            open.pop_back();
            break;
        default:
            break;
        }
    }
    Report(log_, " Decoded INI file");
    return 1;
}

void ConfigDocument::ClearBuffer() {
    // shrink_to_fit gives back the memory, not only the contents.
    buffer_.clear();
    buffer_.shrink_to_fit();
    position_ = 0;
    fileName_.clear();
}

void ConfigDocument::ClearTree() {
    // Releasing the root frees the whole tree through ConfigNode's destructor; the search state
    // and stack are reset because they would otherwise point into it.
    root_.reset();
    idCounter_ = 0;
    ResetSearch();
    stackDepth_ = 0;
    stack_.fill(nullptr);
}

void ConfigDocument::Clear() {
    ClearBuffer();
    ClearTree();
}

// ---- Building ----

ConfigNode* ConfigDocument::GetRoot() {
    // After ClearTree the counter is 0, so a root made here gets id 1, like a decoded one.
    if (!root_) {
        try {
            root_ = std::make_unique<ConfigNode>();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        root_->name = RootName;
        root_->id = ++idCounter_;
    }
    return root_.get();
}

ConfigNode* ConfigDocument::NewChild(ConfigNode* parent, std::string_view name, int level) {
    if (parent == nullptr) return nullptr;
    try {
        // The id is taken only once the node is in place, so a failed allocation uses up no id.
        auto child = std::make_unique<ConfigNode>();
        child->name = name;
        child->level = level;
        parent->children.push_back(std::move(child));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    ConfigNode* child = parent->children.back().get();
    child->id = ++idCounter_;
    return child;
}

ConfigNode* ConfigDocument::AddChild(ConfigNode* parent, std::string_view name, int level) {
    return NewChild(parent, name, level);
}

ConfigNode* ConfigDocument::AddChildValue(ConfigNode* parent, std::string_view name, std::string_view text,
                                          int level) {
    ConfigNode* child = NewChild(parent, name, level);
    if (child != nullptr) child->value = std::string(text);
    return child;
}

ConfigNode* ConfigDocument::AddChildW(ConfigNode* parent, std::string_view name, std::u16string_view text,
                                      int level) {
    return AddChildValue(parent, name, NarrowText(text), level);
}

ConfigNode* ConfigDocument::AddChildInt(ConfigNode* parent, std::string_view name, std::int32_t number,
                                        int level) {
    // Example: -7 is stored as "-7".
    return AddChildValue(parent, name, std::to_string(number), level);
}

ConfigNode* ConfigDocument::AddChildFloat(ConfigNode* parent, std::string_view name, double number,
                                          int level) {
    // Example: 1.5 is stored as "1.500000000".
    return AddChildValue(parent, name, FormatNarrow("%.9f", number), level);
}

int ConfigDocument::SetValue(ConfigNode* node, std::optional<std::string_view> text) {
    if (node == nullptr) return 0;
    if (text) {
        node->value = std::string(*text);
    } else {
        // A node without value is skipped by GetText(name), GetTextW and GetBool, and Encode
        // writes it as an empty element.
        node->value.reset();
    }
    return 1;
}

int ConfigDocument::RemoveChild(ConfigNode* parent, ConfigNode* child) {
    if (parent == nullptr || child == nullptr) return 0;
    auto& children = parent->children;
    // Pointers are compared, so only the given node is removed, never a namesake.
    for (std::size_t index = 0; index < children.size(); ++index) {
        if (children[index].get() != child) continue;
        // The subtree is cleared from the search state and the stack before it is freed.
        ForgetSubtree(child);
        // Erasing shifts the later siblings, so an index remembered into this parent's children
        // would no longer hold.
        if (currentParent_ == parent) currentParent_ = nullptr;
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(index));
        return 1;
    }
    return 0;
}

void ConfigDocument::FreeTree(ConfigNode* node) {
    if (node == nullptr || !root_) return;
    if (node == root_.get()) {
        ClearTree();
        return;
    }
    // Nodes keep no parent pointer, so the parent is found by walking from the root; a node that
    // is not in this tree is left alone.
    std::vector<ConfigNode*> pending{root_.get()};
    while (!pending.empty()) {
        ConfigNode* parent = pending.back();
        pending.pop_back();
        for (const auto& child : parent->children) {
            if (child.get() == node) {
                RemoveChild(parent, node);
                return;
            }
            pending.push_back(child.get());
        }
    }
}

void ConfigDocument::ForgetSubtree(const ConfigNode* node) {
    std::vector<const ConfigNode*> pending{node};
    while (!pending.empty()) {
        const ConfigNode* next = pending.back();
        pending.pop_back();
        // ResetSearch also clears the ids, so later searches restart from their node.
        if (next == current_) ResetSearch();
        if (next == currentParent_) currentParent_ = nullptr;
        // Slots at or above stackDepth_ are already null, because PopNode clears each slot it
        // frees.
        for (int at = 0; at < stackDepth_; ++at) {
            if (stack_[at] == next) stack_[at] = nullptr;
        }
        for (const auto& child : next->children) pending.push_back(child.get());
    }
}

// ---- Searching ----

void ConfigDocument::ResetSearch() {
    current_ = nullptr;
    currentParent_ = nullptr;
    currentIndex_ = 0;
    searchStart_ = 0;
    lastFound_ = 0;
}

void ConfigDocument::SetCurrent(ConfigNode* node) {
    SetCurrent(node, node != nullptr ? node->id : 0);
}

void ConfigDocument::SetCurrent(ConfigNode* node, int id) {
    current_ = node;
    currentParent_ = nullptr;
    if (node == nullptr) {
        searchStart_ = lastFound_ = 0;
        return;
    }
    lastFound_ = id;
    searchStart_ = id + 1;
}

ConfigNode* ConfigDocument::FindNode(ConfigNode* node, std::string_view name, int level) {
    if (node == nullptr) return nullptr;
    // Without a current node, node becomes current and the search start becomes its id + 1, so
    // node itself cannot match. Example: a search from a decoded root (id 1) starts at id 2.
    if (current_ == nullptr) SetCurrent(node);
    // Depth-first in document order: a node, then its children in order.
    std::vector<ConfigNode*> pending{node};
    while (!pending.empty()) {
        ConfigNode* next = pending.back();
        pending.pop_back();
        // A search start below 1 lets any id match. Nodes below the start do not end the walk, so
        // their children are still searched.
        if (next->name == name && (searchStart_ < 1 || next->id >= searchStart_) &&
            (level == -1 || next->level == level)) {
            // Recording the id lets FindNext resume right after this match.
            lastFound_ = next->id;
            return next;
        }
        // Children are pushed last first so that the first child is taken next, which gives
        // document order.
        for (auto child = next->children.rbegin(); child != next->children.rend(); ++child) {
            pending.push_back(child->get());
        }
    }
    return nullptr;
}

ConfigNode* ConfigDocument::Find(std::string_view name) {
    // Starts from the node left current by an earlier search or by SetCurrent.
    return FindNode(current_ != nullptr ? current_ : root_.get(), name, -1);
}

ConfigNode* ConfigDocument::FindNext(std::string_view name) {
    // Example: after a match with id 7, the next search accepts ids from 8 on.
    searchStart_ = lastFound_ + 1;
    return Find(name);
}

ConfigNode* ConfigDocument::FindNext(ConfigNode* node, std::string_view name) {
    searchStart_ = lastFound_ + 1;
    return FindNode(node, name, -1);
}

void ConfigDocument::MakeCurrentChild(ConfigNode* parent, std::size_t index) {
    // SetCurrent clears currentParent_, so the place among the siblings has to be set after it.
    SetCurrent(parent->children[index].get());
    currentParent_ = parent;
    currentIndex_ = index;
}

ConfigNode* ConfigDocument::FindChild(ConfigNode* node, std::string_view name) {
    if (node == nullptr) return nullptr;
    for (std::size_t index = 0; index < node->children.size(); ++index) {
        if (node->children[index]->name == name) {
            MakeCurrentChild(node, index);
            return current_;
        }
    }
    return nullptr;
}

ConfigNode* ConfigDocument::FindNextChild(ConfigNode* node, std::string_view name) {
    if (node == nullptr) return nullptr;
    const auto& children = node->children;
    std::size_t from = 0;
    if (current_ != nullptr) {
        // When the remembered index still points at current_, the walk resumes right after it;
        // otherwise the current node is looked up with a pass over the children.
        if (currentParent_ == node && currentIndex_ < children.size() &&
            children[currentIndex_].get() == current_) {
            from = currentIndex_ + 1;
        } else {
            std::size_t index = 0;
            while (index < children.size() && children[index].get() != current_) ++index;
            // A current node that is not among node's children ends the walk with nullptr.
            if (index == children.size()) return nullptr;
            from = index + 1;
        }
    }
    for (std::size_t index = from; index < children.size(); ++index) {
        if (children[index]->name == name) {
            MakeCurrentChild(node, index);
            return current_;
        }
    }
    return nullptr;
}

ConfigNode* ConfigDocument::FirstChild(ConfigNode* node) {
    if (node == nullptr || node->children.empty()) return nullptr;
    return node->children.front().get();
}

ConfigNode* ConfigDocument::FindById(ConfigNode* node, int id) {
    // Only nodes below node are searched, never node itself. Ids are unique within a document, so
    // the order of the visit does not change the result.
    if (node == nullptr || current_ == nullptr) return nullptr;
    std::vector<ConfigNode*> pending;
    for (const auto& child : node->children) pending.push_back(child.get());
    while (!pending.empty()) {
        ConfigNode* next = pending.back();
        pending.pop_back();
        // A match that is shallower than the current node gives nullptr without searching further.
        if (next->id == id) return next->level >= current_->level ? next : nullptr;
        for (const auto& child : next->children) pending.push_back(child.get());
    }
    return nullptr;
}

// ---- Reading values ----

ConfigNode* ConfigDocument::FindValueNode(ConfigNode* node, std::string_view name) {
    ConfigNode* found = FindNode(node, name, -1);
    // A node found without a value counts as not found here, though the search has already set the
    // last found id.
    return found != nullptr && found->value ? found : nullptr;
}

std::u16string ConfigDocument::GetText(std::string_view name) {
    const ConfigNode* found = FindValueNode(root_.get(), name);
    return found != nullptr ? WidenCut(*found->value, MaxTextBytes) : std::u16string();
}

int ConfigDocument::GetText(std::string_view name, std::string& text) {
    return GetText(root_.get(), name, text);
}

int ConfigDocument::GetText(ConfigNode* node, std::string_view name, std::string& text) {
    text.clear();
    const ConfigNode* found = FindNode(node, name, -1);
    if (found == nullptr) return 0;
    // A node found without a value still gives 1, with text left empty.
    if (found->value) text = *found->value;
    return 1;
}

std::u16string ConfigDocument::GetTextW(ConfigNode* node, std::string_view name) {
    const ConfigNode* found = FindValueNode(node, name);
    return found != nullptr ? WidenCut(*found->value, MaxTextWBytes) : std::u16string();
}

std::u16string ConfigDocument::GetNextText(ConfigNode* node, std::string_view name) {
    // The same resume rule as FindNext, then read as GetTextW reads.
    searchStart_ = lastFound_ + 1;
    return GetTextW(node, name);
}

int ConfigDocument::GetNextText(ConfigNode* node, std::string_view name, std::string& text) {
    searchStart_ = lastFound_ + 1;
    return GetText(node, name, text);
}

int ConfigDocument::GetBool(std::string_view name, int& result) {
    return GetBool(root_.get(), name, result);
}

int ConfigDocument::GetBool(ConfigNode* node, std::string_view name, int& result) {
    result = 0;
    const ConfigNode* found = FindValueNode(node, name);
    if (found == nullptr) return 0;
    // A copy is lowered so that the stored value keeps its case. Example: "Yes" gives 1, "2" gives
    // 2 and "maybe" gives 0; each call returns 1.
    std::string value = *found->value;
    LowerCaseASCII(value);
    if (value == "yes" || value == "on" || value == "true") {
        result = 1;
    } else if (value == "no" || value == "off" || value == "false") {
        result = 0;
    } else {
        result = DecimalNumber(value);
    }
    return 1;
}

// ---- Node stack ----

int ConfigDocument::PushNode(ConfigNode* node) {
    // A full stack refuses the push and keeps its entries.
    if (stackDepth_ >= MaxNodeStack) return 0;
    stack_[stackDepth_++] = node;
    return 1;
}

ConfigNode* ConfigDocument::PopNode() {
    if (stackDepth_ == 0) return nullptr;
    ConfigNode* node = stack_[--stackDepth_];
    // The freed slot is cleared so that ForgetSubtree needs to look only below stackDepth_.
    stack_[stackDepth_] = nullptr;
    return node;
}

// ---- Writing ----

std::string ConfigDocument::Encode() const {
    std::string text;
    if (!root_) return text;
    // Each entry either opens a node (writing it whole when it has no children) or closes one.
    struct Step {
        const ConfigNode* node;
        int depth;
        bool closing;
    };
    std::vector<Step> pending;
    // The root is not written; its children sit at depth 0 and are pushed last first, so the first
    // child is written first.
    for (auto child = root_->children.rbegin(); child != root_->children.rend(); ++child) {
        pending.push_back({child->get(), 0, false});
    }
    while (!pending.empty()) {
        const Step step = pending.back();
        pending.pop_back();
        // Indentation stops growing at MaxIndentLevel: depth 40 gets the same 64 blanks as depth
        // 32.
        text.append(static_cast<std::size_t>(std::min(step.depth, MaxIndentLevel)) * 2, ' ');
        const ConfigNode& node = *step.node;
        if (step.closing) {
            text += "</" + node.name + ">\r\n";
        } else if (node.children.empty()) {
            text += "<" + node.name + ">";
            if (node.value) text += *node.value;
            text += "</" + node.name + ">\r\n";
        } else {
            // The value of a node with children is not written. Its closing step is pushed beneath
            // its children, so it comes out after all of them.
            text += "<" + node.name + ">\r\n";
            pending.push_back({&node, step.depth, true});
            for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) {
                pending.push_back({child->get(), step.depth + 1, false});
            }
        }
    }
    return text;
}

int ConfigDocument::Save(std::u16string_view path) {
    if (!root_ || path.empty()) return 0;
    const std::u16string target = LongPathIfNeeded(path);
    // An empty tree removes the file instead of writing an empty one, and the result is still 0.
    if (root_->children.empty()) {
        DeleteFile(target);
        return 0;
    }
    std::string text;
    try {
        // The whole text is built in memory before anything is written, so a failed allocation
        // leaves the file as it was.
        text = Encode();
    } catch (const std::bad_alloc&) {
        Report(log_, "Save, cannot allocate memory for '%w'", target.c_str());
        return 0;
    }
    std::u16string error;
    // Writes with mode 0600; on failure, error holds the message that is reported.
    if (WriteFileSafely(target, text, 0600, &error) == 0) {
        ReportWithError(log_, error, "Save, cannot write file '%w'", target.c_str());
        return 0;
    }
    return 1;
}

// ---- Lumora.ini ----

std::unique_ptr<ConfigDocument> OpenConfig(std::u16string_view folder, std::u16string_view fallbackPath,
                                           LogFile* log) {
    std::u16string path(folder);
    // The slash is added only when folder is non-empty and does not already end in one, so an
    // empty folder gives the bare file name.
    if (!path.empty() && path.back() != u'/') path += u'/';
    path += u"Lumora.ini";
    auto document = ConfigDocument::OpenDocument(path, log);
    // The fallback is also tried when the first file exists but cannot be read or decoded.
    if (!document) document = ConfigDocument::OpenDocument(fallbackPath, log);
    return document;
}
