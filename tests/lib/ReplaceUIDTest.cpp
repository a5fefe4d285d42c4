#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DicomBuilder.h"
#include "FileServices.h"
#include "FileSizeLimit.h"
#include "ReplaceUID.h"
#include "TextFunctions.h"

extern char** environ;

namespace {

std::u16string Text(const std::string& utf8) {
    return TextFromUtf8(utf8);
}

std::string Utf8(const std::u16string& text) {
    return TextToUtf8(text);
}

// A store file with the given pairs, as the store writes it.
std::string StoreText(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string text = "<BUILD>20250415</BUILD>\r\n<CREATED>2024-01-31, 09:05:01</CREATED>\r\n"
                       "<MODIFIED>2024-02-01, 10:00:00</MODIFIED>\r\n<COMMENTS>x</COMMENTS>\r\n";
    for (const auto& [original, replacement] : pairs) {
        text += "<UID>\r\n  <UIDORIGINAL>" + original + "</UIDORIGINAL>\r\n  <UIDREPLACEMENT>" + replacement +
                "</UIDREPLACEMENT>\r\n</UID>\r\n";
    }
    return text;
}

// A store in a temporary folder that does not save when it ends.
struct Scratch {
    TempFolder folder;
    std::string path = folder.path() + "/ReplaceUIDs.ini";
};

// Points the documents folder at a temporary folder while the object lives.
class DocumentsFolder {
  public:
    DocumentsFolder() {
        const char* old = std::getenv("XDG_DOCUMENTS_DIR");
        if (old != nullptr) old_ = old;
        setenv("XDG_DOCUMENTS_DIR", (folder_.path() + "/Documents").c_str(), 1);
    }
    ~DocumentsFolder() {
        if (old_.empty()) {
            unsetenv("XDG_DOCUMENTS_DIR");
        } else {
            setenv("XDG_DOCUMENTS_DIR", old_.c_str(), 1);
        }
    }
    std::string Path() const { return folder_.path() + "/Documents"; }

  private:
    TempFolder folder_;
    std::string old_;
};

unsigned ModeOf(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
}

// Started again by TwoProcessesMakeDifferentUIDs with ORVANE_PRINT_UIDS set, the test program prints five
// new UIDs and ends before any test runs.
const bool PrintedUIDsForAnotherProcess = [] {
    if (std::getenv("ORVANE_PRINT_UIDS") == nullptr) return false;
    for (int i = 0; i < 5; ++i) {
        std::printf("NEWUID %s %s\n", Utf8(CreateUID(u"1.2.3")).c_str(),
                    Utf8(ReplaceUID::RandomizeUID(u"1.2.3.4.5.6.7.8.9.10.11.12")).c_str());
    }
    std::fflush(stdout);
    std::_Exit(0);
}();

} // namespace

TEST(ReplaceUID, KeepsStandardUIDsAndReplacesOthersConsistently) {
    Scratch scratch;
    ReplaceUID store(Text(scratch.path));
    EXPECT_EQ(store.Replace(u"1.2.840.10008.5.1.4.1.1.2", 1), u"1.2.840.10008.5.1.4.1.1.2");
    EXPECT_EQ(store.Replace(u"1.2.840.10008", 0), u"1.2.840.10008");
    EXPECT_EQ(store.Replace(u"", 1), u"");

    for (int sameShape : {0, 1}) {
        const std::u16string original = sameShape != 0 ? u"1.3.6.1.4.1.9590.100.1.2.ab" : u"2.16.840.1.ab";
        const std::u16string replacement = store.Replace(original, sameShape);
        ASSERT_FALSE(replacement.empty());
        EXPECT_NE(replacement, original);
        std::u16string upper = original;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; });
        EXPECT_EQ(store.Replace(upper, 1 - sameShape), replacement);   // another letter case
        EXPECT_EQ(store.Replace(replacement, sameShape), replacement); // a replacement is not replaced
    }
    EXPECT_EQ(store.GetCount(), 2u);
    const std::u16string made = store.GetReplacement(0); // made with CreateUID
    EXPECT_EQ(made.substr(0, 33), std::u16string(ReplaceUID::OrganisationRoot) + u".");
    EXPECT_LE(made.size(), 64u);
    EXPECT_EQ(store.IsChanged(), 1);
    store.SetMessageLines(nullptr);
}

// Only the UIDs the standard defines (its registry, and its root) stay: any other UID under its root is
// someone's own, and may carry anything.
TEST(ReplaceUID, KeepsOnlyTheUIDsTheStandardDefines) {
    Scratch scratch;
    ReplaceUID store(Text(scratch.path));
    const std::u16string kept[] = {
        u"1.2.840.10008",                 // the root itself
        u"1.2.840.10008.1.2.1",           // a transfer syntax
        u"1.2.840.10008.5.1.4.1.1.481.5", // a SOP class
        u"1.2.840.10008.1.4.1.1",         // a well-known frame of reference
        u"1.2.840.10008.1.2.4.100.1",     // a row of the newer edition
    };
    for (const std::u16string& uid : kept) EXPECT_EQ(store.Replace(uid, 1), uid) << Utf8(uid);
    const std::u16string replaced[] = {
        u"1.2.840.10008.5.1.4.1.1.2.19610203", // a SOP class with a birth date appended
        u"1.2.840.10008.999.12345678", u"1.2.840.10008.1.2.1.0",
        u"1.2.840.100081.2.3", // not under the root, though its text begins with it
    };
    for (const std::u16string& uid : replaced) {
        const std::u16string replacement = store.Replace(uid, 1);
        EXPECT_FALSE(replacement.empty()) << Utf8(uid);
        EXPECT_NE(replacement, uid);
        EXPECT_EQ(replacement.size(), uid.size());
        EXPECT_EQ(store.Replace(uid, 0), replacement) << "stored";
    }
    EXPECT_EQ(store.GetCount(), std::size(replaced));
    store.SetMessageLines(nullptr);
}

TEST(ReplaceUID, RandomizedUIDsKeepTheShape) {
    for (int i = 0; i < 200; ++i) {
        const std::u16string uid = ReplaceUID::RandomizeUID(u"1.23.456");
        ASSERT_EQ(uid.size(), 8u);
        EXPECT_EQ(uid[0], u'1');
        EXPECT_EQ(uid[1], u'.');
        EXPECT_EQ(uid[4], u'.');
        EXPECT_NE(uid[2], u'0');
        EXPECT_NE(uid[5], u'0');
        for (std::size_t at : {2u, 3u, 5u, 6u, 7u}) EXPECT_TRUE(uid[at] >= u'0' && uid[at] <= u'9');
    }
    EXPECT_EQ(ReplaceUID::RandomizeUID(u""), u"");
}

// Every shape a valid UID can have gives valid UIDs of that shape (under 1 a second arc of two digits stays
// at most 39; one of three digits or more goes under 2); other shapes give none, and their UIDs get
// replacements made below the root, valid too.
TEST(ReplaceUID, RandomizedUIDsAreValidOrNone) {
    const char16_t* const shapes[] = {u"1.23.456",
                                      u"2.25.359234760776664888118102094",
                                      u"1.2.840.113619.2.55.3",
                                      u"1.99.3",
                                      u"0.9.2342.19200300",
                                      u"9.0",
                                      u"1.123.4"};
    for (const char16_t* shape : shapes) {
        const std::u16string original(shape);
        for (int i = 0; i < 300; ++i) {
            const std::u16string uid = ReplaceUID::RandomizeUID(original);
            ASSERT_TRUE(IsValidUID(uid)) << Utf8(original) << " gave " << Utf8(uid);
            ASSERT_EQ(uid.size(), original.size());
            for (std::size_t at = 0; at < uid.size(); ++at) EXPECT_EQ(uid[at] == u'.', original[at] == u'.');
        }
    }
    Scratch scratch;
    ReplaceUID store(Text(scratch.path));
    for (const char16_t* shape : {u"12.34.56", u"1..2", u"1.2.", u"1", u"123"}) {
        EXPECT_EQ(ReplaceUID::RandomizeUID(shape), u"") << Utf8(shape);
        const std::u16string replacement = store.Replace(shape, 1);
        EXPECT_TRUE(IsValidUID(replacement)) << Utf8(shape) << " got " << Utf8(replacement);
    }
    const std::u16string tooLong = u"1.2." + std::u16string(61, u'1');
    EXPECT_EQ(ReplaceUID::RandomizeUID(tooLong), u"");
    EXPECT_TRUE(IsValidUID(store.Replace(tooLong, 1)));
    store.SetMessageLines(nullptr);
}

TEST(ReplaceUID, ReplacesEachValueOfAMultiValuedText) {
    Scratch scratch;
    ReplaceUID store(Text(scratch.path));
    // A random component never is "0", so neither replacement can be the other original.
    const std::u16string a = store.Replace(u"1.0.3", 1);
    const std::u16string b = store.Replace(u"1.0.4", 1);
    EXPECT_EQ(store.Replace(u"1.0.3\\1.0.4", 1), a + u"\\" + b);
    EXPECT_EQ(store.Replace(u"1.0.3\\\\1.2.840.10008.1.2", 1), a + u"\\\\1.2.840.10008.1.2");
    EXPECT_EQ(store.Replace(u"\\1.0.4\\", 1), u"\\" + b + u"\\");
    EXPECT_EQ(store.GetCount(), 2u);
}

TEST(ReplaceUID, RefusesUIDsTheFileCannotHold) {
    Scratch scratch;
    ReplaceUID store(Text(scratch.path));
    const std::vector<std::u16string> unfit{u"1.2<3",   u"1.2>3", u"1.2 ",      u" 1.2",
                                            u"1.2\r\n", u";1.2",  u"1.2\u00e9", std::u16string(u"1.2\0", 4)};
    for (const std::u16string& uid : unfit) {
        EXPECT_EQ(store.ReplaceOne(uid, 1), u"") << Utf8(uid);
    }
    EXPECT_EQ(store.GetCount(), 0u);
}

TEST(ReplaceUID, NeverHandsOutAReplacementTwiceAlsoAfterAReload) {
    // "1.2" can become "1.1" to "1.9" but not itself; all but "1.5" are taken in the file.
    Scratch scratch;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (char digit : std::string("1346789"))
        pairs.push_back({std::string("9.") + digit, std::string("1.") + digit});
    scratch.folder.Write("ReplaceUIDs.ini", TextBytes(StoreText(pairs)));
    std::u16string fromRoot;
    {
        ReplaceUID store(Text(scratch.path));
        ASSERT_EQ(store.LoadReplacements(), 1);
        store.SetRoot(u"1.2.826.0.1.3680043.9");
        EXPECT_EQ(store.ReplaceOne(u"1.2", 1), u"1.5");
        EXPECT_EQ(store.ReplaceOne(u"1.8", 1), u"1.8"); // already a replacement
        // Nothing free is left for another original of that shape: one is made below the root, once.
        fromRoot = store.ReplaceOne(u"2.2", 1);
        EXPECT_EQ(fromRoot.rfind(u"1.2.826.0.1.3680043.9.", 0), 0u) << Utf8(fromRoot);
        EXPECT_EQ(store.ReplaceOne(u"2.2", 1), fromRoot);
        EXPECT_EQ(store.GetCount(), 9u);
    }
    ReplaceUID reloaded(Text(scratch.path));
    ASSERT_EQ(reloaded.LoadReplacements(), 1);
    EXPECT_EQ(reloaded.ReplaceOne(u"1.2", 1), u"1.5");
    EXPECT_EQ(reloaded.ReplaceOne(u"1.7", 0), u"1.7");
    EXPECT_EQ(reloaded.ReplaceOne(u"2.2", 1), fromRoot);
}

TEST(ReplaceUID, WritesTheFileFormatAndReportsThePairs) {
    Scratch scratch;
    std::vector<std::u16string> lines;
    std::u16string replacement;
    {
        ReplaceUID store(Text(scratch.path));
        store.SetMessageLines(&lines);
        EXPECT_EQ(store.LoadReplacements(), 0);
        replacement = store.Replace(u"1.2.0.4", 1); // "0": never a random component
        ASSERT_EQ(store.SaveReplacements(), 1);
        store.Replace(u"1.2.0.5", 1);
        ASSERT_EQ(store.SaveReplacements(), 1);
        store.SetMessageLines(nullptr);
    }
    const std::u16string quoted = u"\"" + Text(scratch.path) + u"\"";
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], u"Replacement-UID file " + quoted + u" does not exist yet");
    EXPECT_EQ(lines[1], u"Stored 1 replacement UID in file '" + Text(scratch.path) + u"'");
    EXPECT_EQ(lines[2], u"Stored 2 replacement UIDs in file '" + Text(scratch.path) + u"'");

    const std::string text = ReadAll(scratch.path);
    const std::string stamp = R"(\d{4}-\d{2}-\d{2}, \d{2}:\d{2}:\d{2})";
    const std::regex format(
        "<BUILD>20250415</BUILD>\r\n<CREATED>" + stamp + "</CREATED>\r\n<MODIFIED>" + stamp +
        "</MODIFIED>\r\n"
        "<COMMENTS>List of original UIDs and replacements of the Tessaly Quenta</COMMENTS>\r\n"
        "<UID>\r\n  <UIDORIGINAL>1.2.0.4</UIDORIGINAL>\r\n  <UIDREPLACEMENT>" +
        Utf8(replacement) +
        "</UIDREPLACEMENT>\r\n</UID>\r\n"
        "<UID>\r\n  <UIDORIGINAL>1.2.0.5</UIDORIGINAL>\r\n  <UIDREPLACEMENT>[0-9.]{7}"
        "</UIDREPLACEMENT>\r\n</UID>\r\n");
    EXPECT_TRUE(std::regex_match(text, format)) << text;
    EXPECT_EQ(ModeOf(scratch.path), 0600u);

    lines.clear();
    ReplaceUID reloaded(Text(scratch.path));
    reloaded.SetMessageCallback([&lines](const std::u16string& line) { lines.push_back(line); });
    ASSERT_EQ(reloaded.LoadReplacements(), 1);
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"Using replacement-UID file " + quoted,
                                                  u"Read 2 replacement UIDs"}));
    EXPECT_EQ(reloaded.IsChanged(), 0);
    EXPECT_EQ(reloaded.Replace(u"1.2.0.4", 0), replacement);
    reloaded.SetMessageCallback(nullptr);
}

TEST(ReplaceUID, LoadingAppendsAndSkipsIncompletePairs) {
    Scratch scratch;
    std::string text = StoreText({{"1.1", "2.1"}, {"1.2", ""}, {"1.1", "2.9"}});
    text +=
        "<UID><UIDORIGINAL>1.3</UIDORIGINAL></UID>\r\n<UID><UIDREPLACEMENT>2.4</UIDREPLACEMENT></UID>\r\n";
    scratch.folder.Write("ReplaceUIDs.ini", TextBytes(text));
    ReplaceUID store(Text(scratch.path));
    ASSERT_EQ(store.LoadReplacements(), 1);
    EXPECT_EQ(store.GetCount(), 2u); // the pair without replacement and the half pairs are skipped
    EXPECT_EQ(store.GetCreated(), u"2024-01-31, 09:05:01");
    EXPECT_EQ(store.GetModified(), u"2024-02-01, 10:00:00");
    ASSERT_EQ(store.LoadReplacements(), 1);
    EXPECT_EQ(store.GetCount(), 4u);             // loading twice appends twice
    EXPECT_EQ(store.Replace(u"1.1", 1), u"2.1"); // the first pair of an original wins
    EXPECT_EQ(store.Replace(u"2.9", 1), u"2.9");

    // Saving without a change keeps both dates.
    ASSERT_EQ(store.SaveReplacements(), 1);
    ReplaceUID reloaded(Text(scratch.path));
    ASSERT_EQ(reloaded.LoadReplacements(), 1);
    EXPECT_EQ(reloaded.GetModified(), u"2024-02-01, 10:00:00");
    EXPECT_EQ(reloaded.GetCreated(), u"2024-01-31, 09:05:01");
}

TEST(ReplaceUID, UnreadableOrUndecodableFilesAreReported) {
    Scratch scratch;
    scratch.folder.Write("ReplaceUIDs.ini", TextBytes("garbage" + StoreText({{"1.1", "2.1"}})));
    std::vector<std::u16string> lines;
    ReplaceUID store(Text(scratch.path));
    store.SetMessageLines(&lines);
    EXPECT_EQ(store.LoadReplacements(), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], u"Issues decoding replacement-UID file \"" + Text(scratch.path) +
                            u"\": byte 0: text outside an element (line 1)");
    EXPECT_EQ(store.GetCount(), 0u);
    lines.clear();

    // An empty file is an empty store (as one whose first run ended before it wrote anything leaves it).
    scratch.folder.Write("empty.ini", TextBytes(""));
    ReplaceUID empty(Text(scratch.folder.path() + "/empty.ini"));
    EXPECT_EQ(empty.LoadReplacements(), 1);

    ReplaceUID folderStore(Text(scratch.folder.path() + "/sub.ini"));
    mkdir((scratch.folder.path() + "/sub.ini").c_str(), 0700);
    folderStore.SetMessageLines(&lines);
    EXPECT_EQ(folderStore.SaveReplacements(), 0);
    EXPECT_EQ(lines.back(),
              u"Issues saving replacement-UID file \"" + Text(scratch.folder.path() + "/sub.ini") + u"\"");
    folderStore.SetMessageLines(nullptr);
    store.SetMessageLines(nullptr);
}

TEST(ReplaceUID, AStoreFileThatCouldNotBeReadIsNotOverwrittenAtTheEnd) {
    Scratch scratch;
    ASSERT_EQ(mkfifo(scratch.path.c_str(), 0600), 0);
    std::vector<std::u16string> lines;
    {
        ReplaceUID store(Text(scratch.path));
        store.SetMessageLines(&lines);
        EXPECT_EQ(store.LoadReplacements(), 0);
        EXPECT_FALSE(store.ReplaceOne(u"1.2.3.4", 1).empty());
    }
    struct stat status {};
    ASSERT_EQ(lstat(scratch.path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(lines.back(),
              u"Replacement-UID file \"" + Text(scratch.path) + u"\" was not read, so it is not overwritten");
}

TEST(ReplaceUID, AFailedSaveLeavesTheEarlierFileIntact) {
    Scratch scratch;
    {
        ReplaceUID store(Text(scratch.path));
        store.Replace(u"1.2.3", 1);
    } // saved when the store ends
    const std::string earlier = ReadAll(scratch.path);
    ASSERT_NE(earlier.find("<UIDORIGINAL>1.2.3</UIDORIGINAL>"), std::string::npos);

    ReplaceUID store(Text(scratch.path));
    ASSERT_EQ(store.LoadReplacements(), 1);
    for (int i = 0; i < 200; ++i) store.Replace(Text("1.2.3." + std::to_string(i)), 1);
    std::vector<std::u16string> lines;
    store.SetMessageLines(&lines);
    {
        FileSizeLimit limit(4096);
        EXPECT_EQ(store.SaveReplacements(), 0);
    }
    EXPECT_EQ(lines.back(), u"Issues saving replacement-UID file \"" + Text(scratch.path) + u"\"");
    EXPECT_EQ(ReadAll(scratch.path), earlier);
    EXPECT_EQ(store.SaveReplacements(), 1);
    store.SetMessageLines(nullptr);
}

TEST(ReplaceUID, ChoosesTheFileByPathExtensionAndDocumentsFolder) {
    TempFolder folder;
    const std::string bare = folder.path() + "/store";
    EXPECT_EQ(ReplaceUID(Text(bare)).GetStoreFileName(), Text(bare + ".ini"));
    folder.Write("existing", TextBytes(""));
    EXPECT_EQ(ReplaceUID(Text(folder.path() + "/existing")).GetStoreFileName(),
              Text(folder.path() + "/existing"));
    EXPECT_EQ(ReplaceUID(Text(folder.path() + "/upper.INI")).GetStoreFileName(),
              Text(folder.path() + "/upper.INI"));
    EXPECT_EQ(ReplaceUID(Text(folder.path() + "/other.txt")).GetStoreFileName(),
              Text(folder.path() + "/other.txt.ini"));

    DocumentsFolder documents;
    {
        ReplaceUID store;
        EXPECT_EQ(store.GetStoreFileName(), Text(documents.Path() + "/Quenta/ReplaceUIDs.ini"));
        store.Replace(u"1.2.3", 0);
    }
    EXPECT_EQ(ModeOf(documents.Path() + "/Quenta"), 0700u);
    EXPECT_EQ(ModeOf(documents.Path() + "/Quenta/ReplaceUIDs.ini"), 0600u);
}

// Threads sharing a store in memory, and a store whose file other runs share (each new pair appended under
// the file's lock), agree on one mapping.
class ReplaceUIDThreads : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(InMemoryAndShared, ReplaceUIDThreads, ::testing::Bool());

TEST_P(ReplaceUIDThreads, ThreadsSharingAStoreAgreeOnOneMapping) {
    Scratch scratch;
    ReplaceUID store(Text(scratch.path));
    if (GetParam()) {
        ASSERT_EQ(store.OpenStore(), 1);
    }
    constexpr int Threads = 8;
    constexpr int PerThread = 10000;
    constexpr int Shared = 500; // originals every thread replaces, to make threads meet
    std::vector<std::vector<std::u16string>> results(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&store, &results, t] {
            auto& mine = results[t];
            mine.reserve(PerThread);
            // Every original holds a component "0", which no same-shape replacement has: a replacement
            // equal to a later original would come back unchanged as "already a replacement".
            for (int i = 0; i < PerThread; ++i) {
                const bool shared = i < Shared;
                const std::string original =
                    shared ? "1.2.826.0.1." + std::to_string(i)
                           : "1.3.6.1.4.1.0." + std::to_string(t) + "." + std::to_string(i);
                mine.push_back(store.Replace(Text(original), (i + t) % 2));
            }
        });
    }
    for (auto& worker : workers) worker.join();

    const std::size_t distinct = Shared + static_cast<std::size_t>(Threads) * (PerThread - Shared);
    ASSERT_EQ(store.GetCount(), distinct);
    if (GetParam()) {
        ReplaceUID reread(Text(scratch.path));
        ASSERT_EQ(reread.LoadReplacements(), 1);
        EXPECT_EQ(reread.GetCount(), distinct);
    }
    std::set<std::u16string> replacements;
    for (std::size_t i = 0; i < store.GetCount(); ++i) replacements.insert(store.GetReplacement(i));
    EXPECT_EQ(replacements.size(), distinct); // no replacement handed out twice
    for (int t = 0; t < Threads; ++t) {
        for (int i = 0; i < PerThread; ++i) {
            ASSERT_FALSE(results[t][i].empty());
            if (i < Shared) {
                ASSERT_EQ(results[t][i], results[0][i]) << t << " " << i;
            }
        }
    }
}

TEST(ReplaceUID, TwoProcessesMakeDifferentUIDs) {
    TempFolder folder;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::vector<pid_t> children;
    std::vector<std::string> outputs;
    for (int i = 0; i < 2; ++i) outputs.push_back(folder.path() + "/uids" + std::to_string(i) + ".txt");
    // Both started before either is waited for.
    for (const std::string& output : outputs) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char* argv[] = {self, nullptr};
        std::vector<char*> env;
        std::string marker = "ORVANE_PRINT_UIDS=1";
        for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
        env.push_back(marker.data());
        env.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, self, &actions, nullptr, argv, env.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::set<std::string>> uids(2);
    std::set<std::string> all;
    for (int i = 0; i < 2; ++i) {
        const std::string text = ReadAll(outputs[i]);
        std::size_t at = 0;
        while ((at = text.find("NEWUID ", at)) != std::string::npos) {
            const std::size_t end = text.find('\n', at);
            const std::string line = text.substr(at + 7, end - at - 7);
            const std::size_t blank = line.find(' ');
            // The random digits of CreateUID, and the whole randomized UID.
            uids[i].insert(line.substr(6, 8));
            uids[i].insert(line.substr(blank + 1));
            at = end;
        }
        ASSERT_EQ(uids[i].size(), 10u) << text;
        all.insert(uids[i].begin(), uids[i].end());
    }
    EXPECT_EQ(all.size(), 20u);
}

namespace {

// Store files that do not decode whole, with the byte where decoding stops.
struct DamagedStore {
    const char* what;
    std::string text;
    long byte;
};

std::vector<DamagedStore> DamagedStores() {
    const std::string good = StoreText({{"1.2.3.4", "1.5.6.7"}, {"1.2.3.5", "1.5.6.8"}});
    const auto header = static_cast<long>(StoreText({}).size());
    const auto pair = static_cast<long>(StoreText({{"1.2.3.4", "1.5.6.7"}}).size()) - header;
    const std::string cut = good.substr(0, good.size() - 20); // ends in "</UIDRE"
    const auto replacementAt =
        static_cast<long>(StoreText({{"1.2.3.4", "1.5.6.7"}}).find("<UIDREPLACEMENT>")) - header;
    std::string utf16 = "\xFF\xFE";
    for (const char c : good) utf16 += std::string{c, '\0'};
    return {
        {"UTF-16", utf16, 0},
        {"an XML declaration", "<?xml version=\"1.0\"?>\r\n" + good, 0},
        {"random bytes before the first tag", "\x01\x02xyz" + good, 0},
        {"text before the first tag", "pairs:\r\n" + good, 0},
        {"a stray closing tag", good + "</UID>\r\n", static_cast<long>(good.size())},
        {"a file cut inside a pair", cut, static_cast<long>(cut.size()) - 7},
        {"an identity pair", StoreText({{"1.2.3.4", "1.5.6.7"}, {"1.2.3.9", "1.2.3.9"}}), header + pair},
        {"a closing tag of another name", "<BUILD>20250415</COMMENTS>\r\n", 15},
        {"a value that is not a UID", StoreText({{"1.2 3", "1.5.6.7"}}), header + 9},
        // Pairs that are not one to one, and replacements that are not valid UIDs.
        {"two originals with one replacement", StoreText({{"1.2.3.4", "1.5.6.7"}, {"1.2.3.5", "1.5.6.7"}}),
         header + pair},
        {"a replacement that is an original before it",
         StoreText({{"1.5.6.7", "1.5.6.8"}, {"1.2.3.4", "1.5.6.7"}}), header + pair},
        {"an original that is a replacement before it",
         StoreText({{"1.2.3.4", "1.5.6.7"}, {"1.5.6.7", "1.5.6.8"}}), header + pair},
        {"a second arc above 39 under 1", StoreText({{"1.2.3.4", "1.57.6.7"}}), header + replacementAt},
        {"a first arc above 2", StoreText({{"1.2.3.4", "3.5.6.7"}}), header + replacementAt},
        {"a component with a leading zero", StoreText({{"1.2.3.4", "1.5.06.7"}}), header + replacementAt},
        {"a letter", StoreText({{"1.2.3.4", "1.5.6.a"}}), header + replacementAt},
        {"an empty component", StoreText({{"1.2.3.4", "1.5..7"}}), header + replacementAt},
        {"more than 64 characters", StoreText({{"1.2.3.4", "1.2." + std::string(61, '1')}}),
         header + replacementAt},
    };
}

std::u16string Number(long value) {
    return Text(std::to_string(value));
}

} // namespace

// A store that does not decode whole is neither used nor written, by the whole-file and the shared way, and
// the message names the byte where decoding stopped.
TEST(ReplaceUID, ADamagedStoreIsNeitherUsedNorTouched) {
    for (const DamagedStore& damaged : DamagedStores()) {
        SCOPED_TRACE(damaged.what);
        Scratch scratch;
        scratch.folder.Write("ReplaceUIDs.ini", TextBytes(damaged.text));
        std::vector<std::u16string> lines;
        {
            ReplaceUID whole(Text(scratch.path));
            whole.SetMessageLines(&lines);
            EXPECT_EQ(whole.LoadReplacements(), 0);
            ReplaceUID shared(Text(scratch.path));
            shared.SetMessageLines(&lines);
            EXPECT_EQ(shared.OpenStore(), 0);
            EXPECT_FALSE(whole.Replace(u"1.2.3.99", 1).empty()); // still no reason to write the file
        }
        ASSERT_GE(lines.size(), 2u);
        const std::u16string prefix = u"Issues decoding replacement-UID file \"" + Text(scratch.path) +
                                      u"\": byte " + Number(damaged.byte) + u": ";
        EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix) << Utf8(lines[0]);
        EXPECT_EQ(lines[1].substr(0, prefix.size()), prefix) << Utf8(lines[1]);
        // And the line, counted from 1.
        const auto line = 1 + std::count(damaged.text.begin(), damaged.text.begin() + damaged.byte, '\n');
        const std::u16string lineText = u" (line " + Number(line) + u")";
        EXPECT_NE(lines[0].find(lineText), std::u16string::npos) << Utf8(lines[0]);
        EXPECT_NE(lines[1].find(lineText), std::u16string::npos) << Utf8(lines[1]);
        EXPECT_EQ(ReadAll(scratch.path), damaged.text);
    }
}

// A pair that another process appends while a run uses the store, and that would give a replacement held
// to a second original, fails the store: it hands out nothing more.
TEST(ReplaceUID, AConflictingPairAppendedByAnotherProcessFailsTheStore) {
    Scratch scratch;
    ReplaceUID store(Text(scratch.path));
    ASSERT_EQ(store.OpenStore(), 1);
    const std::u16string first = store.Replace(u"1.2.3.4", 1);
    ASSERT_TRUE(IsValidUID(first));
    std::ofstream(scratch.path, std::ios::app | std::ios::binary)
        << "<UID>\r\n  <UIDORIGINAL>1.2.3.5</UIDORIGINAL>"
           "\r\n  <UIDREPLACEMENT>"
        << Utf8(first) << "</UIDREPLACEMENT>\r\n</UID>\r\n";
    EXPECT_EQ(store.Replace(u"1.2.3.6", 1), u"");
    EXPECT_NE(store.GetStoreError().find(u"conflicts"), std::u16string::npos) << Utf8(store.GetStoreError());
    EXPECT_EQ(store.Sync(), 0);
}

// What editors and people add to a store is read: a UTF-8 byte-order mark, comment lines, blank lines.
TEST(ReplaceUID, AByteOrderMarkAndCommentsAreRead) {
    Scratch scratch;
    const std::string text =
        "\xEF\xBB\xBF; pairs of the trial\r\n\r\n" + StoreText({{"1.2.3.4", "1.5.6.7"}}) + "; last line\n";
    scratch.folder.Write("ReplaceUIDs.ini", TextBytes(text));
    ReplaceUID store(Text(scratch.path));
    ASSERT_EQ(store.OpenStore(), 1);
    EXPECT_EQ(store.Replace(u"1.2.3.4", 1), u"1.5.6.7");
    EXPECT_EQ(store.GetCreated(), u"2024-01-31, 09:05:01");
}

// Two stores on one file (as two runs at once, each with its own open file) share one mapping: what one
// hands out the other finds, and no replacement is given to two originals.
TEST(ReplaceUID, SharedStoresAgreeAndNeverHandOutAReplacementTwice) {
    Scratch scratch;
    constexpr int Originals = 400;
    std::vector<std::vector<std::u16string>> results(4);
    {
        ReplaceUID first(Text(scratch.path));
        ReplaceUID second(Text(scratch.path));
        ASSERT_EQ(first.OpenStore(), 1);
        ASSERT_EQ(second.OpenStore(), 1);
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) {
            ReplaceUID& store = t % 2 == 0 ? first : second;
            workers.emplace_back([&store, &results, t] {
                for (int i = 0; i < Originals; ++i) {
                    // Short originals of a few shapes, so that the runs also compete for candidates.
                    const int n = (i * 7 + t * 13) % Originals;
                    results[t].push_back(store.Replace(Text("1.0." + std::to_string(n)), 1));
                }
            });
        }
        for (auto& worker : workers) worker.join();
        EXPECT_EQ(first.Sync(), 1);
        EXPECT_EQ(second.Sync(), 1);
    }
    ReplaceUID reread(Text(scratch.path));
    ASSERT_EQ(reread.LoadReplacements(), 1);
    ASSERT_EQ(reread.GetCount(), static_cast<std::size_t>(Originals)); // each original once
    std::set<std::u16string> replacements;
    for (std::size_t i = 0; i < reread.GetCount(); ++i) replacements.insert(reread.GetReplacement(i));
    EXPECT_EQ(replacements.size(), static_cast<std::size_t>(Originals));
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < Originals; ++i) {
            const int n = (i * 7 + t * 13) % Originals;
            ASSERT_EQ(results[t][i], reread.Replace(Text("1.0." + std::to_string(n)), 1)) << t << " " << i;
        }
    }
}

// A shared store writes each new pair into its file before handing it out, and never rewrites the file.
TEST(ReplaceUID, ASharedStoreHasEachPairInItsFileBeforeItIsUsed) {
    Scratch scratch;
    ReplaceUID store(Text(scratch.path));
    ASSERT_EQ(store.OpenStore(), 1);
    EXPECT_EQ(ModeOf(scratch.path), 0600u);
    const std::string header = ReadAll(scratch.path);
    const std::u16string replacement = store.Replace(u"1.2.3.4", 1);
    ASSERT_EQ(replacement.size(), 7u);
    EXPECT_EQ(ReadAll(scratch.path),
              header + "<UID>\r\n  <UIDORIGINAL>1.2.3.4</UIDORIGINAL>\r\n  <UIDREPLACEMENT>" +
                  Utf8(replacement) + "</UIDREPLACEMENT>\r\n</UID>\r\n");
    EXPECT_EQ(store.Sync(), 1);
    EXPECT_EQ(store.SaveReplacements(), 1);
    ReplaceUID later(Text(scratch.path));
    ASSERT_EQ(later.LoadReplacements(), 1);
    EXPECT_EQ(later.Replace(u"1.2.3.4", 1), replacement);
}

// A UID whose shape has no other form ("1") gets one made below the root, once, and keeps it.
TEST(ReplaceUID, AUIDWithoutAFreeReplacementOfItsShapeIsDecidedOnce) {
    Scratch scratch;
    std::u16string replacement;
    {
        ReplaceUID store(Text(scratch.path));
        ASSERT_EQ(store.OpenStore(), 1);
        store.SetRoot(u"1.2.826.0.1.3680043.9");
        replacement = store.Replace(u"1", 1);
        EXPECT_EQ(replacement.rfind(u"1.2.826.0.1.3680043.9.", 0), 0u) << Utf8(replacement);
        EXPECT_EQ(store.Replace(u"1", 1), replacement);
        EXPECT_EQ(store.GetCount(), 1u);
    }
    ReplaceUID later(Text(scratch.path));
    ASSERT_EQ(later.OpenStore(), 1);
    EXPECT_EQ(later.Replace(u"1", 1), replacement);
}

// A store path the user gave that is a link is written where the link points, and stays a link.
TEST(ReplaceUID, AStoreThatIsALinkIsWrittenWhereItPoints) {
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "whole file");
        TempFolder folder;
        const std::string target = folder.path() + "/real.ini";
        const std::string link = folder.path() + "/link.ini";
        ASSERT_EQ(symlink("real.ini", link.c_str()), 0);
        {
            ReplaceUID store(Text(link));
            if (shared) {
                ASSERT_EQ(store.OpenStore(), 1);
            }
            store.Replace(u"1.2.3.4", 1);
        }
        struct stat status {};
        ASSERT_EQ(lstat(link.c_str(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode));
        EXPECT_NE(ReadAll(target).find("<UIDORIGINAL>1.2.3.4</UIDORIGINAL>"), std::string::npos);
    }
}

// A pair that cannot be written (a full disk) is never handed out, later pairs neither, Sync says so, and
// the file keeps only whole pairs.
TEST(ReplaceUID, AStoreThatCannotKeepAPairHandsOutNothingNew) {
    Scratch scratch;
    std::vector<std::u16string> lines;
    ReplaceUID store(Text(scratch.path));
    store.SetMessageLines(&lines);
    ASSERT_EQ(store.OpenStore(), 1);
    const std::u16string kept = store.Replace(u"1.2.3.4", 1);
    ASSERT_FALSE(kept.empty());
    const std::string before = ReadAll(scratch.path);
    {
        FileSizeLimit limit(before.size() + 40); // room for part of one more pair only
        EXPECT_EQ(store.Replace(u"1.2.3.5", 1), u"");
    }
    EXPECT_EQ(store.Replace(u"1.2.3.6", 1), u"");
    EXPECT_EQ(store.Replace(u"1.2.3.4", 1), kept); // pairs on the disk stay usable
    EXPECT_EQ(store.Sync(), 0);
    EXPECT_FALSE(store.GetStoreError().empty());
    EXPECT_EQ(ReadAll(scratch.path), before);
    EXPECT_EQ(lines.back().rfind(u"Issues storing replacement UIDs in file", 0), 0u);
    store.SetMessageLines(nullptr);
}
