// Writes a file whole or not at all: the bytes go to a new private file in the target's folder (unnamed
// until it is complete, where the file system allows), which is renamed over the target only when
// everything was written (and, unless told otherwise, flushed to disk
// first). Until then, and after any failure, the target keeps its earlier content; a symbolic link at the
// target's name is replaced, never followed. The object ends by removing a temporary file that was not
// committed. OpenTarget writes where a name the user gave leads instead (ResolveOutputTarget): the file a
// link names, or a device or a pipe, written into directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
    // Takes over other's file (a CommitGroup takes finished files so); other is left closed.
    SafeFileWriter(SafeFileWriter&& other) noexcept;
    SafeFileWriter& operator=(SafeFileWriter&&) = delete;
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
    friend class CommitGroup;
    // Names the file: links it at the target, or renames it over what is there, and closes it: 1/0 (on 0
    // the temporary file is gone and the target untouched).
    int TakeName();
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

// Commits finished files together, so that a batch waits for the disk once per group instead of twice per
// file: the files' bytes are flushed in one pass (one flush of the file system where several files share
// it), then what each file depends on is put on the disk (the UID store's new pairs), then each file takes
// its name, then the folders are flushed once. Each file is still whole under its name or absent, whatever
// ends the process; a file that has not taken its name when the process is killed is gone (it has none).
class CommitGroup {
  public:
    // When the group commits by itself: once it holds this many files (never more than half the files the
    // process may have open, since each is held open until it is named), or this many bytes, or its first
    // file was added this long ago (looked at when a file is added and by CommitIfDue).
    struct Limits {
        std::size_t files = 1024;
        std::int64_t bytes = std::int64_t{64} << 20;
        std::chrono::milliseconds wait{500};
    };
    // Told of each file when the group commits, in the order the files were added: its target, and why it
    // did not take its name (empty when it did).
    using Outcome = std::function<void(const std::u16string& target, const std::u16string& error)>;
    // Puts on the disk what a file holds from elsewhere (the UID store's pairs), before the file takes its
    // name: 1, else 0 with the reason in why (the file then takes no name).
    using BeforeNaming = std::function<int(std::u16string& why)>;

    explicit CommitGroup(Outcome outcome);
    CommitGroup(Outcome outcome, Limits limits);
    // Files not committed yet are abandoned: none of them takes its name.
    ~CommitGroup();
    CommitGroup(const CommitGroup&) = delete;
    CommitGroup& operator=(const CommitGroup&) = delete;

    // Takes a file that was written whole (opened by Open, not committed); the group commits when it is
    // due. beforeNaming, when given, runs at the commit before any file of the group takes its name. A file
    // that failed, or a stream, is told of (a stream committed) at once.
    void Add(SafeFileWriter&& file, BeforeNaming beforeNaming = {});
    // Commits when a limit is reached.
    void CommitIfDue();
    // Commits every file held (see the class): 1 when each took its name, else 0. Each is told of.
    int Commit();
    std::size_t Count() const { return files_.size(); }

  private:
    struct Entry {
        SafeFileWriter file;
        BeforeNaming beforeNaming;
        std::uint64_t device = 0;
        std::u16string error;
    };
    bool Due() const;
    void FlushFiles();
    void RunBeforeNaming();
    void NameFiles();
    void FlushFolders() const;
    void Fail(Entry& entry, const std::u16string& why);

    Outcome outcome_;
    Limits limits_;
    std::vector<Entry> files_;
    std::int64_t bytes_ = 0;
    std::chrono::steady_clock::time_point first_{};
};

// Writes data to path whole or not at all (SafeFileWriter): 1/0, with the reason in error when given.
int WriteFileSafely(std::u16string_view path, std::string_view data, unsigned mode = 0600,
                    std::u16string* error = nullptr);
