// The tagged configuration document: a small text format of named elements in angle brackets that hold
// either a text value or further elements, with comment lines beginning with ";".
//
//   ; a comment
//   <OUTER>
//     <INNER>value</INNER>
//   </OUTER>
//
// The whole file is read into memory and decoded into a tree of ConfigNodes below a root named "MAINTAG";
// the tree is searched by name, built up by appending nodes, and written back (whole or not at all) with
// two blanks of indentation per level. Decoding never fails on malformed input: a missing closing tag ends
// the element at the next tag, an extra one ends the current element early. Tokens of any length are read
// whole, and bytes 0x80 and above are ordinary bytes of a name, text or comment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class LogFile;

// One element of the document.
struct ConfigNode {
    ConfigNode() = default;
    ConfigNode(const ConfigNode&) = delete;
    ConfigNode& operator=(const ConfigNode&) = delete;
    // Releases the whole subtree (without recursion, so that any depth is safe).
    ~ConfigNode();

    std::string name;                                  // upper case when read from a file
    std::vector<std::unique_ptr<ConfigNode>> children; // in file (or append) order
    int level = 0; // depth below the root's children when decoded; the caller's when appended
    std::optional<std::string> value; // absent for an element without text
    int id = 0;                       // creation order from 1: the root of a decoded file is 1

    int ChildCount() const { return static_cast<int>(children.size()); }
};

// A token of the format, as read by ConfigDocument::NextToken.
struct ConfigToken {
    static constexpr int None = 0;
    static constexpr int OpeningTag = 1;
    static constexpr int ClosingTag = 2;
    static constexpr int Text = 3;
    static constexpr int Comment = 4;

    int kind = None;
    std::string text;                    // the tag's name (upper case), the text or the comment
    std::optional<std::string> tagValue; // what followed "=" in an opening tag
};

class ConfigDocument {
  public:
    static constexpr int MaxNodeStack = 16;

    explicit ConfigDocument(LogFile* log = nullptr);
    ~ConfigDocument();
    ConfigDocument(const ConfigDocument&) = delete;
    ConfigDocument& operator=(const ConfigDocument&) = delete;

    // ---- Creating and loading ----

    // A new document with the file at path loaded and decoded; nullptr when either failed.
    static std::unique_ptr<ConfigDocument> OpenDocument(std::u16string_view path, LogFile* log);
    // Reads the whole file into the buffer: 1 (an empty file too), else 0.
    int LoadFile(std::u16string_view path);
    // Copies size bytes into the buffer (the tree is released): 1, or 0 for absent data or size 0 or less.
    int LoadBuffer(const void* data, std::int64_t size);
    // Builds the tree from the buffer: 1 when a tree was built, else 0 (no buffer, or nothing in it).
    int Decode();
    // Reads the next token at the read position: its kind (ConfigToken), with its texts in token.
    int NextToken(ConfigToken& token);
    // Release the buffer (and the file name), the tree, or both.
    void ClearBuffer();
    void ClearTree();
    void Clear();

    // ---- Building ----
    // These give the new node, or nullptr when the parent is absent or memory is short.

    // The root, created as "MAINTAG" when there is none.
    ConfigNode* GetRoot();
    ConfigNode* AddChild(ConfigNode* parent, std::string_view name, int level = 0);
    ConfigNode* AddChildValue(ConfigNode* parent, std::string_view name, std::string_view text,
                              int level = 0);
    // The value is text in the system code page.
    ConfigNode* AddChildW(ConfigNode* parent, std::string_view name, std::u16string_view text, int level = 0);
    // The value is number in decimal.
    ConfigNode* AddChildInt(ConfigNode* parent, std::string_view name, std::int32_t number, int level = 0);
    // The value is number in fixed notation with 9 decimals.
    ConfigNode* AddChildFloat(ConfigNode* parent, std::string_view name, double number, int level = 0);
    // Replaces the node's value; std::nullopt removes it. 1, or 0 for an absent node.
    int SetValue(ConfigNode* node, std::optional<std::string_view> text);
    // Removes child (with everything below it) from parent: 1 when it was there, else 0.
    int RemoveChild(ConfigNode* parent, ConfigNode* child);
    // Releases node with everything below it, wherever it is in the tree (the root: the whole tree).
    void FreeTree(ConfigNode* node);

    // ---- Searching ----
    // A search runs depth-first in document order from its node (the node itself, then its children) and
    // finds the first node of that name (compared exactly) whose id is at least the search start. Without
    // a current node, the node searched from becomes current and the search starts one after it. Every
    // search that finds sets the last found id.

    // Current node = node; last found = id (the node's id when not given), search start = last found + 1;
    // nullptr sets both to 0.
    void SetCurrent(ConfigNode* node);
    void SetCurrent(ConfigNode* node, int id);
    // level -1: any level.
    ConfigNode* FindNode(ConfigNode* node, std::string_view name, int level);
    // From the current node (the root when none).
    ConfigNode* Find(std::string_view name);
    // As Find and FindNode, after search start = last found + 1.
    ConfigNode* FindNext(std::string_view name);
    ConfigNode* FindNext(ConfigNode* node, std::string_view name);
    // The first direct child of node with that name; it becomes the current node.
    ConfigNode* FindChild(ConfigNode* node, std::string_view name);
    // The next direct child of node with that name after the current node (from the first child without
    // current node; nullptr when the current node is not a child of node); it becomes the current node.
    ConfigNode* FindNextChild(ConfigNode* node, std::string_view name);
    ConfigNode* FirstChild(ConfigNode* node);
    // A node below node with that id, when its level is not below the current node's (nullptr without
    // current node).
    ConfigNode* FindById(ConfigNode* node, int id);

    // ---- Reading values ----

    // The value of the node of that name found from the root (Windows-1252 to 16-bit, at most 1,023
    // bytes); empty when not found or without value.
    std::u16string GetText(std::string_view name);
    // The value of the node of that name found from the root (or from node), whole; text is cleared
    // first. 1 when found.
    int GetText(std::string_view name, std::string& text);
    int GetText(ConfigNode* node, std::string_view name, std::string& text);
    // The value of the node of that name found from node as 16-bit text of at most 4,095 bytes.
    std::u16string GetTextW(ConfigNode* node, std::string_view name);
    // As GetTextW and GetText(node, name, text), after search start = last found + 1.
    std::u16string GetNextText(ConfigNode* node, std::string_view name);
    int GetNextText(ConfigNode* node, std::string_view name, std::string& text);
    // The value as a flag or number: "yes", "on", "true" give 1, "no", "off", "false" 0 (without regard to
    // case), anything else its decimal number (0 without one). 1 when a node with a value was found, else
    // 0 (result 0).
    int GetBool(std::string_view name, int& result);
    int GetBool(ConfigNode* node, std::string_view name, int& result);

    // ---- Node stack ----

    // 0 when MaxNodeStack nodes are on the stack already.
    int PushNode(ConfigNode* node);
    // The node pushed last, or nullptr.
    ConfigNode* PopNode();

    // ---- Writing ----

    // Writes the tree to path, whole or not at all, readable by the owner only: 1 when written. 0 when
    // there is no root, path is empty, or the file could not be written (the earlier file stays as it
    // was); 0 also when the root has no children, and the file is then deleted.
    int Save(std::u16string_view path);
    // The text that Save writes: each node below the root on its own lines, two blanks per level.
    std::string Encode() const;

    // ---- State ----

    const std::u16string& GetFileName() const { return fileName_; }
    std::int64_t GetSize() const { return static_cast<std::int64_t>(buffer_.size()); }
    std::int64_t GetPosition() const { return position_; }
    ConfigNode* GetCurrent() const { return current_; }
    int GetSearchStart() const { return searchStart_; }
    int GetLastFound() const { return lastFound_; }

  private:
    ConfigNode* NewChild(ConfigNode* parent, std::string_view name, int level);
    ConfigNode* FindValueNode(ConfigNode* node, std::string_view name);
    void MakeCurrentChild(ConfigNode* parent, std::size_t index);
    // Forgets every pointer into the subtree of node that the search state and the stack hold.
    void ForgetSubtree(const ConfigNode* node);
    void ResetSearch();

    LogFile* log_ = nullptr;
    std::u16string fileName_;
    std::string buffer_;
    std::int64_t position_ = 0;
    std::unique_ptr<ConfigNode> root_;
    ConfigNode* current_ = nullptr;
    // Where current_ sits among its parent's children, when known (FindChild, FindNextChild): keeps a walk
    // over many children linear.
    const ConfigNode* currentParent_ = nullptr;
    std::size_t currentIndex_ = 0;
    std::array<ConfigNode*, MaxNodeStack> stack_{};
    int stackDepth_ = 0;
    int idCounter_ = 0;
    int searchStart_ = 0;
    int lastFound_ = 0;
};

// The document "Lumora.ini" in folder, or, when that cannot be opened, the document at fallbackPath;
// nullptr when neither can.
std::unique_ptr<ConfigDocument> OpenConfig(std::u16string_view folder, std::u16string_view fallbackPath,
                                           LogFile* log);
