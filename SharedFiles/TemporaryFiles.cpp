// Temporary files: created under a random name that is removed at once, so that they live only as long as
// they are open. What cannot lose its name is kept in a registry of live files that the handlers of exit and
// of interrupting signals remove.
//
// The registry is a list of fixed chunks of slots that only grows; a slot holds a path (a block of its
// own) published through an atomic pointer, and the device and inode numbers of the file created under it.
// A signal handler walks the chunks without taking locks or allocating, and unlinks a path only while it
// still names the very file that was registered, so a name deleted elsewhere and taken again by someone
// else is left alone. Registration and removal take a mutex; they run outside signal handlers only.
#include "TemporaryFiles.h"

#include "FileServices.h"
#include "TextFunctions.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <string>

#include <sys/random.h>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

struct Slot {
    std::atomic<char*> path{nullptr};
    std::atomic<dev_t> device{0};
    std::atomic<ino_t> inode{0};
};

constexpr int kSlotsPerChunk = 64;

struct Chunk {
    Slot slots[kSlotsPerChunk];
    std::atomic<Chunk*> next{nullptr};
};

static_assert(std::atomic<char*>::is_always_lock_free && std::atomic<Chunk*>::is_always_lock_free &&
                  std::atomic<dev_t>::is_always_lock_free && std::atomic<ino_t>::is_always_lock_free,
              "the signal handlers read the registry through lock-free atomics only");

Chunk firstChunk;
std::mutex registryLock;

// True while path names the file of this device and inode (async-signal-safe).
bool StillTheSameFile(const char* path, dev_t device, ino_t inode) {
    struct stat status {};
    return ::lstat(path, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// Empties the slot and frees its path. Caller holds registryLock.
void ClearSlot(Slot& slot) {
    char* old = slot.path.exchange(nullptr);
    std::free(old);
}

// Stores the path in a free slot, forgetting on the way the files that were deleted elsewhere (by their
// owner's end, for example). Caller holds registryLock. False when memory is short.
bool Register(const std::string& path, dev_t device, ino_t inode) {
    char* copy = static_cast<char*>(std::malloc(path.size() + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, path.c_str(), path.size() + 1);
    Chunk* chunk = &firstChunk;
    for (;;) {
        for (Slot& slot : chunk->slots) {
            const char* held = slot.path.load();
            if (held != nullptr && !StillTheSameFile(held, slot.device.load(), slot.inode.load())) {
                ClearSlot(slot);
                held = nullptr;
            }
            if (held == nullptr) {
                slot.device.store(device);
                slot.inode.store(inode);
                slot.path.store(copy);
                return true;
            }
        }
        Chunk* next = chunk->next.load();
        if (next == nullptr) {
            next = new (std::nothrow) Chunk;
            if (next == nullptr) {
                std::free(copy);
                return false;
            }
            chunk->next.store(next);
        }
        chunk = next;
    }
}

// Holds back the signals whose handlers walk the registry, for the life of the object.
class SignalHold {
  public:
    SignalHold() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal);
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &held, &previous_) == 0;
    }
    ~SignalHold() {
        if (blocked_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

  private:
    sigset_t previous_{};
    bool blocked_ = false;
};

void RemoveOnSignal(int signal) {
    const int savedErrno = errno;
    RemoveTemporaryFiles();
    errno = savedErrno;
    // The handler was installed to run once: the signal now ends the process as it would have.
    ::raise(signal);
}

void RemoveOnExit() {
    RemoveTemporaryFiles();
}

// Tries of random names before giving up; a clash is as unlikely as guessing 62 random bits.
constexpr int kNameTries = 100;
constexpr int kRandomLetters = 12;

// A random part of a name: letters and digits from the system's random source.
std::u16string RandomNamePart() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[kRandomLetters];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        std::random_device device;
        for (unsigned char& byte : random) byte = static_cast<unsigned char>(device());
    }
    std::u16string part;
    for (const unsigned char byte : random) part.push_back(static_cast<char16_t>(kLetters[byte % 36]));
    return part;
}

// Forgets the slots that hold path. Caller holds registryLock.
void Forget(const std::string& path) {
    for (Chunk* chunk = &firstChunk; chunk != nullptr; chunk = chunk->next.load())
        for (Slot& slot : chunk->slots) {
            const char* held = slot.path.load();
            if (held != nullptr && path == held) ClearSlot(slot);
        }
}

} // namespace

namespace {

// The bytes free to an unprivileged writer in the file system of folder; false when it cannot be told.
bool FreeBytes(const std::string& folder, std::uint64_t& bytes) {
    struct statvfs info {};
    if (folder.empty() || ::statvfs(folder.c_str(), &info) != 0) return false;
    bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    return true;
}

} // namespace

TemporarySpace::TemporarySpace(std::u16string_view folder) : folder_(TextToUtf8(folder)) {
    std::uint64_t free = 0;
    measured_ = FreeBytes(folder_, free);
    floor_ = measured_ ? free / 2 : 0;
}

bool TemporarySpace::Allows(std::uint64_t bytes) const {
    std::uint64_t free = 0;
    if (!measured_ || !FreeBytes(folder_, free)) return true;
    return free >= bytes && free - bytes >= floor_;
}

std::u16string DescriptorPath(const FileStream& stream) {
    if (!stream.IsOpen()) return std::u16string();
    return u"/proc/self/fd/" + WidenText(std::to_string(stream.Descriptor()));
}

std::u16string CreateTemporaryFile(std::u16string_view folder, std::u16string_view prefix,
                                   std::u16string_view extension, FileStream& stream) {
    const SignalHold hold;
    stream.Close();
    if (folder.empty()) return std::u16string();
    std::u16string start(folder);
    if (start.back() != u'/') start += u'/';
    start += prefix;
    std::u16string suffix;
    if (!extension.empty() && extension[0] != u'.') suffix = u".";
    suffix += extension;
    std::u16string path;
    for (int attempt = 0; attempt < kNameTries && path.empty(); ++attempt) {
        const std::u16string candidate = start + RandomNamePart() + suffix;
        if (stream.CreateExclusive(candidate)) {
            path = candidate;
        } else if (errno != EEXIST) {
            return std::u16string(); // the folder cannot take the file; the reason is in the stream
        }
    }
    if (path.empty()) return path;
    const std::string native = TextToUtf8(path);
    if (::unlink(native.c_str()) == 0) return path;
    // A file system that keeps the names of open files: the file is registered, to be removed by its owner,
    // at exit or on a signal.
    struct stat status {};
    bool registered = false;
    if (::fstat(stream.Descriptor(), &status) == 0) {
        const std::lock_guard<std::mutex> guard(registryLock);
        registered = Register(native, status.st_dev, status.st_ino);
    }
    if (!registered) {
        stream.Close();
        ::unlink(native.c_str());
        return std::u16string();
    }
    return path;
}

int RegisterTemporaryName(const std::string& path, int fd) {
    struct stat status {};
    if (path.empty() || ::fstat(fd, &status) != 0) return 0;
    const std::lock_guard<std::mutex> guard(registryLock);
    return Register(path, status.st_dev, status.st_ino) ? 1 : 0;
}

void ForgetTemporaryName(const std::string& path) {
    if (path.empty()) return;
    const std::lock_guard<std::mutex> guard(registryLock);
    Forget(path);
}

int DeleteTemporaryFile(std::u16string_view path) {
    if (path.empty()) return 1;
    const std::string native = TextToUtf8(path);
    const std::lock_guard<std::mutex> guard(registryLock);
    for (Chunk* chunk = &firstChunk; chunk != nullptr; chunk = chunk->next.load())
        for (Slot& slot : chunk->slots) {
            const char* held = slot.path.load();
            if (held == nullptr || native != held) continue;
            // The name goes first, then the slot: a signal in between finds no file and does nothing.
            if (StillTheSameFile(held, slot.device.load(), slot.inode.load()) && ::unlink(held) != 0 &&
                errno != ENOENT)
                return 0;
            Forget(native);
            return 1;
        }
    return 1;
}

void RemoveTemporaryFiles() {
    for (Chunk* chunk = &firstChunk; chunk != nullptr; chunk = chunk->next.load())
        for (Slot& slot : chunk->slots) {
            const char* path = slot.path.load();
            if (path != nullptr && StillTheSameFile(path, slot.device.load(), slot.inode.load()))
                ::unlink(path);
        }
}

int CountTemporaryFiles() {
    const std::lock_guard<std::mutex> guard(registryLock);
    int count = 0;
    for (Chunk* chunk = &firstChunk; chunk != nullptr; chunk = chunk->next.load())
        for (Slot& slot : chunk->slots) {
            const char* path = slot.path.load();
            if (path != nullptr && StillTheSameFile(path, slot.device.load(), slot.inode.load())) ++count;
        }
    return count;
}

void InstallTemporaryFileCleanup() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        std::atexit(RemoveOnExit);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
            struct sigaction action {};
            action.sa_handler = RemoveOnSignal;
            sigemptyset(&action.sa_mask);
            for (const int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, other);
            action.sa_flags = SA_RESETHAND;
            ::sigaction(signal, &action, nullptr);
        }
    });
}
