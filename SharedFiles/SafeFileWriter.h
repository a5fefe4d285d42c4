// Writes a file whole or not at all: the bytes go to a new private file in the target's folder (unnamed
// until it is complete, where the file system allows), which is renamed over the target only when
// everything was written (and, unless told otherwise, flushed to disk
// first). Until then, and after any failure, the target keeps its earlier content; a symbolic link at the
// target's name is replaced, never followed. The object ends by removing a temporary file that was not
// committed. OpenTarget writes where a name the user gave leads instead (ResolveOutputTarget): the file a
// link names, or a device or a pipe, written into directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "OutputTarget.h"

// Whether a commit waits for the disk.
enum class CommitSync {
    // The file's bytes and its new name are on the disk when Commit returns: they survive a power loss.
    Synced,
    // For files a rerun makes again (a batch's header texts): still whole or absent whatever ends the
    // process, but a power loss soon after may leave the earlier file, or an empty one, at the name.
    Unsynced,
};

class SafeFileWriter {
  public:
    SafeFileWriter() = default;
    SafeFileWriter(const SafeFileWriter&) = delete;
    SafeFileWriter& operator=(const SafeFileWriter&) = delete;
    ~SafeFileWriter();

    // How the temporary file is made: without a name where the file system allows, or named at once (what
    // file systems without unnamed files get; tests ask for it to see that path). A named temporary file
    // is registered with the temporary files' handlers, so that SIGINT, SIGTERM or SIGHUP (once a program
    // has installed them) and exit remove it too.
    enum class Temporary { UnnamedWherePossible, Named };
    // Creates the temporary file for target, exclusively, with the permission bits mode (the process's
    // umask applies): 1/0. 0600 keeps the file to its owner; 0666 gives an ordinary file.
    int Open(std::u16string_view target, unsigned mode = 0600,
             Temporary temporary = Temporary::UnnamedWherePossible);
    // Opens where a user-named output goes: a File as Open does, a Stream (a device, a pipe, "-" for the
    // standard output) directly, so that every byte written goes there at once and Commit only closes it;
    // a Refused target fails with its problem as the error: 1/0.
    int OpenTarget(const OutputTarget& target, unsigned mode = 0600);
    // Appends count bytes: 1 when all were written, else 0 (and every later call fails too).
    int Write(const void* data, std::int64_t count);
    // Flushes what was written to the disk now (Commit then does not flush it again): 1/0.
    int Flush();
    // Flushes the temporary file, renames it over the target and flushes the folder (only the rename when
    // Unsynced): 1/0. On 0 the temporary file is gone and the target untouched.
    int Commit(CommitSync sync = CommitSync::Synced);
    // Removes the temporary file; the target stays as it was.
    void Abandon();

    bool IsOpen() const { return fd_ >= 0; }
    // True while a device or a pipe is written into directly (OpenTarget).
    bool IsStream() const { return stream_; }
    const std::u16string& Target() const { return target_; }
    // The temporary file's path while open (for tests and reports); empty while the file has no name.
    const std::string& TemporaryPath() const { return temporary_; }
    // What failed and the system's message; empty when nothing failed.
    const std::u16string& ErrorMessage() const { return error_; }
    // The system error of the failure (ENOSPC for a full disk); 0 when none was reported.
    int ErrorCode() const { return errorCode_; }

  private:
    int Fail(const char* operation, int error);
    std::string TemporaryName() const;
    int NameAnonymousFile();
    int LinkAnonymousFile(const std::string& path) const;
    int CloseStream();
    int CreateNamed(unsigned mode);
    void RemoveTemporary();

    int fd_ = -1;
    bool failed_ = false;
    bool flushed_ = false; // nothing written since the last Flush
    bool stream_ = false;  // fd_ is a device or a pipe, written directly
    std::u16string target_;
    std::string nativeTarget_;
    std::string temporary_;
    std::u16string error_;
    int errorCode_ = 0;
};

// Writes data to path whole or not at all (SafeFileWriter): 1/0, with the reason in error when given.
int WriteFileSafely(std::u16string_view path, std::string_view data, unsigned mode = 0600,
                    std::u16string* error = nullptr);
