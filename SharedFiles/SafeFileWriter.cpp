#include "SafeFileWriter.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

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

int FlushFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    const int synced = ::fsync(fd);
    ::close(fd);
    return synced == 0 ? 1 : 0;
}

} // namespace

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

// Gives the unnamed file a temporary name beside the target, from which it is renamed: 1/0.
int SafeFileWriter::NameAnonymousFile() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string candidate = TemporaryName();
        // Linking by the descriptor itself needs a privilege that the path in /proc does not.
        if (::linkat(fd_, "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH) == 0 ||
            ((errno == EPERM || errno == ENOENT) &&
             ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
            temporary_ = std::move(candidate);
            // Named for the moment before its rename: a signal then removes it too.
            if (RegisterTemporaryName(temporary_, fd_) == 0) {
                RemoveTemporary();
                return Fail("link", ENOMEM);
            }
            return 1;
        }
        if (errno != EEXIST) return Fail("link", errno);
    }
    return Fail("link", EEXIST);
}

int SafeFileWriter::Write(const void* data, std::int64_t count) {
    if (fd_ < 0 || failed_) {
        if (error_.empty()) error_ = u"no file open";
        return 0;
    }
    const auto* bytes = static_cast<const char*>(data);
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
    if (::fsync(fd_) != 0) return Fail("fsync", errno);
    flushed_ = true;
    return 1;
}

int SafeFileWriter::Commit(CommitSync sync) {
    if (fd_ < 0 || failed_) {
        if (error_.empty()) error_ = u"no file open";
        Abandon();
        return 0;
    }
    int result = 1;
    if (sync == CommitSync::Synced && !flushed_ && ::fsync(fd_) != 0) result = Fail("fsync", errno);
    if (result && temporary_.empty()) result = NameAnonymousFile();
    const int closed = ::close(fd_);
    fd_ = -1;
    if (result && closed != 0) result = Fail("close", errno);
    if (result && ::rename(temporary_.c_str(), nativeTarget_.c_str()) != 0) result = Fail("rename", errno);
    if (!result) {
        RemoveTemporary();
        return 0;
    }
    ForgetTemporaryName(temporary_);
    temporary_.clear();
    if (sync == CommitSync::Synced) FlushFolder(FolderOf(nativeTarget_));
    return 1;
}

void SafeFileWriter::Abandon() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    RemoveTemporary();
}

int WriteFileSafely(std::u16string_view path, std::string_view data, unsigned mode, std::u16string* error) {
    SafeFileWriter writer;
    const int ok = writer.Open(path, mode) &&
                   writer.Write(data.data(), static_cast<std::int64_t>(data.size())) && writer.Commit();
    if (!ok && error != nullptr) *error = writer.ErrorMessage();
    return ok;
}
