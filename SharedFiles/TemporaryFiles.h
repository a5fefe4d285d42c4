// Temporary files that must not outlive the process (the inflated copies of deflated files). A copy is
// created under a name with a random part and loses that name at once: it lives only as long as it is held
// open, however the process ends (a closed pipe, SIGKILL, an abort). Where the file system cannot remove
// the name of an open file, the file is registered instead and removed by its owner, at exit, or when the
// process is interrupted (SIGINT, SIGTERM, SIGHUP).
#pragma once

#include "FileStream.h"

#include <cstdint>
#include <string>
#include <string_view>

// The room that temporary copies made at the same time (a batch's threads inflating deflated files) may
// take in a folder together: they never bring its free space below half of what it had when the object
// was made, however many are written at once. Shared between threads; reads only.
class TemporarySpace {
  public:
    explicit TemporarySpace(std::u16string_view folder);
    // Whether bytes more may be written: the folder's free space after them stays at or above the floor.
    // True when the system cannot tell the free space.
    bool Allows(std::uint64_t bytes) const;
    // The free space that is kept; 0 when it could not be measured.
    std::uint64_t Floor() const { return floor_; }

  private:
    std::string folder_;
    std::uint64_t floor_ = 0;
    bool measured_ = false;
};

// Creates a new file in folder named prefix, 12 random letters and digits, and extension, exclusively (no
// file or link of that name is taken over), readable and writable by the owner only, and open in stream;
// then removes its name at once. Signals are held back meanwhile. The path the file was created under (for
// reports), or empty with the reason in stream.ErrorMessage().
std::u16string CreateTemporaryFile(std::u16string_view folder, std::u16string_view prefix,
                                   std::u16string_view extension, FileStream& stream);
// Registers the file open as fd under the name path (a UTF-8 path), so that the handlers of exit and of
// interrupting signals remove it while it still is that file: for the named temporary files of other
// writers (SafeFileWriter where the file system cannot create a file without a name). 1/0 (memory short).
int RegisterTemporaryName(const std::string& path, int fd);
// Forgets the files registered under path (a UTF-8 path) without touching them: their owner renamed or
// removed them.
void ForgetTemporaryName(const std::string& path);
// Removes the file registered under path when it still is that file, and forgets it: 1 when no registered
// file of that name is left, 0 when it could not be removed. A name that is not registered is left alone.
int DeleteTemporaryFile(std::u16string_view path);
// A path under which the file open in stream can be opened again while it stays open, also when it has no
// name in any folder; empty when the stream is closed.
std::u16string DescriptorPath(const FileStream& stream);
// Installs the handlers for SIGINT, SIGTERM and SIGHUP (a signal the process ignores stays ignored) and
// an exit handler. Each handler removes the registered files, then lets the signal end the process as it
// would have. Called once by a program's main; further calls do nothing.
void InstallTemporaryFileCleanup();
// Removes every registered file that still is the file registered under its name (async-signal-safe).
void RemoveTemporaryFiles();
// The number of registered files that still exist.
int CountTemporaryFiles();
