// Writes a file whole or not at all: the bytes go to a new private file in the target's folder, which is
// flushed to disk and renamed over the target only when everything was written. Until then, and after any
// failure, the target keeps its earlier content; a symbolic link at the target's name is replaced, never
// followed. The object ends by removing a temporary file that was not committed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class SafeFileWriter {
  public:
    SafeFileWriter() = default;
    SafeFileWriter(const SafeFileWriter&) = delete;
    SafeFileWriter& operator=(const SafeFileWriter&) = delete;
    ~SafeFileWriter();

    // Creates the temporary file for target, exclusively, with the permission bits mode (the process's
    // umask applies): 1/0. 0600 keeps the file to its owner; 0666 gives an ordinary file.
    int Open(std::u16string_view target, unsigned mode = 0600);
    // Appends count bytes: 1 when all were written, else 0 (and every later call fails too).
    int Write(const void* data, std::int64_t count);
    // Flushes the temporary file, renames it over the target and flushes the folder: 1/0. On 0 the
    // temporary file is gone and the target untouched. Without syncFolder the folder is left to the caller
    // (SyncFolder), who writes many files into one folder: each file is still whole or absent, only the
    // rename may be lost in a crash until the folder is flushed.
    int Commit(bool syncFolder = true);
    // Removes the temporary file; the target stays as it was.
    void Abandon();

    bool IsOpen() const { return fd_ >= 0; }
    const std::u16string& Target() const { return target_; }
    // The temporary file's path while open (for tests and reports).
    const std::string& TemporaryPath() const { return temporary_; }
    // What failed and the system's message; empty when nothing failed.
    const std::u16string& ErrorMessage() const { return error_; }

    // Flushes a folder's entries to disk (after Commit without syncFolder): 1/0.
    static int SyncFolder(std::u16string_view folder);

  private:
    int Fail(const char* operation, int error);

    int fd_ = -1;
    bool failed_ = false;
    std::u16string target_;
    std::string nativeTarget_;
    std::string temporary_;
    std::u16string error_;
};

// Writes data to path whole or not at all (SafeFileWriter): 1/0, with the reason in error when given.
int WriteFileSafely(std::u16string_view path, std::string_view data, unsigned mode = 0600,
                    std::u16string* error = nullptr);
