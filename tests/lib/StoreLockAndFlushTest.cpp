// The UID store's promises, watched at the file calls themselves: a process that holds the store's lock keeps
// another out until it lets go, two processes replacing the same originals at the same moment share one pair
// each, and no copy takes its name before the pairs it holds are flushed to the disk.
//
// The file calls of this test program pass through the definitions below, which take the place of the C
// library's: while a FileCallLog lives they note each flush, name and append with the path of its file, and
// a process that was asked to holds still inside its next append to the store until the test lets it go.
// Otherwise they only pass the call on.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DICOM.h"
#include "DicomBuilder.h"
#include "ReplaceUID.h"
#include "ReplaceUIDFile.h"
#include "SafeFileWriter.h"
#include "TextFunctions.h"

namespace {

struct FileCall {
    std::string kind; // "flush" (done), "name" (asked for), "append" (asked for)
    std::string path; // the file's path (a flush, an append), or the new name
};

std::atomic<bool> watching{false};
std::mutex callsLock;
std::vector<FileCall>* calls = nullptr;
// The next append to the file at holdPath writes one byte to holdSignal and waits for one on holdWait.
std::string holdPath;
int holdSignal = -1, holdWait = -1;

std::string PathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t size = ::readlink(link, target, sizeof target - 1);
    return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

void Note(const char* kind, std::string path) {
    std::lock_guard<std::mutex> guard(callsLock);
    if (calls != nullptr) calls->push_back({kind, std::move(path)});
}

void HoldIfAsked(const std::string& path) {
    if (holdPath.empty() || path != holdPath) return;
    holdPath.clear();
    char byte = 'A';
    if (::write(holdSignal, &byte, 1) != 1 || ::read(holdWait, &byte, 1) != 1) std::_Exit(90);
}

template <typename Function> Function* Next(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

template <typename Call> int Flush(int fd, Call call) {
    const int result = call();
    if (watching) Note("flush", PathOf(fd));
    return result;
}

// Notes what the file calls of the process do while it lives.
class FileCallLog {
  public:
    FileCallLog() {
        std::lock_guard<std::mutex> guard(callsLock);
        calls = &calls_;
        watching = true;
    }
    ~FileCallLog() {
        watching = false;
        std::lock_guard<std::mutex> guard(callsLock);
        calls = nullptr;
    }
    FileCallLog(const FileCallLog&) = delete;
    FileCallLog& operator=(const FileCallLog&) = delete;
    std::vector<FileCall> Calls() {
        std::lock_guard<std::mutex> guard(callsLock);
        return calls_;
    }

  private:
    std::vector<FileCall> calls_;
};

} // namespace

extern "C" {

int fsync(int fd) {
    static auto* next = Next<int(int)>("fsync");
    return Flush(fd, [&] { return next(fd); });
}

int fdatasync(int fd) {
    static auto* next = Next<int(int)>("fdatasync");
    return Flush(fd, [&] { return next(fd); });
}

int syncfs(int fd) {
    static auto* next = Next<int(int)>("syncfs");
    return Flush(fd, [&] { return next(fd); });
}

int linkat(int oldFolder, const char* oldPath, int newFolder, const char* newPath, int flags) {
    static auto* next = Next<int(int, const char*, int, const char*, int)>("linkat");
    if (watching) Note("name", newPath);
    return next(oldFolder, oldPath, newFolder, newPath, flags);
}

int rename(const char* oldPath, const char* newPath) {
    static auto* next = Next<int(const char*, const char*)>("rename");
    if (watching) Note("name", newPath);
    return next(oldPath, newPath);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
    static auto* next = Next<ssize_t(int, const void*, size_t, off_t)>("pwrite");
    if (watching || !holdPath.empty()) {
        const std::string path = PathOf(fd);
        if (watching) Note("append", path);
        HoldIfAsked(path);
    }
    return next(fd, bytes, count, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
    static auto* next = Next<ssize_t(int, const void*, size_t, off64_t)>("pwrite64");
    if (watching || !holdPath.empty()) {
        const std::string path = PathOf(fd);
        if (watching) Note("append", path);
        HoldIfAsked(path);
    }
    return next(fd, bytes, count, offset);
}

} // extern "C"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(60); // only a hung child takes this long

std::u16string Text(const std::string& utf8) {
    return TextFromUtf8(utf8);
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// A forked process running body(out, in) to its end, talking to the test through two pipes; killed if it is
// still running when the object ends.
class Child {
  public:
    template <typename Body> explicit Child(Body body) {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            std::_Exit(body(fromChild[1], toChild[0]));
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = fromChild[0];
        out_ = toChild[1];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    void Send(std::string_view bytes) {
        if (::write(out_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ADD_FAILURE();
    }
    // Whether the child has said something within milliseconds.
    bool Said(int milliseconds) {
        pollfd ready{in_, POLLIN, 0};
        return ::poll(&ready, 1, milliseconds) == 1;
    }
    // The next byte the child says; 0 when it ended or said nothing for kPatience.
    char Receive() {
        char byte = 0;
        if (!Said(static_cast<int>(std::chrono::milliseconds(kPatience).count())) ||
            ::read(in_, &byte, 1) != 1)
            return 0;
        return byte;
    }
    // A line the child says, without its line end.
    std::string ReceiveLine() {
        std::string line;
        for (char byte = Receive(); byte != 0 && byte != '\n'; byte = Receive()) line += byte;
        return line;
    }
    // The child's exit status (-1 when it did not end normally).
    int Wait() {
        int status = 0;
        const pid_t pid = pid_;
        pid_ = -1;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

void Tell(int out, char byte) {
    if (::write(out, &byte, 1) != 1) std::_Exit(91);
}

char Hear(int in) {
    char byte = 0;
    if (::read(in, &byte, 1) != 1) std::_Exit(92);
    return byte;
}

// Whether the kernel lists a process waiting for a lock of the file with this inode ("->" in /proc/locks).
bool SomeoneWaitsToLock(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string file = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(file) != std::string::npos) return true;
    return false;
}

enum class Seen { Waiting, Answered, Nothing };

// Watches child after it was asked to take the store's lock while another holds it: it either waits for the
// lock, as it must, or goes on and answers. Decided by which comes first, however slow the machine.
Seen WaitingOrAnswered(Child& child, ino_t inode) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        if (child.Said(5)) return Seen::Answered;
        if (SomeoneWaitsToLock(inode)) return Seen::Waiting;
    }
    return Seen::Nothing;
}

ino_t InodeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class StoreLock : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see a process wait for a lock";
        StoreFile file;
        StoreContents contents;
        std::int64_t errorOffset = -1;
        std::string error;
        ASSERT_EQ(file.Open(path, 0, "2024-01-31, 09:05:01", contents, errorOffset, error), 1) << error;
        inode = InodeOf(path);
    }
    TempFolder folder;
    const std::string path = RealPath(folder.path()) + "/ReplaceUIDs.ini";
    ino_t inode = 0;
};

// While one process holds the store's lock, another that asks for it waits (the kernel lists it waiting)
// until the first appends a pair and lets go; it then finds that pair.
TEST_F(StoreLock, ASecondProcessWaitsUntilTheFirstLetsGo) {
    const std::string file = path;
    const auto open = [file](StoreFile& store) {
        StoreContents contents;
        std::int64_t errorOffset = -1;
        std::string error;
        return store.Open(file, 0, "", contents, errorOffset, error) == 1;
    };
    Child waiter([&](int out, int in) {
        StoreFile store;
        if (!open(store)) return 1;
        Tell(out, 'O');
        Hear(in);
        StoreContents appended;
        std::string error;
        if (store.LockAndCatchUp(appended, error) == 0) return 2;
        Tell(out, static_cast<char>('0' + appended.pairs.size()));
        store.Unlock();
        return 0;
    });
    ASSERT_TRUE(waiter.Started());
    ASSERT_EQ(waiter.Receive(), 'O');
    Child holder([&](int out, int in) {
        StoreFile store;
        StoreContents appended;
        std::string error;
        if (!open(store) || store.LockAndCatchUp(appended, error) == 0) return 1;
        Tell(out, 'L');
        Hear(in);
        if (store.Append(EncodePair("1.2.3.4", "1.5.6.7"), error) == 0) return 2;
        store.Unlock();
        Tell(out, 'U');
        return 0;
    });
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(holder.Receive(), 'L');
    waiter.Send("G");
    EXPECT_EQ(WaitingOrAnswered(waiter, inode), Seen::Waiting)
        << "the second process took the lock the first one held";
    holder.Send("G");
    EXPECT_EQ(holder.Receive(), 'U');
    EXPECT_EQ(waiter.Receive(), '1') << "the waiting process did not find the pair appended meanwhile";
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(waiter.Wait(), 0);
}

// Two runs replace the same originals in lock step: for each, one of them stops inside its append, holding
// the lock, while the other asks for the same original. The other waits, then finds the pair: one pair per
// original, and both hand out the same replacement.
TEST_F(StoreLock, TwoProcessesReplacingTheSameOriginalsGetOnePairEach) {
    const std::vector<std::string> originals{"1.2.826.0.1.3680043.10.1", "1.2.826.0.1.3680043.10.2",
                                             "1.2.826.0.1.3680043.10.3", "1.2.826.0.1.3680043.10.4"};
    // Commands: "H<n>" replace original n and hold inside the append, "R<n>" replace it, "Q" end. Each
    // replacement is answered as a line.
    const auto run = [&](int out, int in) {
        ReplaceUID store(Text(path));
        if (store.OpenStore() == 0) return 1;
        for (char command = Hear(in); command != 'Q'; command = Hear(in)) {
            const std::size_t index = static_cast<std::size_t>(Hear(in) - '0');
            if (command == 'H') {
                holdSignal = out;
                holdWait = in;
                holdPath = path;
            }
            const std::string replacement = TextToUtf8(store.Replace(Text(originals.at(index)), 1));
            holdPath.clear();
            const std::string line = replacement + "\n";
            if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
        }
        return store.Sync() == 1 ? 0 : 3;
    };
    Child a(run), b(run);
    ASSERT_TRUE(a.Started());
    ASSERT_TRUE(b.Started());
    std::vector<std::string> handedOut;
    for (std::size_t i = 0; i < originals.size(); ++i) {
        SCOPED_TRACE(originals[i]);
        Child& first = i % 2 == 0 ? a : b;
        Child& second = i % 2 == 0 ? b : a;
        const std::string index(1, static_cast<char>('0' + i));
        first.Send("H" + index);
        ASSERT_EQ(first.Receive(), 'A'); // inside its append, under the lock
        second.Send("R" + index);
        EXPECT_EQ(WaitingOrAnswered(second, inode), Seen::Waiting)
            << "the second process replaced the original while the first held the lock";
        first.Send("C");
        const std::string mine = first.ReceiveLine();
        const std::string theirs = second.ReceiveLine();
        EXPECT_FALSE(mine.empty());
        EXPECT_EQ(mine, theirs);
        handedOut.push_back(mine);
    }
    a.Send("Q");
    b.Send("Q");
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
    ReplaceUID reread(Text(path));
    ASSERT_EQ(reread.LoadReplacements(), 1);
    ASSERT_EQ(reread.GetCount(), originals.size());
    for (std::size_t i = 0; i < originals.size(); ++i) {
        EXPECT_EQ(TextToUtf8(reread.GetOriginal(i)), originals[i]);
        EXPECT_EQ(TextToUtf8(reread.GetReplacement(i)), handedOut[i]);
    }
}

// ---- A copy is named only after the pairs it holds are on the disk ----

Bytes Source(int number) {
    const std::string instance = "1.2.826.0.1.3680043.10.7." + std::to_string(number);
    DicomBuilder d;
    d.Preamble().Meta("1.2.840.10008.1.2.1", instance);
    d.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
        .Text(0x0008, 0x0018, "UI", instance)
        .Text(0x0010, 0x0010, "PN", "Doe^John")
        .Text(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.10.1")
        .Element(0x7FE0, 0x0010, "OW", Bytes(64, 0x11));
    return d.bytes();
}

// Copies made one at a time and in groups of three: whenever a copy is named, the store's last append is
// followed by a flush of the store; a group flushes the store once.
TEST(StoreFlush, NoCopyIsNamedBeforeThePairsItHoldsAreOnTheDisk) {
    constexpr int Copies = 6, GroupSize = 3;
    for (const bool grouped : {false, true}) {
        SCOPED_TRACE(grouped ? "in groups" : "one at a time");
        TempFolder folder;
        const std::string root = RealPath(folder.path());
        fs::create_directories(root + "/out");
        const std::string storePath = root + "/ReplaceUIDs.ini";
        ReplaceUID store(Text(storePath));
        ASSERT_EQ(store.OpenStore(), 1);
        std::set<std::string> targets, told;
        CommitGroup::Limits limits;
        limits.files = GroupSize;
        limits.wait = std::chrono::hours(1);
        CommitGroup group(
            [&](const std::u16string& target, const std::u16string& error) {
                EXPECT_EQ(error, u"");
                told.insert(TextToUtf8(target));
            },
            limits);
        std::vector<FileCall> seen;
        {
            FileCallLog log;
            for (int i = 0; i < Copies; ++i) {
                DICOM source;
                source.SetFileName(Text(folder.Write("in" + std::to_string(i) + ".dcm", Source(i))));
                source.SetDictionary(EmbeddedDictionary());
                ASSERT_EQ(source.ParseHeader(true), 1);
                DICOM::AnonymizeSettings settings = DICOM::OrvaneAnonymizeSettings();
                settings.replaceUIDs = true;
                settings.replaceStore = &store;
                source.SetAnonymizeSettings(settings);
                const std::string target = root + "/out/" + std::to_string(i) + ".dcm";
                targets.insert(target);
                ASSERT_EQ(grouped ? source.SaveFileAnonymous(Text(target), group)
                                  : source.SaveFileAnonymous(Text(target)),
                          DICOM::AnonymizeOK);
            }
            EXPECT_EQ(group.Commit(), 1);
            seen = log.Calls();
        }
        long lastAppend = -1, lastFlush = -1;
        int named = 0, storeFlushes = 0;
        for (long at = 0; at < static_cast<long>(seen.size()); ++at) {
            const FileCall& call = seen[static_cast<std::size_t>(at)];
            if (call.path == storePath && call.kind == "append") lastAppend = at;
            if (call.path == storePath && call.kind == "flush") {
                lastFlush = at;
                ++storeFlushes;
            }
            if (call.kind != "name" || targets.count(call.path) == 0) continue;
            ++named;
            EXPECT_GE(lastAppend, 0) << "no pair was appended before " << call.path;
            EXPECT_GT(lastFlush, lastAppend)
                << call.path << " was named before the store's pairs were flushed";
        }
        EXPECT_EQ(named, Copies);
        for (const std::string& target : targets) EXPECT_TRUE(fs::exists(target)) << target;
        if (grouped) {
            EXPECT_EQ(told, targets);
            EXPECT_EQ(storeFlushes, Copies / GroupSize);
        }
    }
}

// A pair that another run appended and has not flushed yet, found when the store was opened or later, is
// flushed by the run that hands it out too: its copies are named after that run's flush.
TEST(StoreFlush, APairTakenFromAnotherRunIsFlushedByTheRunThatHandsItOut) {
    for (const bool beforeOpening : {true, false}) {
        SCOPED_TRACE(beforeOpening ? "appended before the store was opened" : "appended while it was open");
        TempFolder folder;
        const std::string storePath = RealPath(folder.path()) + "/ReplaceUIDs.ini";
        ReplaceUID other(Text(storePath)), mine(Text(storePath));
        ASSERT_EQ(other.OpenStore(), 1);
        std::u16string replacement;
        if (beforeOpening) replacement = other.Replace(u"1.2.3.4", 1);
        ASSERT_EQ(mine.OpenStore(), 1);
        if (!beforeOpening) {
            ASSERT_EQ(mine.Sync(), 1);
            replacement = other.Replace(u"1.2.3.4", 1);
        }
        FileCallLog log;
        EXPECT_EQ(mine.Replace(u"1.2.3.4", 1), replacement);
        EXPECT_EQ(mine.Sync(), 1);
        int flushes = 0;
        for (const FileCall& call : log.Calls()) flushes += call.path == storePath && call.kind == "flush";
        EXPECT_EQ(flushes, 1);
    }
}

} // namespace
