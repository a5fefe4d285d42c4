/*
 * Tests a writer that sends bytes to a temporary file and gives them the target's name only on
 * Commit. Failed writes, abandoned or destroyed writers and writers killed by SIGINT or SIGTERM
 * must leave the earlier file whole and no leftovers. Other cases cover output names the resolver
 * treats as streams, such as pipes and devices, which are written at once. CommitGroup tests check
 * that named writers are held back until a count, byte or time limit is reached. Each test works
 * in its own TempFolder, so folder entry counts show whether any temporary file is still named.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "DicomBuilder.h"
#include "FileSizeLimit.h"
#include "OutputTarget.h"
#include "SafeFileWriter.h"
#include "TemporaryFiles.h"
#include "TextFunctions.h"

namespace fs = std::filesystem;

namespace {

// Every path given to the writer, the resolver and WriteFileSafely is UTF-16, so tests build their
// names in UTF-8 and convert them here.
std::u16string Text(const std::string& utf8) {
    return TextFromUtf8(utf8);
}

// Counts every entry directly in the folder, hidden ones included but not recursing, so a named
// temporary file raises the count.
int EntriesIn(const std::string& folder) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

TEST(SafeFileWriter, ReplacesTheTargetOnlyWhenCommitted) {
    TempFolder folder;
    const std::string target = folder.Write("store.ini", TextBytes("old"));
    SafeFileWriter writer;
    // Open, Write and Commit report success as 1 and failure as 0, not as a bool.
    ASSERT_EQ(writer.Open(Text(target)), 1);
    ASSERT_EQ(writer.Write("new content", 11), 1);
    // Before Commit the target still holds its earlier bytes.
    EXPECT_EQ(ReadAll(target), "old");
    EXPECT_EQ(EntriesIn(folder.path()), 1); // the new file has no name until it is complete
    ASSERT_EQ(writer.Commit(), 1);
    EXPECT_EQ(ReadAll(target), "new content");
    EXPECT_EQ(EntriesIn(folder.path()), 1);
    // Open was given no mode, so the committed file's permission bits must be 0600; masking with
    // 0777 drops the file type bits from st_mode.
    struct stat status {};
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// A batch's files, committed without waiting for the disk: each in place, no temporary file left.
TEST(SafeFileWriter, UnsyncedCommitsPutEachFileInPlace) {
    TempFolder folder;
    folder.Write("a.txt", TextBytes("earlier"));
    for (const char* name : {"a.txt", "b.txt"}) {
        SafeFileWriter writer;
        ASSERT_EQ(writer.Open(Text(folder.path() + "/" + name)), 1);
        // Both names are five characters long, so each file's content is exactly its own name.
        ASSERT_EQ(writer.Write(name, 5), 1);
        ASSERT_EQ(writer.Commit(CommitSync::Unsynced), 1);
        EXPECT_EQ(ReadAll(folder.path() + "/" + name), name);
    }
    // a.txt was replaced and b.txt created, so two entries means no temporary file was left beside
    // them.
    EXPECT_EQ(EntriesIn(folder.path()), 2);
}

TEST(SafeFileWriter, AFailedWriteLeavesTheEarlierFileWhole) {
    for (const CommitSync sync : {CommitSync::Synced, CommitSync::Unsynced}) {
        TempFolder folder;
        const std::string target = folder.Write("store.ini", TextBytes("the earlier mapping"));
        {
            // A 10000-byte write against a 4096-byte limit must fail, and Commit after that failed
            // Write must also return 0 with a message; the limit is scoped to this block.
            FileSizeLimit limit(4096);
            SafeFileWriter writer;
            ASSERT_EQ(writer.Open(Text(target)), 1);
            const std::string big(10000, 'x');
            EXPECT_EQ(writer.Write(big.data(), static_cast<std::int64_t>(big.size())), 0);
            EXPECT_EQ(writer.Commit(sync), 0);
            EXPECT_FALSE(writer.ErrorMessage().empty());
        }
        // This check runs for both sync modes, so neither mode may touch the target when the data
        // was incomplete.
        EXPECT_EQ(ReadAll(target), "the earlier mapping");
        EXPECT_EQ(EntriesIn(folder.path()), 1);
    }
}

TEST(SafeFileWriter, AbandonedOrDestroyedWriterLeavesNothing) {
    TempFolder folder;
    const std::string target = folder.path() + "/new.txt";
    {
        SafeFileWriter writer;
        ASSERT_EQ(writer.Open(Text(target)), 1);
        ASSERT_EQ(writer.Write("abc", 3), 1);
    }
    // The writer was destroyed without Commit, so neither the target nor its temporary file may
    // exist.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(EntriesIn(folder.path()), 0);
}

TEST(SafeFileWriter, ALinkAtTheTargetIsReplacedNotFollowed) {
    TempFolder folder;
    const std::string victim = folder.Write("victim", TextBytes("keep me"));
    const std::string target = folder.path() + "/NAME.000001.txt";
    for (const CommitSync sync : {CommitSync::Synced, CommitSync::Unsynced}) {
        // Removes the regular file the previous pass committed so that the link can be made again.
        fs::remove(target);
        fs::create_symlink(victim, target);
        SafeFileWriter writer;
        ASSERT_EQ(writer.Open(Text(target), 0644), 1);
        ASSERT_EQ(writer.Write("header", 6), 1);
        ASSERT_EQ(writer.Commit(sync), 1);
        // The commit replaces the link itself, so the file it pointed to keeps its bytes and the
        // target becomes a regular file.
        EXPECT_EQ(ReadAll(victim), "keep me");
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(ReadAll(target), "header");
    }
}

TEST(SafeFileWriter, MissingFolderFailsWithAReason) {
    std::u16string error;
    // The one-call helper returns 0 and fills the error text when the folder to hold the file does
    // not exist.
    EXPECT_EQ(WriteFileSafely(u"/nonexistent-folder-of-orvane/x.txt", "x", 0600, &error), 0);
    EXPECT_FALSE(error.empty());
}

// Where a name the user gave leads: "-", devices and pipes are streams, a link leads to its file (also one
// yet to be made), and a folder, a DICOM file or an input are refused, also through a link.
TEST(OutputTarget, ANameIsResolvedToWhereItPoints) {
    TempFolder folder;
    const std::string text = folder.Write("a.txt", TextBytes("text"));
    DicomBuilder dicom;
    // Builds a minimal DICOM file so that the resolver can recognize it by its content, not by its
    // name.
    dicom.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0010, "PN", "Doe^John");
    const std::string image = folder.Write("b.dcm", dicom.bytes());
    const std::string input = folder.Write("input.raw", TextBytes("input bytes"));
    // Relative link targets resolve against the link's own folder, so to-new leads to sub/new.txt
    // even though sub does not exist yet.
    fs::create_symlink("a.txt", folder.path() + "/to-text");
    fs::create_symlink("sub/new.txt", folder.path() + "/to-new");
    fs::create_symlink(image, folder.path() + "/to-dicom");
    fs::create_symlink(input, folder.path() + "/to-input");
    // A link to itself cannot be followed, which must give the "cannot be examined" refusal
    // instead of a loop.
    fs::create_symlink("loop", folder.path() + "/loop");
    FileIdentity identity;
    // The input's identity is passed to the resolver so that a name reaching that file, even
    // through to-input, is refused.
    ASSERT_TRUE(GetFileIdentity(Text(input), identity));
    struct Case {
        std::string name;
        OutputKind kind;
        std::string path; // File: the file written; Refused: a part of the reason
    };
    const Case cases[] = {
        {"-", OutputKind::Stream, "-"},
        {"/dev/null", OutputKind::Stream, "/dev/null"},
        {text, OutputKind::File, text},
        {folder.path() + "/to-text", OutputKind::File, text},
        {folder.path() + "/to-new", OutputKind::File, folder.path() + "/sub/new.txt"},
        {folder.path() + "/fresh.txt", OutputKind::File, folder.path() + "/fresh.txt"},
        {folder.path() + "/to-dicom", OutputKind::Refused, "DICOM file"},
        {image, OutputKind::Refused, "DICOM file"},
        {folder.path() + "/to-input", OutputKind::Refused, "input file"},
        {folder.path(), OutputKind::Refused, "folder"},
        {folder.path() + "/loop", OutputKind::Refused, "cannot be examined"},
        {"", OutputKind::Refused, "invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The braces make a one-element list of input identities; the later stream test passes
        // none.
        const OutputTarget target = ResolveOutputTarget(Text(c.name), {identity});
        EXPECT_EQ(target.kind, c.kind);
        if (c.kind == OutputKind::Refused)
            EXPECT_NE(TextToUtf8(target.problem).find(c.path), std::string::npos)
                << TextToUtf8(target.problem);
        else
            EXPECT_EQ(TextToUtf8(target.path), c.path);
    }
}

// A stream is written into at once; a reader that went away makes the write fail, not end the process.
TEST(SafeFileWriter, AStreamIsWrittenDirectlyAndABrokenPipeIsAnError) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Names the pipe's write end through /proc, so the resolver meets a pipe and gives a stream
    // rather than a file to replace.
    const std::string name = "/proc/self/fd/" + std::to_string(ends[1]);
    SafeFileWriter writer;
    ASSERT_EQ(writer.OpenTarget(ResolveOutputTarget(Text(name))), 1);
    EXPECT_TRUE(writer.IsStream());
    ASSERT_EQ(writer.Write("abc", 3), 1);
    char got[4] = {};
    // The bytes can be read before any Commit, which shows a stream gets no temporary file.
    EXPECT_EQ(::read(ends[0], got, 3), 3);
    EXPECT_STREQ(got, "abc");
    ::close(ends[0]);
    // With the read end closed, the write fails, and the error text must mention the write.
    EXPECT_EQ(writer.Write("def", 3), 0);
    EXPECT_NE(TextToUtf8(writer.ErrorMessage()).find("write"), std::string::npos);
    EXPECT_EQ(writer.Commit(), 0);
    ::close(ends[1]);
    // No SIGPIPE may be left pending, so the broken pipe shows up only as the failed write above.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A named temporary file (a file system without unnamed files) is removed when SIGINT or SIGTERM ends the
// writing process (a child here), and also when a writer is abandoned or commits; the target never appears.
TEST(SafeFileWriter, AnInterruptedWriterLeavesNoNamedTemporaryFile) {
    for (const SafeFileWriter::Temporary kind :
         {SafeFileWriter::Temporary::Named, SafeFileWriter::Temporary::UnnamedWherePossible}) {
        TempFolder folder;
        const std::string target = folder.path() + "/big.txt";
        SafeFileWriter writer;
        ASSERT_EQ(writer.Open(Text(target), 0600, kind), 1);
        // With UnnamedWherePossible the test expects no temporary path, so it assumes the folder
        // supports unnamed files.
        EXPECT_EQ(writer.TemporaryPath().empty(), kind != SafeFileWriter::Temporary::Named);
        // After Abandon the same writer is opened again, which shows a writer can be reused.
        writer.Abandon();
        EXPECT_EQ(EntriesIn(folder.path()), 0);
        ASSERT_EQ(writer.Open(Text(target), 0600, kind), 1);
        ASSERT_EQ(writer.Write("x", 1), 1);
        ASSERT_EQ(writer.Commit(CommitSync::Unsynced), 1);
        EXPECT_EQ(CountTemporaryFiles(), 0);
        // Removing the committed target lets the signal runs check that no file at all appears.
        fs::remove(target);

        for (const int signal : {SIGINT, SIGTERM}) {
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // The child sets up its signals and installs the cleanup before Open, so the named
                // temporary file is covered when the signal arrives.
                ResetSignalsInChild();
                ::close(ready[0]);
                InstallTemporaryFileCleanup();
                SafeFileWriter partial;
                const std::string block(1 << 20, 'p');
                if (partial.Open(Text(target), 0600, kind) != 1 || partial.Write(block.data(), 1 << 20) != 1)
                    ::_exit(1);
                // One byte through the pipe tells the parent the 1 MiB block is written; the child
                // then waits in pause until it is killed.
                const char one = 1;
                if (::write(ready[1], &one, 1) != 1) ::_exit(1);
                for (;;) ::pause();
            }
            ::close(ready[1]);
            char byte = 0;
            // The parent blocks on this read so that the signal cannot arrive before the temporary
            // file exists.
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            ::close(ready[0]);
            // Only the Named kind shows a folder entry while writing is under way.
            EXPECT_EQ(EntriesIn(folder.path()), kind == SafeFileWriter::Temporary::Named ? 1 : 0);
            ::kill(child, signal);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
            EXPECT_EQ(EntriesIn(folder.path()), 0) << "signal " << signal;
        }
    }
}

// A group's files take their names only when it commits (once it holds as many files as its limit, or when
// asked); each is told of in the order it was added; a file whose prerequisite fails takes no name while the
// others do; a group that ends before it commits names nothing.
TEST(CommitGroup, NamesItsFilesTogetherWhenItCommits) {
    TempFolder folder;
    const std::string earlier = folder.Write("b.txt", TextBytes("earlier"));
    std::vector<std::pair<std::string, std::u16string>> told;
    // Records only the file name and the error, so the expected list below is independent of the
    // folder path.
    const auto tell = [&](const std::u16string& target, const std::u16string& error) {
        told.emplace_back(fs::path(TextToUtf8(target)).filename().string(), error);
    };
    CommitGroup::Limits limits;
    limits.files = 3;
    // An hour-long wait keeps time from triggering a commit, so only the count of three files
    // decides.
    limits.wait = std::chrono::hours(1);
    const auto add = [&](CommitGroup& group, const std::string& name, CommitGroup::BeforeNaming before = {}) {
        SafeFileWriter writer;
        ASSERT_EQ(writer.Open(Text(folder.path() + "/" + name)), 1);
        ASSERT_EQ(writer.Write(name.data(), static_cast<std::int64_t>(name.size())), 1);
        // Add takes the writer by move, and the moved-from writer must report that it is not open.
        group.Add(std::move(writer), std::move(before));
        EXPECT_FALSE(writer.IsOpen());
    };
    CommitGroup group(tell, limits);
    add(group, "a.txt");
    // A prerequisite that returns 0 keeps b.txt from being named and sends its reason to tell,
    // while a.txt and c.txt are still named.
    add(group, "b.txt", [](std::u16string& why) {
        why = u"the store cannot keep its pairs";
        return 0;
    });
    // After two additions only the earlier b.txt exists, because none of the group's files has a
    // name yet.
    EXPECT_EQ(EntriesIn(folder.path()), 1);
    EXPECT_TRUE(told.empty());
    add(group, "c.txt"); // the third file: the group commits
    const std::vector<std::pair<std::string, std::u16string>> expected{
        {"a.txt", u""}, {"b.txt", u"the store cannot keep its pairs"}, {"c.txt", u""}};
    EXPECT_EQ(told, expected);
    EXPECT_EQ(ReadAll(folder.path() + "/a.txt"), "a.txt");
    EXPECT_EQ(ReadAll(earlier), "earlier");
    EXPECT_EQ(ReadAll(folder.path() + "/c.txt"), "c.txt");
    EXPECT_EQ(group.Count(), 0u);
    // An empty group commits successfully without calling tell.
    EXPECT_EQ(group.Commit(), 1); // nothing left to commit
    {
        // This group is destroyed before reaching its limit, so d.txt is never named and tell is
        // not called again.
        CommitGroup unfinished(tell, limits);
        add(unfinished, "d.txt");
    }
    EXPECT_FALSE(fs::exists(folder.path() + "/d.txt"));
    EXPECT_EQ(EntriesIn(folder.path()), 3);
    EXPECT_EQ(told.size(), 3u);
}

// The group also commits when its files hold as many bytes as its limit, or when its first file has waited
// as long as its limit (seen by CommitIfDue).
TEST(CommitGroup, CommitsWhenItsBytesOrItsWaitReachTheirLimit) {
    TempFolder folder;
    std::vector<std::u16string> named;
    const auto tell = [&](const std::u16string& target, const std::u16string& error) {
        EXPECT_EQ(error, u"");
        named.push_back(target);
    };
    CommitGroup::Limits bytes;
    bytes.bytes = 10;
    bytes.wait = std::chrono::hours(1);
    CommitGroup::Limits time;
    time.wait = std::chrono::milliseconds(0);
    // The first pass fails 12 bytes against a limit of 10; the second has a zero wait and is due
    // at once; either way CommitIfDue names f.txt, and the second pass replaces the first pass's
    // file.
    for (const CommitGroup::Limits& limits : {bytes, time}) {
        named.clear();
        CommitGroup group(tell, limits);
        SafeFileWriter writer;
        ASSERT_EQ(writer.Open(Text(folder.path() + "/f.txt")), 1);
        ASSERT_EQ(writer.Write("twelve bytes", 12), 1);
        group.Add(std::move(writer));
        group.CommitIfDue();
        EXPECT_EQ(named, std::vector<std::u16string>{Text(folder.path() + "/f.txt")});
        EXPECT_EQ(ReadAll(folder.path() + "/f.txt"), "twelve bytes");
    }
}

} // namespace
