#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DicomBuilder.h"
#include "FileSizeLimit.h"
#include "SafeFileWriter.h"
#include "TemporaryFiles.h"
#include "TextFunctions.h"

namespace fs = std::filesystem;

namespace {

std::u16string Text(const std::string& utf8) {
    return TextFromUtf8(utf8);
}

int EntriesIn(const std::string& folder) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

TEST(SafeFileWriter, ReplacesTheTargetOnlyWhenCommitted) {
    TempFolder folder;
    const std::string target = folder.Write("store.ini", TextBytes("old"));
    SafeFileWriter writer;
    ASSERT_EQ(writer.Open(Text(target)), 1);
    ASSERT_EQ(writer.Write("new content", 11), 1);
    EXPECT_EQ(ReadAll(target), "old");
    EXPECT_EQ(EntriesIn(folder.path()), 1); // the new file has no name until it is complete
    ASSERT_EQ(writer.Commit(), 1);
    EXPECT_EQ(ReadAll(target), "new content");
    EXPECT_EQ(EntriesIn(folder.path()), 1);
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
        ASSERT_EQ(writer.Write(name, 5), 1);
        ASSERT_EQ(writer.Commit(CommitSync::Unsynced), 1);
        EXPECT_EQ(ReadAll(folder.path() + "/" + name), name);
    }
    EXPECT_EQ(EntriesIn(folder.path()), 2);
}

TEST(SafeFileWriter, AFailedWriteLeavesTheEarlierFileWhole) {
    for (const CommitSync sync : {CommitSync::Synced, CommitSync::Unsynced}) {
        TempFolder folder;
        const std::string target = folder.Write("store.ini", TextBytes("the earlier mapping"));
        {
            FileSizeLimit limit(4096);
            SafeFileWriter writer;
            ASSERT_EQ(writer.Open(Text(target)), 1);
            const std::string big(10000, 'x');
            EXPECT_EQ(writer.Write(big.data(), static_cast<std::int64_t>(big.size())), 0);
            EXPECT_EQ(writer.Commit(sync), 0);
            EXPECT_FALSE(writer.ErrorMessage().empty());
        }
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
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(EntriesIn(folder.path()), 0);
}

TEST(SafeFileWriter, ALinkAtTheTargetIsReplacedNotFollowed) {
    TempFolder folder;
    const std::string victim = folder.Write("victim", TextBytes("keep me"));
    const std::string target = folder.path() + "/NAME.000001.txt";
    for (const CommitSync sync : {CommitSync::Synced, CommitSync::Unsynced}) {
        fs::remove(target);
        fs::create_symlink(victim, target);
        SafeFileWriter writer;
        ASSERT_EQ(writer.Open(Text(target), 0644), 1);
        ASSERT_EQ(writer.Write("header", 6), 1);
        ASSERT_EQ(writer.Commit(sync), 1);
        EXPECT_EQ(ReadAll(victim), "keep me");
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(ReadAll(target), "header");
    }
}

TEST(SafeFileWriter, MissingFolderFailsWithAReason) {
    std::u16string error;
    EXPECT_EQ(WriteFileSafely(u"/nonexistent-folder-of-orvane/x.txt", "x", 0600, &error), 0);
    EXPECT_FALSE(error.empty());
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
        EXPECT_EQ(writer.TemporaryPath().empty(), kind != SafeFileWriter::Temporary::Named);
        writer.Abandon();
        EXPECT_EQ(EntriesIn(folder.path()), 0);
        ASSERT_EQ(writer.Open(Text(target), 0600, kind), 1);
        ASSERT_EQ(writer.Write("x", 1), 1);
        ASSERT_EQ(writer.Commit(CommitSync::Unsynced), 1);
        EXPECT_EQ(CountTemporaryFiles(), 0);
        fs::remove(target);

        for (const int signal : {SIGINT, SIGTERM}) {
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(ready[0]);
                InstallTemporaryFileCleanup();
                SafeFileWriter partial;
                const std::string block(1 << 20, 'p');
                if (partial.Open(Text(target), 0600, kind) != 1 || partial.Write(block.data(), 1 << 20) != 1)
                    ::_exit(1);
                const char one = 1;
                if (::write(ready[1], &one, 1) != 1) ::_exit(1);
                for (;;) ::pause();
            }
            ::close(ready[1]);
            char byte = 0;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            ::close(ready[0]);
            EXPECT_EQ(EntriesIn(folder.path()), kind == SafeFileWriter::Temporary::Named ? 1 : 0);
            ::kill(child, signal);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
            EXPECT_EQ(EntriesIn(folder.path()), 0) << "signal " << signal;
        }
    }
}

} // namespace
