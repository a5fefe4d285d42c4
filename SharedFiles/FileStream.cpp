/*
 * Wraps one system file descriptor as a byte stream that remembers its path and the text of its
 * last failure. OpenRead, Create and CreateExclusive all go through OpenWith, which first closes
 * any file still open and clears the old error. Read, Write, Seek and Size then work on that
 * descriptor. A failure leaves "operation: system message" in error_ and returns 0 or -1 instead
 * of throwing. Moving a stream hands over the descriptor and leaves -1 behind, so only one object
 * ever closes it.
 */
#include "FileStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "SystemError.h"
#include "TextFunctions.h"

FileStream::FileStream(FileStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), error_(std::move(other.error_)) {}

FileStream& FileStream::operator=(FileStream&& other) noexcept {
    if (this != &other) {
        // Releases this stream's own file before taking the other's, so that descriptor is not
        // leaked.
        Close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        error_ = std::move(other.error_);
    }
    return *this;
}

FileStream::~FileStream() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns 0, so a caller reporting failure can simply return Fail(...).
int FileStream::Fail(const char* operation, int error) {
    error_ = WidenText(operation);
    error_ += u": ";
    error_ += SystemErrorText(error);
    return 0;
}

int FileStream::OpenWith(std::u16string_view path, int flags, unsigned mode) {
    Close();
    error_.clear();
    // The path is kept even when the open fails, so the error can be shown with its name.
    path_.assign(path);
    if (path.empty()) {
        error_ = u"empty file name";
        return 0;
    }
    const std::string native = TextToUtf8(path);
    // c_str() would end the name at the zero, so a different file would be opened.
    if (native.find('\0') != std::string::npos) {
        error_ = u"file name contains a zero character";
        return 0;
    }
    int fd;
    do fd = ::open(native.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail("open", errno);
    fd_ = fd;
    return 1;
}

int FileStream::OpenRead(std::u16string_view path) {
    // Without O_NONBLOCK the open of a pipe would wait for a writer.
    if (!OpenWith(path, O_RDONLY | O_NONBLOCK, 0)) return 0;
    // The type is checked on the open descriptor, not the name, so it is the file actually opened.
    // Folders and devices are refused and closed, leaving the stream unopened.
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        const int error = errno;
        Close();
        return Fail("fstat", error);
    }
    if (!S_ISREG(status.st_mode)) {
        Close();
        error_ = S_ISDIR(status.st_mode) ? u"is a folder, not a file" : u"is not a regular file";
        return 0;
    }
    // Reads wait again. F_SETFL changes only the status flags, and O_NONBLOCK is the only one set.
    ::fcntl(fd_, F_SETFL, 0);
    return 1;
}

int FileStream::Create(std::u16string_view path) {
    return OpenWith(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

int FileStream::CreateExclusive(std::u16string_view path) {
    // O_EXCL with O_NOFOLLOW fails when the name exists at all, even as a symbolic link. Mode 0600
    // keeps the file to the owner.
    return OpenWith(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

int FileStream::Close() {
    if (fd_ < 0) return 0;
    // fd_ is reset before close, so a failing close never leaves a released descriptor in the
    // stream.
    const int fd = std::exchange(fd_, -1);
    // close is not retried on EINTR: the descriptor is released either way on Linux.
    if (::close(fd) != 0) return Fail("close", errno);
    return 1;
}

// Loops until count bytes are read or end of file. A short result means the end was reached. A
// failure gives -1 even after some bytes were read. Chunks are at most 1<<30 bytes.
std::int64_t FileStream::Read(void* buffer, std::int64_t count) {
    if (fd_ < 0) {
        error_ = u"read: no open file";
        return -1;
    }
    if (count < 0 || (buffer == nullptr && count > 0)) {
        error_ = u"read: invalid buffer";
        return -1;
    }
    std::int64_t done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < count) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - done, 1 << 30));
        const ssize_t got = ::read(fd_, bytes + done, chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            Fail("read", errno);
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

// Read already loops, so this stops at the end of file or on a failure, with the failure text left
// in error_.
std::size_t FileStream::ReadFully(void* buffer, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t got = Read(bytes + done, static_cast<std::int64_t>(count - done));
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

int FileStream::Write(const void* data, std::int64_t count) {
    if (fd_ < 0) {
        error_ = u"write: no open file";
        return 0;
    }
    if (count < 0 || (data == nullptr && count > 0)) {
        error_ = u"write: invalid buffer";
        return 0;
    }
    std::int64_t done = 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (done < count) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - done, 1 << 30));
        const ssize_t put = ::write(fd_, bytes + done, chunk);
        if (put < 0) {
            if (errno == EINTR) continue;
            return Fail("write", errno);
        }
        // A write that accepts no bytes is reported as a full disk.
        if (put == 0) return Fail("write", ENOSPC);
        done += put;
    }
    return 1;
}

std::int64_t FileStream::Seek(std::int64_t offset, SeekOrigin origin) {
    if (fd_ < 0) {
        error_ = u"seek: no open file";
        return -1;
    }
    const int whence =
        origin == SeekOrigin::Begin ? SEEK_SET : (origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END);
    const off_t position = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (position < 0) {
        Fail("seek", errno);
        return -1;
    }
    return position;
}

std::int64_t FileStream::Position() {
    return Seek(0, SeekOrigin::Current);
}

std::int64_t FileStream::Size() {
    if (fd_ < 0) {
        error_ = u"size: no open file";
        return -1;
    }
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        Fail("fstat", errno);
        return -1;
    }
    return status.st_size;
}

// An unopened file or a failing fstat gives the default values. For example, tv_sec 2 and tv_nsec
// 5 give modified 2000000005. changed is set only while the file still has a link, meaning it has
// not been deleted.
FileVersion FileStream::Version() {
    FileVersion version;
    struct stat status {};
    if (fd_ < 0 || ::fstat(fd_, &status) != 0) return version;
    version.device = status.st_dev;
    version.inode = status.st_ino;
    version.size = status.st_size;
    version.modified = std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    if (status.st_nlink > 0)
        version.changed = std::int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec;
    return version;
}
