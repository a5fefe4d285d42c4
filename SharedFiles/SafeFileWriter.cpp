#include "SafeFileWriter.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <optional>
#include <pthread.h>
#include <random>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "FileServices.h"
#include "TemporaryFiles.h"
#include "TextFunctions.h"

namespace {

// A name part no other writer can predict, so a name planted in the folder cannot block or catch the file.
std::string RandomSuffix() {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string suffix;
    std::uniform_int_distribution<int> pick(0, 35);
    for (int i = 0; i < 12; ++i) suffix += digits[pick(generator)];
    return suffix;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// While a stream is written, a reader that went away must not end the program: SIGPIPE is held back on
// this thread (the write fails with EPIPE instead) and one it raised is taken back before it is let through.
class HeldBrokenPipe {
  public:
    HeldBrokenPipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~HeldBrokenPipe() {
        sigset_t pending;
        if (!pendingBefore_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec none{};
            sigtimedwait(&pipe_, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    HeldBrokenPipe(const HeldBrokenPipe&) = delete;
    HeldBrokenPipe& operator=(const HeldBrokenPipe&) = delete;

  private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool pendingBefore_ = false;
};

int FlushFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    const int synced = ::fsync(fd);
    ::close(fd);
    return synced == 0 ? 1 : 0;
}

} // namespace

SafeFileWriter::SafeFileWriter(SafeFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), failed_(other.failed_), flushed_(other.flushed_),
      stream_(std::exchange(other.stream_, false)), target_(std::move(other.target_)),
      nativeTarget_(std::move(other.nativeTarget_)), temporary_(std::exchange(other.temporary_, {})),
      error_(std::move(other.error_)), errorCode_(other.errorCode_) {}

SafeFileWriter::~SafeFileWriter() {
    Abandon();
}

int SafeFileWriter::Fail(const char* operation, int error) {
    failed_ = true;
    errorCode_ = error;
    error_ = WidenText(operation);
    error_ += u": ";
    error_ += SystemErrorText(error);
    return 0;
}

int SafeFileWriter::Open(std::u16string_view target, unsigned mode, Temporary temporary) {
    Abandon();
    error_.clear();
    errorCode_ = 0;
    failed_ = false;
    flushed_ = false;
    target_.assign(target);
    nativeTarget_ = TextToUtf8(target);
    if (nativeTarget_.empty() || nativeTarget_.find('\0') != std::string::npos ||
        nativeTarget_.back() == '/') {
        failed_ = true;
        error_ = u"invalid file name";
        return 0;
    }
    // The temporary file lies in the target's folder, so that the rename stays within one file system.
    // Where the file system allows, it has no name until it is complete, so that no end of the process,
    // not even a kill, can leave a partial file behind.
    if (temporary == Temporary::Named) return CreateNamed(mode);
    const std::string folder = FolderOf(nativeTarget_);
    int fd;
    do fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        fd_ = fd;
        return 1;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fail("create", errno);
    return CreateNamed(mode);
}

// A named temporary file beside the target, registered so that an interrupting signal removes it too.
int SafeFileWriter::CreateNamed(unsigned mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string candidate = TemporaryName();
        int fd;
        do fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            fd_ = fd;
            temporary_ = std::move(candidate);
            if (RegisterTemporaryName(temporary_, fd_) == 0) {
                Abandon();
                return Fail("create", ENOMEM);
            }
            return 1;
        }
        if (errno != EEXIST) return Fail("create", errno);
    }
    return Fail("create", EEXIST);
}

int SafeFileWriter::OpenTarget(const OutputTarget& target, unsigned mode) {
    if (target.kind == OutputKind::File) return Open(target.path, mode);
    Abandon();
    error_.clear();
    failed_ = false;
    flushed_ = false;
    target_ = target.path;
    if (target.kind == OutputKind::Refused) {
        failed_ = true;
        error_ = target.problem;
        return 0;
    }
    int fd;
    if (target.path == u"-") {
        fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    } else {
        nativeTarget_ = TextToUtf8(target.path);
        do fd = ::open(nativeTarget_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return Fail("open", errno);
    // What was a device or a pipe when the name was examined must still be one: a regular file put there
    // since would be written over in place.
    struct stat status {};
    if (target.path != u"-" &&
        (::fstat(fd, &status) != 0 || !(S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)))) {
        ::close(fd);
        failed_ = true;
        error_ = u"it is no longer a device or a pipe";
        return 0;
    }
    fd_ = fd;
    stream_ = true;
    return 1;
}

// Removes the named temporary file; the name goes first, then its registration.
void SafeFileWriter::RemoveTemporary() {
    if (temporary_.empty()) return;
    ::unlink(temporary_.c_str());
    ForgetTemporaryName(temporary_);
    temporary_.clear();
}

// A new name beside the target; it begins with a dot and is cut to stay within the system's name limit.
std::string SafeFileWriter::TemporaryName() const {
    std::string name = NameOf(nativeTarget_);
    if (name.size() > 200) name.resize(200);
    const std::string folder = FolderOf(nativeTarget_);
    return (folder == "/" ? "" : folder) + "/." + name + "." + RandomSuffix() + ".tmp";
}

// Links the unnamed file at path, never through a link there: 0, or the system's error (EEXIST when
// anything is at path).
int SafeFileWriter::LinkAnonymousFile(const std::string& path) const {
    // Linking by the descriptor itself needs a privilege that the path in /proc does not.
    if (::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != EPERM && errno != ENOENT) return errno;
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Gives the unnamed file a temporary name beside the target, from which it is renamed: 1/0.
int SafeFileWriter::NameAnonymousFile() {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string candidate = TemporaryName();
        const int error = LinkAnonymousFile(candidate);
        if (error == 0) {
            temporary_ = std::move(candidate);
            // Named for the moment before its rename: a signal then removes it too.
            if (RegisterTemporaryName(temporary_, fd_) == 0) {
                RemoveTemporary();
                return Fail("link", ENOMEM);
            }
            return 1;
        }
        if (error != EEXIST) return Fail("link", error);
    }
    return Fail("link", EEXIST);
}

int SafeFileWriter::Write(const void* data, std::int64_t count) {
    if (fd_ < 0 || failed_) {
        if (error_.empty()) error_ = u"no file open";
        return 0;
    }
    const auto* bytes = static_cast<const char*>(data);
    std::optional<HeldBrokenPipe> held;
    if (stream_) held.emplace();
    while (count > 0) {
        const ssize_t written = ::write(fd_, bytes, static_cast<std::size_t>(count));
        if (written < 0) {
            if (errno == EINTR) continue;
            return Fail("write", errno);
        }
        bytes += written;
        count -= written;
        flushed_ = false;
    }
    return 1;
}

int SafeFileWriter::Flush() {
    if (fd_ < 0 || failed_) {
        if (error_.empty()) error_ = u"no file open";
        return 0;
    }
    if (!stream_ && ::fsync(fd_) != 0) return Fail("fsync", errno);
    flushed_ = true;
    return 1;
}

int SafeFileWriter::Commit(CommitSync sync) {
    if (fd_ < 0 || failed_) {
        if (error_.empty()) error_ = u"no file open";
        Abandon();
        return 0;
    }
    if (stream_) return CloseStream();
    if (sync == CommitSync::Synced && !flushed_ && ::fsync(fd_) != 0) {
        Fail("fsync", errno);
        Abandon();
        return 0;
    }
    if (TakeName() == 0) return 0;
    if (sync == CommitSync::Synced) FlushFolder(FolderOf(nativeTarget_));
    return 1;
}

int SafeFileWriter::TakeName() {
    // A new file is linked straight under its name, so that not even a kill leaves it under another; a
    // file that replaces one is named beside it and renamed over it.
    int result = 1;
    bool linkedAtTarget = false;
    if (temporary_.empty()) {
        linkedAtTarget = LinkAnonymousFile(nativeTarget_) == 0;
        if (!linkedAtTarget) result = NameAnonymousFile();
    }
    const int closed = ::close(fd_);
    fd_ = -1;
    if (result && closed != 0) {
        result = Fail("close", errno);
        if (linkedAtTarget) ::unlink(nativeTarget_.c_str());
    }
    if (result && !linkedAtTarget && ::rename(temporary_.c_str(), nativeTarget_.c_str()) != 0)
        result = Fail("rename", errno);
    if (!result) {
        RemoveTemporary();
        return 0;
    }
    ForgetTemporaryName(temporary_);
    temporary_.clear();
    return 1;
}

// A device or a pipe: what was written is there already; only the close may still fail.
int SafeFileWriter::CloseStream() {
    const int closed = ::close(fd_);
    fd_ = -1;
    stream_ = false;
    return closed == 0 || errno == EINTR ? 1 : Fail("close", errno);
}

void SafeFileWriter::Abandon() {
    stream_ = false;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    RemoveTemporary();
}

// ---- CommitGroup ----

CommitGroup::CommitGroup(Outcome outcome) : CommitGroup(std::move(outcome), Limits()) {}

CommitGroup::CommitGroup(Outcome outcome, Limits limits) : outcome_(std::move(outcome)), limits_(limits) {
    rlimit open{};
    if (::getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY)
        limits_.files = std::clamp<std::size_t>(open.rlim_cur / 2, 1, limits_.files);
}

CommitGroup::~CommitGroup() = default; // each file held is abandoned by its writer

void CommitGroup::Add(SafeFileWriter&& file, BeforeNaming beforeNaming) {
    if (files_.empty()) first_ = std::chrono::steady_clock::now();
    Entry& entry = files_.emplace_back(Entry{std::move(file), std::move(beforeNaming), 0, {}});
    struct stat status {};
    if (!entry.file.IsOpen() || entry.file.failed_ || entry.file.IsStream()) {
        Fail(entry, entry.file.ErrorMessage().empty() ? u"no file open" : entry.file.ErrorMessage());
    } else if (::fstat(entry.file.fd_, &status) == 0) {
        entry.device = status.st_dev;
        bytes_ += status.st_size;
    }
    if (Due()) Commit();
}

bool CommitGroup::Due() const {
    return !files_.empty() && (files_.size() >= limits_.files || bytes_ >= limits_.bytes ||
                               std::chrono::steady_clock::now() - first_ >= limits_.wait);
}

void CommitGroup::CommitIfDue() {
    if (Due()) Commit();
}

int CommitGroup::Commit() {
    FlushFiles();
    RunBeforeNaming();
    NameFiles();
    FlushFolders();
    std::vector<Entry> done;
    done.swap(files_);
    bytes_ = 0;
    int all = 1;
    for (const Entry& entry : done) {
        if (!entry.error.empty()) all = 0;
        if (outcome_) outcome_(entry.file.Target(), entry.error);
    }
    return all;
}

void CommitGroup::Fail(Entry& entry, const std::u16string& why) {
    entry.error = why;
    entry.file.Abandon();
}

// The files' bytes on the disk: one flush of a file system that holds several of them; a flush of each file
// where it holds one, or where that flush failed (it tells which files' bytes did not reach the disk).
void CommitGroup::FlushFiles() {
    std::map<std::uint64_t, std::vector<Entry*>> byDevice;
    for (Entry& entry : files_)
        if (entry.error.empty()) byDevice[entry.device].push_back(&entry);
    for (auto& [device, entries] : byDevice) {
        if (entries.size() > 1 && ::syncfs(entries.front()->file.fd_) == 0) {
            for (Entry* entry : entries) entry->file.flushed_ = true;
            continue;
        }
        for (Entry* entry : entries) {
            if (entry->file.Flush() == 0)
                Fail(*entry,
                     u"cannot complete file '" + entry->file.Target() + u"': " + entry->file.ErrorMessage());
        }
    }
}

void CommitGroup::RunBeforeNaming() {
    for (Entry& entry : files_) {
        std::u16string why;
        if (entry.error.empty() && entry.beforeNaming && entry.beforeNaming(why) == 0) Fail(entry, why);
    }
}

void CommitGroup::NameFiles() {
    for (Entry& entry : files_) {
        if (entry.error.empty() && entry.file.TakeName() == 0)
            Fail(entry, u"cannot complete file '" + entry.file.Target() + u"': " + entry.file.ErrorMessage());
    }
}

// The new names on the disk: each folder flushed, or, where one file system holds several of them, the file
// system once.
void CommitGroup::FlushFolders() const {
    std::map<std::uint64_t, std::set<std::string>> byDevice;
    for (const Entry& entry : files_)
        if (entry.error.empty()) byDevice[entry.device].insert(FolderOf(entry.file.nativeTarget_));
    for (const auto& [device, folders] : byDevice) {
        if (folders.size() == 1) {
            FlushFolder(*folders.begin());
            continue;
        }
        const int fd = ::open(folders.begin()->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        ::syncfs(fd);
        ::close(fd);
    }
}

int WriteFileSafely(std::u16string_view path, std::string_view data, unsigned mode, std::u16string* error) {
    SafeFileWriter writer;
    const int ok = writer.Open(path, mode) &&
                   writer.Write(data.data(), static_cast<std::int64_t>(data.size())) && writer.Commit();
    if (!ok && error != nullptr) *error = writer.ErrorMessage();
    return ok;
}
