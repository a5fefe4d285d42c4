// File, folder and path services: every place where the library touches the file system. Paths are 16-bit
// texts, handed to the system as UTF-8; "/" is the separator. Failures are reported to one module-wide log
// (when set) and give the empty text, 0, -1 or no handle; nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "SystemError.h"

class FileStream;
class LogFile;

// The log that the services report to; nullptr (the start value) keeps them silent.
void SetFileServicesLog(LogFile* log);

// ---- Long-path texts ----
// POSIX has no long-path form: these keep their text behaviour ("C:\data\x.dcm" gives "\\?\C:\data\x.dcm"),
// and LongPathIfNeeded hands every path back unchanged.

// Path lengths above which the long-path form would be needed, for files and for folders.
constexpr std::size_t MaxFilePathLength = 259;
constexpr std::size_t MaxFolderPathLength = 246;

// The long-path form of path: "\\?\" before an absolute path, "\\?\UNC\" for a network path "\\server\...".
// Empty for an empty path or when a relative path cannot be made absolute.
std::u16string GetWin32LongPath(std::u16string_view path);
// path unchanged: the system takes paths of any length as they are.
std::u16string LongPathIfNeeded(std::u16string_view path);
// path with every "\\?\UNC\" replaced by "\\" and then every "\\?\" removed (both without regard to case).
std::u16string StripLongPathPrefix(std::u16string_view path);

// The absolute form of path against the current folder, with "." and ".." parts resolved as text (no
// symbolic link is resolved); empty for an empty path or on failure.
std::u16string GetFullPath(std::u16string_view path);
// path when it exists (there are no short names here); empty, and reported, when it does not.
std::u16string GetLongPath(std::u16string_view path);
std::u16string GetShortPath(std::u16string_view path);

// ---- Current folder ----

std::u16string GetCurrentDirectory();
int SetCurrentDirectory(std::u16string_view path);

// ---- Files and folders ----

// 1 when path names a file (anything but a folder); followLink 0 tests a symbolic link itself.
int FileExists(std::u16string_view path, int followLink = 1);
// 1 when path names a folder.
int DirectoryExists(std::u16string_view path, int followLink = 1);
// What a path names.
enum class FileKind {
    Missing, // nothing (or, when links are followed, a link whose target is missing)
    Unknown, // cannot be told: no right to search a folder on the way, a link loop, too long a path
    Folder,
    Regular,
    SymLink, // only when links are not followed
    Other,   // a device, a pipe or a socket
};

// What the system tells of path: its kind, its identity (device and inode, equal for two paths of one file)
// and, when it could not be examined, the system error (ENOENT for Missing). followLink 0 tells of a symbolic
// link itself.
struct FileStatus {
    FileKind kind = FileKind::Missing;
    int error = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
FileStatus GetFileStatus(std::u16string_view path, int followLink = 1);
// 0 when the folder may be listed and entered (read and search rights), else the system error.
int FolderAccessError(std::u16string_view path);
// Creates the folder and all missing parent folders: 1 (also when it exists already), or 0.
int CreateDirectory(std::u16string_view path);

// An exclusive lock on a folder, held while the object lives (an advisory lock of the open folder, seen by
// every process and every other FolderLock of this one), so that two runs never write into one folder at
// once.
class FolderLock {
  public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // Takes the lock without waiting: 1; 0 when another holds it (Busy()) or the folder cannot be opened.
    int Take(std::u16string_view folder);
    bool Busy() const { return busy_; }

  private:
    int fd_ = -1;
    bool busy_ = false;
};

// Access values of CreateFile.
constexpr int FileAccessRead = 1;  // open an existing regular file for reading
constexpr int FileAccessWrite = 2; // create a new file or truncate an existing one, for writing

// A system file descriptor for path opened with access, or -1. The caller closes it with close().
int CreateFile(std::u16string_view path, int access);
// A system file descriptor of a new or truncated file, open for writing, or -1.
int FileCreate(std::u16string_view path);
// Deletes the file: 1/0 (0 also for a missing file).
int DeleteFile(std::u16string_view path);
// The file's size in bytes, or -1 when it cannot be opened.
std::int64_t FileSize(std::u16string_view path);

// ---- Folder listing ----

// Attribute bits of a search record and of the attribute mask of FindFirst.
constexpr int FileAttrReadOnly = 0x01;  // the owner may not write it
constexpr int FileAttrHidden = 0x02;    // the name begins with "."
constexpr int FileAttrSysFile = 0x04;   // neither a regular file nor a folder (device, pipe, socket)
constexpr int FileAttrDirectory = 0x10; // a folder
constexpr int FileAttrArchive = 0x20;   // a regular file
constexpr int FileAttrSymLink = 0x400;  // a symbolic link (the other bits describe its target)
constexpr int FileAttrAnyFile = 0x1FF;  // every entry

// One entry found by FindFirst/FindNext. Owns the open listing until FindClose (or its end of life).
struct SearchRecord {
    std::u16string Name; // the entry's name, without folder
    int Attr = 0;        // FileAttr... bits
    std::int64_t Size = 0;
    std::chrono::system_clock::time_point Time; // last write

    SearchRecord() = default;
    SearchRecord(const SearchRecord&) = delete;
    SearchRecord& operator=(const SearchRecord&) = delete;
    SearchRecord(SearchRecord&& other) noexcept;
    SearchRecord& operator=(SearchRecord&& other) noexcept;
    ~SearchRecord();

    // The open listing (internal).
    void* FindHandle = nullptr;
    std::string Folder;  // the listed folder, UTF-8
    std::string Pattern; // the wildcard of the last path part, UTF-8
    int Mask = 0;
};

// Lists the folder of the wildcard path (for example "/data/*.dcm"; "*" and "*.*" match every name, also
// names without a dot; names are matched without regard to case). Entries "." and ".." are never given;
// folders only when attributes has FileAttrDirectory, hidden entries only with FileAttrHidden, devices and
// pipes only with FileAttrSysFile. Fills record with the first match: 0 when found, else non-zero.
int FindFirst(std::u16string_view path, int attributes, SearchRecord& record);
// The next match: 0 when found, else non-zero.
int FindNext(SearchRecord& record);
// Ends the listing.
void FindClose(SearchRecord& record);

// ---- Path pieces ----

// The name inside the folder: folder, one "/" and name; an empty folder gives the name alone.
std::u16string JoinPath(std::u16string_view folder, std::u16string_view name);

// The folder part without a trailing "/" ("/a/b.dcm" gives "/a"; "/b.dcm" gives "/"), of the full path:
// a bare file name gives the current folder.
std::u16string GetDirectoryName(std::u16string_view path);
// The last part ("b.dcm").
std::u16string GetFileName(std::u16string_view path);
// The extension with its dot (".dcm"), or empty.
std::u16string GetExtension(std::u16string_view path);
// The last part without its extension ("b").
std::u16string GetFileNameWithoutExtension(std::u16string_view path);
// path with its extension replaced by extension (a dot is put in front when missing); an empty extension
// removes it.
std::u16string ChangeExtension(std::u16string_view path, std::u16string_view extension);

// ---- Temporary and user folders ----

// $TMPDIR, else "/tmp", with a trailing "/".
std::u16string GetTempFolder();
// $XDG_DOCUMENTS_DIR, else $HOME/Documents; empty when there is no home folder.
std::u16string GetDocumentsFolder();

// Creates a new file in folder, named prefix, a date-and-time stamp, an attempt number and extension
// (a dot is put in front when missing), exclusively and readable only by the owner, and keeps it open in
// stream. The file's full path, or empty when no such file could be created.
std::u16string CreateUniqueFile(std::u16string_view folder, std::u16string_view prefix,
                                std::u16string_view extension, FileStream& stream);
// As CreateUniqueFile, but closes the new (empty) file and leaves it in place, so that the name stays
// taken until the caller writes or deletes it. The full path, or empty.
std::u16string CreateUniqueFileName(std::u16string_view folder, std::u16string_view prefix,
                                    std::u16string_view extension);

// ---- Error reports and time ----

// The message text of the last error, cut at its first control character; also written to log (when
// present) as indent blanks, prefix (or "Error"), ": " and the message. Empty, and nothing written, when
// there is no last error.
std::u16string LogLastError(std::u16string_view prefix, int indent, LogFile* log);
std::u16string LogLastError(std::u16string_view prefix, LogFile* log);

// Milliseconds of a steady clock, for measuring durations.
std::uint64_t GetTickCount();
