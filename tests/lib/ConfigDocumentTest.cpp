/*
 * Tests ConfigDocument, a tree of tagged settings. Text goes in through LoadBuffer or LoadFile,
 * and Decode turns it into ConfigNode children of a MAINTAG root. The tree is then searched with
 * Find, FindNext, FindChild and FindById, and written back with Encode or Save. Searches share
 * state in the document: a current node, the id of the last found node and the search start, so
 * the result of one search depends on the calls made before it. The helpers flatten a tree into a
 * one-line Shape string so that expected trees compare as plain text. Decoded keeps the required
 * order of LoadBuffer first, then Decode.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ConfigDocument.h"
#include "DicomBuilder.h"
#include "FileServices.h"
#include "FileSizeLimit.h"
#include "TextFunctions.h"

namespace {

// Converts a UTF-8 test path into the 16-bit text that the document's file methods and OpenConfig
// take.
std::u16string Path(const std::string& utf8) {
    return TextFromUtf8(utf8);
}

// A compact form of a tree: NAME, "=value" when it has one, "{children}" when it has any.
std::string Shape(const ConfigNode& node) {
    // Works recursively, so it is only used on shallow trees. For example, "<A><B>1</B></A>"
    // flattens to "MAINTAG{A{B=1}}". Sibling order is kept, and comments have no place in the
    // shape.
    std::string text = node.name;
    if (node.value) text += "=" + *node.value;
    if (!node.children.empty()) {
        text += "{";
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            if (i > 0) text += ",";
            text += Shape(*node.children[i]);
        }
        text += "}";
    }
    return text;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions
// returning void. A failed load or decode is still reported, and the document is returned either
// way.
std::unique_ptr<ConfigDocument> Decoded(std::string_view text) {
    auto document = std::make_unique<ConfigDocument>();
    EXPECT_EQ(document->LoadBuffer(text.data(), static_cast<std::int64_t>(text.size())), 1);
    EXPECT_EQ(document->Decode(), 1);
    return document;
}

std::string ShapeOf(std::string_view text) {
    auto document = Decoded(text);
    // An absent root gives an empty string, so a bad case fails by comparison instead of
    // dereferencing null.
    return document->GetRoot() != nullptr ? Shape(*document->GetRoot()) : "";
}

// Holds a comment line, a top-level value and an element with two children, all ending in CR LF.
// Several tests reuse it as the start of a larger text.
const char* const StoreText = "; replacement UIDs\r\n"
                              "<BUILD>20250415</BUILD>\r\n"
                              "<UID>\r\n"
                              "  <UIDORIGINAL>1.2.3</UIDORIGINAL>\r\n"
                              "  <UIDREPLACEMENT>1.9.9</UIDREPLACEMENT>\r\n"
                              "</UID>\r\n";

} // namespace

TEST(ConfigDocument, DecodesTexts) {
    struct Case {
        const char* text;
        const char* shape;
    };
    // The expected shapes show that names are upper-cased ("<a>" becomes A), that values are
    // trimmed at both ends, and that anything after a name's "=" inside the tag becomes its value.
    const Case cases[] = {
        {"<a>1</a>", "MAINTAG{A=1}"},
        {"<A>1", "MAINTAG{A=1}"},
        // A missing closing tag ends the element at the next tag.
        {"<A>1<B>2", "MAINTAG{A=1,B=2}"},
        {"<A><B>1<C>2", "MAINTAG{A{B=1,C=2}}"},
        // Comments and blank lines anywhere, also between a text and its closing tag.
        {"; head\n\n<A>\n; inner\n\n  <B>x</B>\n\n</A>\n; tail", "MAINTAG{A{B=x}}"},
        {"<A>1\n; note\n</A><B>2</B>", "MAINTAG{A=1,B=2}"},
        {"<NAME=abc></NAME>", "MAINTAG{NAME=abc}"},
        {"<A>   padded value   </A>", "MAINTAG{A=padded value}"},
        {"<a b >x</A>", "MAINTAG{A B=x}"},
        {"<A>x=1;y</A>", "MAINTAG{A=x=1;y}"},
        {"<A></A>", "MAINTAG{A}"},
        // Bytes 0x80 and above are ordinary bytes; decoding goes on after them.
        {"<A>caf\xE9 ok</A><B>\xFF</B>", "MAINTAG{A=caf\xE9 ok,B=\xFF}"},
        // Stray closing tags end the current element early; at the top level they end the decoding.
        {"<A><B>1</B></C><D>2</D>", "MAINTAG{A{B=1},D=2}"},
        {"<A><B>1</B></A></X><C>2</C>", "MAINTAG{A{B=1}}"},
        // A text at the top level becomes the root's value and ends the decoding.
        {"hello<A>1</A>", "MAINTAG=hello"},
        // Unfinished tags at the end of the buffer.
        {"<A>1</A><B", "MAINTAG{A=1,B}"},
        {"<A=", "MAINTAG{A=}"},
        {"<A>1</", "MAINTAG{A=1}"},
        {";only a comment", "MAINTAG"},
    };
    // The input text is streamed with each failure so that the failing case can be identified.
    for (const Case& c : cases) EXPECT_EQ(ShapeOf(c.text), c.shape) << c.text;
}

TEST(ConfigDocument, GivesIdsInDocumentOrderAndLevelsByDepth) {
    // Ids count in document order from 1 at the root: A=2, its child B=3, then C=4. Levels count
    // from 0 for the root's direct children, so B, one step deeper, is on level 1.
    auto document = Decoded("<A><B>1</B></A><C>2</C>");
    const ConfigNode* root = document->GetRoot();
    ASSERT_EQ(root->ChildCount(), 2);
    const ConfigNode& a = *root->children[0];
    const ConfigNode& b = *a.children[0];
    const ConfigNode& c = *root->children[1];
    EXPECT_EQ(root->id, 1);
    EXPECT_EQ(a.id, 2);
    EXPECT_EQ(b.id, 3);
    EXPECT_EQ(c.id, 4);
    EXPECT_EQ(a.level, 0);
    EXPECT_EQ(b.level, 1);
    EXPECT_EQ(c.level, 0);
}

TEST(ConfigDocument, ReadsLongTokensWhole) {
    const std::string value(5000, '7');
    // A 5000-byte value and a 3000-byte name check that long tokens reach the tree whole, with the
    // name upper-cased like short ones.
    auto document = Decoded("<A>" + value + "</A><" + std::string(3000, 'n') + ">x");
    ConfigNode* root = document->GetRoot();
    ASSERT_EQ(root->ChildCount(), 2);
    EXPECT_EQ(*root->children[0]->value, value);
    EXPECT_EQ(root->children[1]->name, std::string(3000, 'N'));
    // The 16-bit forms are cut as documented.
    EXPECT_EQ(document->GetText("A").size(), 1023u);
    // GetText without an output string gives at most 1023 characters and GetTextW at most 4095.
    // The overload that fills a std::string returns 1 with the full 5000-character value.
    EXPECT_EQ(document->GetTextW(root, "A").size(), 4095u);
    std::string whole;
    EXPECT_EQ(document->GetText("A", whole), 1);
    EXPECT_EQ(whole, value);
}

TEST(ConfigDocument, MalformedInputNeverFailsNorReadsPastTheBuffer) {
    // Every prefix of a document, each in a buffer of exactly its size.
    const std::string text = std::string(StoreText) + "<A=v>x</A>\t;c\x01<B>y>z</B></></>";
    // Cutting at every size from 1 to the whole length ends the input inside comments, tags,
    // values, a control byte, a stray ">" and stray closing tags. Decode must still return 1, and
    // its position must never pass the buffer size.
    for (std::size_t size = 1; size <= text.size(); ++size) {
        const std::string prefix = text.substr(0, size);
        ConfigDocument document;
        ASSERT_EQ(document.LoadBuffer(prefix.data(), static_cast<std::int64_t>(prefix.size())), 1);
        EXPECT_EQ(document.Decode(), 1) << size;
        EXPECT_LE(document.GetPosition(), document.GetSize());
    }
}

TEST(ConfigDocument, DeepNestingIsDecodedWrittenAndReleased) {
    std::string text;
    // Each missing closing tag nests what follows, so 100000 "<A>" openings build a chain 100000
    // levels deep. Decode, Encode, Find and ClearTree must all handle that depth.
    for (int i = 0; i < 100000; ++i) text += "<A>";
    text += "x";
    auto document = Decoded(text);
    const std::string saved = document->Encode();
    // The innermost element is written on one line after at least 64 spaces of indentation.
    EXPECT_NE(saved.find(std::string(64, ' ') + "<A>x</A>"), std::string::npos);
    // With two spaces per level, unbounded indentation for 100000 levels would far exceed 16000000
    // bytes. This bound therefore holds only if the indentation is capped.
    EXPECT_LT(saved.size(), 100000u * 2 * 80);              // the indentation stops growing
    // Searching for an absent name has to walk the whole chain; the result only needs to differ
    // from the root.
    EXPECT_NE(document->Find("NONE"), document->GetRoot()); // a search through the whole depth
    // Releases the deep tree explicitly before the document itself is destroyed.
    document->ClearTree();
}

TEST(ConfigDocument, WritesNestedElementsOnThreeLines) {
    auto document = Decoded("<OUTER><INNER>x</INNER></OUTER>");
    // An element with children gets its own opening and closing lines, children are indented by
    // two spaces, a leaf stays on one line, and every line ends in CR LF.
    EXPECT_EQ(document->Encode(), "<OUTER>\r\n  <INNER>x</INNER>\r\n</OUTER>\r\n");
}

TEST(ConfigDocument, RoundTripKeepsTheTree) {
    const std::string text = std::string(StoreText) + "<EMPTY></EMPTY>\n<L1><L2><L3>deep value</L3></L2>"
                                                      "<L2B>b</L2B></L1>";
    auto first = Decoded(text);
    const std::string saved = first->Encode();
    auto second = Decoded(saved);
    // Comments are not part of the shape, so this compares only the elements, values and their
    // nesting.
    EXPECT_EQ(Shape(*second->GetRoot()), Shape(*first->GetRoot()));
    // Encoding the re-decoded tree must give the same bytes again, so the written form is stable
    // after one pass.
    EXPECT_EQ(second->Encode(), saved);
}

TEST(ConfigDocument, SavesWholeOwnerOnlyAndLeavesNoFileForAnEmptyRoot) {
    TempFolder folder;
    const std::string path = folder.path() + "/settings.ini";
    auto document = Decoded(StoreText);
    ASSERT_EQ(document->Save(Path(path)), 1);
    // The file holds exactly what Encode produces.
    EXPECT_EQ(ReadAll(path), document->Encode());
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // Only the owner's read and write bits are set.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    ConfigDocument empty;
    EXPECT_EQ(empty.Save(Path(path)), 0); // no root
    EXPECT_EQ(FileExists(Path(path)), 1);
    // GetRoot creates the MAINTAG root on a document that has none, as BuildsNodesWithTheirValues
    // also relies on.
    empty.GetRoot();
    EXPECT_EQ(empty.Save(Path(path)), 0); // a root without children: the file goes
    EXPECT_EQ(FileExists(Path(path)), 0);
    // An empty path fails.
    EXPECT_EQ(document->Save(u""), 0);
}

TEST(ConfigDocument, AFailedSaveLeavesTheEarlierFile) {
    TempFolder folder;
    const std::string path = folder.Write("settings.ini", TextBytes("<KEEP>me</KEEP>\r\n"));
    ConfigDocument document;
    // The 20000-byte value makes the encoded text far larger than the 4096-byte limit set below.
    document.AddChildValue(document.GetRoot(), "BIG", std::string(20000, 'x'));
    {
        // While the limit is in scope this save must fail, and the braces end the limit before the
        // file is read back. The earlier content must then still be intact, so a failed write must
        // not replace the old file.
        FileSizeLimit limit(4096);
        EXPECT_EQ(document.Save(Path(path)), 0);
    }
    EXPECT_EQ(ReadAll(path), "<KEEP>me</KEEP>\r\n");
    // A path inside a folder that does not exist fails as well.
    EXPECT_EQ(document.Save(Path(folder.path() + "/missing/settings.ini")), 0);
}

TEST(ConfigDocument, BuildsNodesWithTheirValues) {
    ConfigDocument document;
    ConfigNode* root = document.GetRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->name, "MAINTAG");
    // The last argument becomes the new node's level, as the check of text->level shows.
    ConfigNode* group = document.AddChild(root, "GROUP", 0);
    document.AddChildInt(group, "INT", -42, 1);
    document.AddChildFloat(group, "FLOAT", 1.5, 1);
    document.AddChildW(group, "WIDE", u"caf\u00e9", 1);
    ConfigNode* text = document.AddChildValue(group, "TEXT", "t", 1);
    // A null parent gives null and adds nothing to the tree.
    EXPECT_EQ(document.AddChild(nullptr, "LOST"), nullptr);
    // Integers are written as signed decimals and doubles with nine decimals. The 16-bit u"café"
    // is stored with é as the single byte 0xE9.
    EXPECT_EQ(Shape(*root), "MAINTAG{GROUP{INT=-42,FLOAT=1.500000000,WIDE=caf\xE9,TEXT=t}}");
    EXPECT_EQ(text->level, 1);
    // std::nullopt removes the value altogether rather than storing an empty string.
    document.SetValue(text, std::nullopt);
    EXPECT_FALSE(text->value.has_value());
    document.SetValue(text, "u");
    EXPECT_EQ(*text->value, "u");
}

TEST(ConfigDocument, GetBoolReadsFlagsAndNumbers) {
    struct Case {
        const char* value;
        int result;
    };
    // Flag words match in any case and give 1 or 0, and numbers give their own value. Text that is
    // neither, and a number too large for int, give 0, yet GetBool still returns 1 for an element
    // that has a value.
    const Case cases[] = {{"ON", 1}, {"Yes", 1}, {"true", 1}, {"false", 0}, {"off", 0},
                          {"NO", 0}, {"7", 7},   {"-3", -3},  {"abc", 0},   {"99999999999", 0}};
    for (const Case& c : cases) {
        auto document = Decoded(std::string("<FLAG>") + c.value + "</FLAG>");
        int result = -1;
        EXPECT_EQ(document->GetBool("FLAG", result), 1) << c.value;
        EXPECT_EQ(result, c.result) << c.value;
    }
    auto document = Decoded("<EMPTY></EMPTY>");
    int result = -1;
    // An empty value makes GetBool return 0 and still sets result to 0. A missing name also
    // returns 0.
    EXPECT_EQ(document->GetBool("EMPTY", result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(document->GetBool("MISSING", result), 0);
}

TEST(ConfigDocument, FindChildAndFindNextChildWalkSiblingsOfOneName) {
    auto document = Decoded("<UIDORIGINAL>a</UIDORIGINAL><OTHER>x</OTHER><UIDORIGINAL>b</UIDORIGINAL>"
                            "<UIDORIGINAL>c</UIDORIGINAL><INNER><UIDORIGINAL>d</UIDORIGINAL></INNER>");
    ConfigNode* root = document->GetRoot();
    std::string found;
    // Each find makes its result current, and FindNextChild resumes after the current node among
    // root's children only. The walk therefore yields a, b and c, skipping OTHER and the
    // UIDORIGINAL nested in INNER.
    for (ConfigNode* node = document->FindChild(root, "UIDORIGINAL"); node != nullptr;
         node = document->FindNextChild(root, "UIDORIGINAL")) {
        found += *node->value;
        EXPECT_EQ(document->GetCurrent(), node);
        EXPECT_EQ(document->GetLastFound(), node->id);
        // The search start is always one past the found node's id.
        EXPECT_EQ(document->GetSearchStart(), node->id + 1);
    }
    EXPECT_EQ(found, "abc");
    // A current node that is not among the children ends the walk.
    document->FindChild(root->children[4].get(), "UIDORIGINAL");
    EXPECT_EQ(document->FindNextChild(root, "UIDORIGINAL"), nullptr);
    // With no current node, the walk restarts at root's first matching child.
    document->SetCurrent(nullptr);
    EXPECT_EQ(*document->FindNextChild(root, "UIDORIGINAL")->value, "a");
}

TEST(ConfigDocument, SearchesFollowDocumentOrderFromTheSearchStart) {
    auto document = Decoded("<A><V>1</V></A><B><V>2</V><W>w</W></B>");
    ConfigNode* root = document->GetRoot();
    // With no current node, Find searches from the root.
    ConfigNode* first = document->Find("V");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first->value, "1");
    EXPECT_EQ(document->GetCurrent(), root); // the search made its start node current
    // FindNext resumes after the node found last, so it passes over A's V and reaches the one
    // inside B.
    ConfigNode* second = document->FindNext("V");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second->value, "2");
    // Only two V exist, so a third search comes back empty.
    EXPECT_EQ(document->FindNext("V"), nullptr);
    document->SetCurrent(root);
    EXPECT_EQ(document->FindNode(root, "V", 0), nullptr);  // both V are on level 1
    EXPECT_EQ(document->FindNode(root, "v", -1), nullptr); // names compare exactly
    // Level 1 holds both V, and the first in document order is returned.
    EXPECT_EQ(document->FindNode(root, "V", 1), first);

    // Searching from a node skips everything before it.
    document->SetCurrent(root->children[1].get());
    // Starting at B, A's V lies before the start and is skipped.
    EXPECT_EQ(*document->Find("V")->value, "2");
    EXPECT_EQ(document->FindById(root, second->id), second);
    EXPECT_EQ(document->FindById(root, 99), nullptr);
    document->SetCurrent(nullptr);
    // FindById also starts from the current node, so with none it finds nothing, even for an id
    // that exists.
    EXPECT_EQ(document->FindById(root, second->id), nullptr);

    // GetText searches from the current node. A missing name gives an empty string rather than
    // failing.
    EXPECT_EQ(document->GetText("W"), u"w");
    EXPECT_EQ(document->GetText("MISSING"), u"");
    document->SetCurrent(nullptr);
    EXPECT_EQ(document->GetTextW(root, "V"), u"1");
    // GetNextText continues after the V that GetTextW found, giving "2". The std::string overload
    // then returns 0 because no third V exists.
    EXPECT_EQ(document->GetNextText(root, "V"), u"2");
    std::string text;
    EXPECT_EQ(document->GetNextText(root, "V", text), 0);
    EXPECT_EQ(document->FirstChild(root), root->children[0].get());
}

TEST(ConfigDocument, RemovingANodeReleasesItsSubtreeAndForgetsIt) {
    auto document = Decoded("<A><B><C>1</C></B></A><D>2</D>");
    ConfigNode* root = document->GetRoot();
    ConfigNode* a = root->children[0].get();
    ConfigNode* c = document->Find("C");
    document->SetCurrent(c);
    // C is now both the current node and the only entry on the node stack, so releasing its
    // subtree must clear both.
    ASSERT_EQ(document->PushNode(c), 1);
    // D is a direct child of the root, so it can be removed.
    EXPECT_EQ(document->RemoveChild(root, root->children[1].get()), 1);
    EXPECT_EQ(document->RemoveChild(root, c), 0); // not a direct child
    // Freeing B releases C with it, which is why the current node becomes null and the stack has
    // nothing left to pop.
    document->FreeTree(a->children[0].get());
    EXPECT_EQ(Shape(*root), "MAINTAG{A}");
    EXPECT_EQ(document->GetCurrent(), nullptr);
    EXPECT_EQ(document->PopNode(), nullptr);
    // Freeing the root leaves nothing to write, so Encode gives an empty string.
    document->FreeTree(root);
    EXPECT_EQ(document->Encode(), "");
}

TEST(ConfigDocument, NodeStackHoldsSixteen) {
    ConfigDocument document;
    ConfigNode* root = document.GetRoot();
    // Exactly MaxNodeStack pushes succeed and the next is refused with 0. Pops then return the
    // pushed nodes until the stack is empty, after which they give null.
    for (int i = 0; i < ConfigDocument::MaxNodeStack; ++i) EXPECT_EQ(document.PushNode(root), 1);
    EXPECT_EQ(document.PushNode(root), 0);
    for (int i = 0; i < ConfigDocument::MaxNodeStack; ++i) EXPECT_EQ(document.PopNode(), root);
    EXPECT_EQ(document.PopNode(), nullptr);
}

TEST(ConfigDocument, LoadsFilesAndOpensConfigurations) {
    TempFolder folder;
    const std::string empty = folder.Write("empty.ini", TextBytes(""));
    ConfigDocument document;
    EXPECT_EQ(document.LoadFile(Path(folder.path() + "/missing.ini")), 0);
    EXPECT_EQ(document.LoadFile(Path(empty)), 1);
    // An empty file loads, but decoding it fails, and LoadFile sets no file name.
    EXPECT_EQ(document.Decode(), 0);
    EXPECT_EQ(document.GetFileName(), u"");
    // OpenDocument gives null for a file with nothing to decode.
    EXPECT_EQ(ConfigDocument::OpenDocument(Path(empty), nullptr), nullptr);
    // A folder and a named pipe are both refused without blocking.
    EXPECT_EQ(document.LoadFile(Path(folder.path())), 0); // a folder
    const std::string fifo = folder.path() + "/pipe.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(document.LoadFile(Path(fifo)), 0); // and does not wait for a writer

    const std::string fallback = folder.Write("fallback.ini", TextBytes("<WHERE>fallback</WHERE>"));
    // While the folder holds no settings file of its own, OpenConfig falls back to the second
    // path.
    auto opened = OpenConfig(Path(folder.path()), Path(fallback), nullptr);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->GetText("WHERE"), u"fallback");
    folder.Write("Lumora.ini", TextBytes("<WHERE>folder</WHERE>"));
    // Once the folder has its own settings file, that file wins over the fallback, and its full
    // path becomes the document's file name.
    opened = OpenConfig(Path(folder.path()), Path(fallback), nullptr);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->GetText("WHERE"), u"folder");
    EXPECT_EQ(opened->GetFileName(), Path(folder.path() + "/Lumora.ini"));
    // Neither a missing folder nor an empty fallback path yields a document.
    EXPECT_EQ(OpenConfig(Path(folder.path() + "/none"), u"", nullptr), nullptr);
}
