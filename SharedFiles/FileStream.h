// A file stream over a POSIX file descriptor. No operation throws: each gives a failure result and keeps
// the system's message for the failure in ErrorMessage(), for the caller's report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class SeekOrigin { Begin, Current, End };

// What tells one state of a file from another: which file it is, its size and when it last changed. The
// time of change can be set back (utime); the status change time, which every write moves on, cannot. A
// file that has lost its last name (replaced by a rename while open) has its status change time moved by
// that alone; no name leads to it any more, so its status change time is not compared.
struct FileVersion {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = -1;    // -1: not known
    std::int64_t modified = 0; // nanoseconds since the epoch
    std::int64_t changed = 0;  // the status change time, nanoseconds since the epoch; 0: not compared
    bool operator==(const FileVersion& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified == other.modified && (changed == 0 || other.changed == 0 || changed == other.changed);
    }
};

class FileStream {
  public:
    FileStream() = default;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    FileStream(FileStream&& other) noexcept;
    FileStream& operator=(FileStream&& other) noexcept;
    ~FileStream();

    // Opens an existing regular file for reading (others may read and write it too): 1, or 0 (also for a
    // folder, a device or a pipe, which would block or never end).
    int OpenRead(std::u16string_view path);
    // Creates a file for reading and writing, or truncates an existing one: 1/0.
    int Create(std::u16string_view path);
    // Creates a new file for reading and writing, only when nothing of that name exists (no symbolic link
    // is followed), readable and writable by the owner only: 1/0.
    int CreateExclusive(std::u16string_view path);
    // Closes the file: 1, or 0 when the system reports a failure (or nothing was open).
    int Close();

    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    // Hands the open descriptor to the caller, who closes it; the stream is closed afterwards. -1 when none.
    int ReleaseDescriptor() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    const std::u16string& Path() const { return path_; }
    // The system's message for the last failure; empty when there was none.
    const std::u16string& ErrorMessage() const { return error_; }

    // Reads up to count bytes at the current position: the number read (fewer only at the end of the file),
    // or -1 on failure.
    std::int64_t Read(void* buffer, std::int64_t count);
    // Reads count bytes at the current position, or as many as come before the end of the file or a failure:
    // the number read.
    std::size_t ReadFully(void* buffer, std::size_t count);
    // Writes count bytes at the current position: 1 when all were written, else 0.
    int Write(const void* data, std::int64_t count);
    // Moves the position: the new position from the start of the file, or -1 on failure.
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin = SeekOrigin::Begin);
    // The current position, or -1.
    std::int64_t Position();
    // The size of the file in bytes, or -1.
    std::int64_t Size();
    // The open file's version; its size is -1 when it cannot be told.
    FileVersion Version();

  private:
    int Fail(const char* operation, int error);
    int OpenWith(std::u16string_view path, int flags, unsigned mode);

    int fd_ = -1;
    std::u16string path_;
    std::u16string error_;
};
