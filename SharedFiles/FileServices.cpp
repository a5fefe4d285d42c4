/*
 * POSIX forms of path, folder and file helpers that take UTF-16 paths and hand them to the system
 * as UTF-8 through NativePath. Failures are reported to servicesLog, which SetFileServicesLog sets
 * and every report here shares. The long-path functions only rewrite text; GetFullPath resolves
 * "." and ".." without touching the disk. A folder search opens a listing in FindFirst, steps with
 * FindNext and ends with FindClose, which the SearchRecord destructor and move assignment also
 * call, so the record owns the open listing.
 */
#include "FileServices.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "FileStream.h"
#include "LogFormat.h"
#include "TextFunctions.h"

namespace {

// Null until SetFileServicesLog is called; every report in this file goes through it.
LogFile* servicesLog = nullptr;

template <typename... Args> void Report(CheckedLogFormat<Args...> format, const Args&... args) {
    ::Report(servicesLog, format, args...);
}

void ReportText(const std::u16string& text) {
    ::ReportText(servicesLog, text);
}

// The message of an error code, cut at its first control character, written as "<indent><prefix>: message".
std::u16string LogErrorCode(std::u16string_view prefix, int indent, LogFile* log, int errorCode) {
    // An error code of 0 gives an empty text and no report.
    if (errorCode == 0) return std::u16string();
    std::u16string message = SystemErrorText(errorCode);
    // Cut at the first control character, so a message ending in a newline loses it and everything
    // after it.
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] < u' ') {
            message.resize(i);
            break;
        }
    }
    if (log != nullptr) {
        // The indent is clamped to 0 through 511 blanks.
        const std::u16string blanks(static_cast<std::size_t>(std::clamp(indent, 0, 511)), u' ');
        const std::u16string label = prefix.empty() ? std::u16string(u"Error") : std::u16string(prefix);
        ::Report(log, "%w%w: %w", blanks.c_str(), label.c_str(), message.c_str());
    }
    return message;
}

// The path as the system takes it; false for a path the system cannot name (empty, or with a zero).
bool NativePath(std::u16string_view path, std::string& native) {
    // A zero inside the path would cut the C string the system gets, so such paths are refused.
    if (path.empty() || path.find(u'\0') != std::u16string_view::npos) return false;
    native = TextToUtf8(path);
    return true;
}

bool StartsWith(std::u16string_view text, std::u16string_view start) {
    return text.size() >= start.size() && text.substr(0, start.size()) == start;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view start) {
    if (text.size() < start.size()) return false;
    for (std::size_t i = 0; i < start.size(); ++i) {
        char16_t a = text[i], b = start[i];
        if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - u'a' + u'A');
        if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - u'a' + u'A');
        if (a != b) return false;
    }
    return true;
}

// Replaces every occurrence of from (found without regard to ASCII case) by to.
std::u16string ReplaceNoCase(std::u16string_view text, std::u16string_view from, std::u16string_view to) {
    std::u16string result;
    std::size_t i = 0;
    while (i < text.size()) {
        // For example, ReplaceNoCase("A/./B", "/./", "/") gives "A/B"; a match skips the whole of
        // from before searching again.
        if (StartsWithNoCase(text.substr(i), from)) {
            result += to;
            i += from.size();
        } else {
            result += text[i++];
        }
    }
    return result;
}

// The position of the last "/", or npos.
std::size_t LastSeparator(std::u16string_view path) {
    return path.rfind(u'/');
}

// The text of the file name part: after the last "/".
std::u16string_view NamePart(std::u16string_view path) {
    const std::size_t slash = LastSeparator(path);
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// The position of the extension's dot within the name part, or npos.
std::size_t ExtensionDot(std::u16string_view name) {
    return name.rfind(u'.');
}

} // namespace

std::u16string JoinPath(std::u16string_view folder, std::u16string_view name) {
    std::u16string path(folder);
    // A slash is added only between a non-empty folder and the name: ("a", "b") gives "a/b",
    // ("a/", "b") gives "a/b", ("", "b") gives "b".
    if (!path.empty() && path.back() != u'/') path += u'/';
    path += name;
    return path;
}

void SetFileServicesLog(LogFile* log) {
    servicesLog = log;
}

// ---- Long-path texts ----

std::u16string GetWin32LongPath(std::u16string_view path) {
    std::u16string text(TrimmedText(path));
    if (text.empty()) return text;
    // Text that already has the long-path prefix comes back unchanged.
    if (StartsWith(text, u"\\\\?\\")) return text;
    if (StartsWith(text, u"..\\") || StartsWith(text, u".\\") || StartsWith(text, u"../") ||
        StartsWith(text, u"./")) {
        text = GetFullPath(text);
        if (text.empty()) {
            Report("GetWin32LongPath, full path empty");
            return text;
        }
    }
    std::u16string result;
    // A network path "\\server\share" becomes "\\?\UNC\server\share".
    if (StartsWith(text, u"\\\\")) {
        result = u"\\\\?\\UNC\\" + text.substr(2);
    } else {
        // Text with no drive colon and no leading "/" is taken as relative to the current folder,
        // and "\.\" and "/./" pieces are collapsed.
        if (text.find(u':') == std::u16string::npos && text[0] != u'/') {
            const std::u16string current = GetCurrentDirectory();
            if (current.empty()) {
                Report("GetWin32LongPath, full path empty");
                return current;
            }
            text = ReplaceNoCase(JoinPath(current, text), u"\\.\\", u"\\");
            text = ReplaceNoCase(text, u"/./", u"/");
        }
        result = u"\\\\?\\" + text;
    }
    while (!result.empty() && result.back() == u'.') result.pop_back();
    return result;
}

// On this platform paths need no rewriting, so the text is returned as it is.
std::u16string LongPathIfNeeded(std::u16string_view path) {
    return std::u16string(path);
}

std::u16string StripLongPathPrefix(std::u16string_view path) {
    // The UNC prefix is replaced first; otherwise removing "\\?\" would leave "UNC\server" behind.
    return ReplaceNoCase(ReplaceNoCase(path, u"\\\\?\\UNC\\", u"\\\\"), u"\\\\?\\", u"");
}

std::u16string GetFullPath(std::u16string_view path) {
    const auto fail = [&](int errorCode) {
        Report("GetFullPath, full path returns 0");
        const std::u16string text(path);
        Report(" Path: '%w'", text.c_str());
        LogErrorCode(u"", 1, servicesLog, errorCode);
        return std::u16string();
    };
    std::string native;
    // An empty path or one holding a zero fails with EINVAL.
    if (!NativePath(path, native)) return fail(EINVAL);

    std::u16string absolute;
    if (path[0] == u'/') {
        absolute.assign(path);
    } else {
        const std::u16string current = GetCurrentDirectory();
        if (current.empty()) return fail(errno != 0 ? errno : ENOENT);
        absolute = JoinPath(current, path);
    }

    // Resolve "." and ".." as text; ".." at the root stays at the root.
    std::vector<std::u16string_view> parts;
    const std::u16string_view view(absolute);
    std::size_t start = 0;
    // Uses <= so the piece after the last slash is also handled: "/a/./b/../c" keeps a and c and
    // gives "/a/c".
    while (start <= view.size()) {
        std::size_t end = view.find(u'/', start);
        if (end == std::u16string_view::npos) end = view.size();
        const std::u16string_view part = view.substr(start, end - start);
        if (part == u"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::u16string result;
    for (const auto& part : parts) {
        result += u'/';
        result += part;
    }
    // When every piece was removed, for example "/..", the result is the root.
    if (result.empty()) return u"/";
    // A trailing slash on the input is kept on the result.
    if (path.back() == u'/') result += u'/';
    return result;
}

namespace {

// Uses lstat, so a link whose target is gone still counts as existing; the path comes back
// unchanged, or empty after a report.
std::u16string ExistingPath(std::u16string_view path, const char* missing) {
    std::string native;
    struct stat status {};
    if (NativePath(path, native) && ::lstat(native.c_str(), &status) == 0) return std::u16string(path);
    // errno is read straight after the failed lstat; an empty path reports ENOENT.
    const int errorCode = path.empty() ? ENOENT : (errno != 0 ? errno : ENOENT);
    Report("%s", missing);
    const std::u16string text(path);
    Report(" Path: '%w'", text.c_str());
    LogErrorCode(u"", 1, servicesLog, errorCode);
    return std::u16string();
}

} // namespace

std::u16string GetLongPath(std::u16string_view path) {
    return ExistingPath(path, "GetLongPath, path does not exist");
}

std::u16string GetShortPath(std::u16string_view path) {
    return ExistingPath(path, "GetShortPath, path does not exist");
}

// ---- Current folder ----

std::u16string GetCurrentDirectory() {
    // Starts at 4,096 bytes and doubles on ERANGE; 1 MiB is the last size tried before giving up.
    std::vector<char> buffer(4096);
    while (buffer.size() <= (1u << 20)) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return TextFromUtf8(buffer.data());
        if (errno != ERANGE) break;
        buffer.resize(buffer.size() * 2);
    }
    Report("GetCurrentDirectory, long path empty");
    return std::u16string();
}

// Resolves the path to a full one first; on failure reports the system message, the path and the
// current folder, and returns 0.
int SetCurrentDirectory(std::u16string_view path) {
    if (path.empty()) return 0;
    const std::u16string full = GetFullPath(path);
    std::string native;
    if (full.empty() || !NativePath(full, native)) return 0;
    if (::chdir(native.c_str()) == 0) return 1;
    const int errorCode = errno;
    const std::u16string message = SystemErrorText(errorCode);
    const std::u16string text(path);
    const std::u16string current = GetCurrentDirectory();
    Report("SetCurrentDirectory error, %w", message.c_str());
    Report(" Path: '%w'", text.c_str());
    Report(" Current folder: '%w'", current.c_str());
    return 0;
}

// ---- Files and folders ----

namespace {

// followLink chooses stat, which follows a link, or lstat, which looks at the link itself.
bool StatPath(std::u16string_view path, int followLink, struct stat& status) {
    std::string native;
    if (!NativePath(path, native)) return false;
    return (followLink ? ::stat(native.c_str(), &status) : ::lstat(native.c_str(), &status)) == 0;
}

} // namespace

// Anything that is not a folder counts as a file here, including devices and, with followLink 0,
// links.
int FileExists(std::u16string_view path, int followLink) {
    struct stat status {};
    return StatPath(path, followLink, status) && !S_ISDIR(status.st_mode) ? 1 : 0;
}

int DirectoryExists(std::u16string_view path, int followLink) {
    struct stat status {};
    return StatPath(path, followLink, status) && S_ISDIR(status.st_mode) ? 1 : 0;
}

// An empty path gives ENOENT with kind left at its default; a failed stat is Missing only for
// ENOENT, Unknown for any other error.
FileStatus GetFileStatus(std::u16string_view path, int followLink) {
    FileStatus result;
    struct stat status {};
    if (path.empty()) {
        result.error = ENOENT;
        return result;
    }
    if (!StatPath(path, followLink, status)) {
        // A name with a NUL in it names nothing the system can look at.
        result.error = path.find(u'\0') != std::u16string_view::npos ? EINVAL : errno;
        result.kind = result.error == ENOENT ? FileKind::Missing : FileKind::Unknown;
        return result;
    }
    result.device = status.st_dev;
    result.inode = status.st_ino;
    if (S_ISDIR(status.st_mode))
        result.kind = FileKind::Folder;
    else if (S_ISREG(status.st_mode))
        result.kind = FileKind::Regular;
    else if (S_ISLNK(status.st_mode))
        result.kind = FileKind::SymLink;
    else
        result.kind = FileKind::Other;
    return result;
}

// Gives 0 when the folder can be read and searched, otherwise the errno of access.
int FolderAccessError(std::u16string_view path) {
    std::string native;
    if (!NativePath(path, native)) return path.empty() ? ENOENT : EINVAL;
    return ::access(native.c_str(), R_OK | X_OK) == 0 ? 0 : errno;
}

int CreateDirectory(std::u16string_view path) {
    std::string native;
    if (path.empty()) return 0;
    int errorCode = EINVAL;
    if (NativePath(path, native)) {
        // Every level from the top; levels that exist already are passed over.
        std::size_t position = 0;
        errorCode = 0;
        while (position != std::string::npos) {
            // Starting the search at position + 1 skips a leading slash: "/a/b/c" tries "/a",
            // "/a/b" and "/a/b/c"; "a/b" tries "a" and "a/b".
            position = native.find('/', position + 1);
            const std::string level = native.substr(0, position);
            if (level.empty() || level == "/") continue;
            // A failing level is remembered but the loop goes on; the final stat decides the
            // result.
            if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) errorCode = errno;
        }
        struct stat status {};
        if (::stat(native.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return 1;
        // Nothing failed yet the path is no folder (a file stands in the way), so the error is
        // EEXIST.
        if (errorCode == 0) errorCode = EEXIST;
    }
    const std::u16string message = SystemErrorText(errorCode);
    const std::u16string text(path);
    Report("CreateDirectory error, %w", message.c_str());
    Report(" Path: '%w'", text.c_str());
    return 0;
}

// Closing the descriptor also releases the flock taken on it.
FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

// Gives up any lock already held, then tries once without blocking; busy_ is true only when
// another holder has the lock, and EINTR is retried.
int FolderLock::Take(std::u16string_view folder) {
    busy_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::string native;
    if (!NativePath(folder, native)) return 0;
    int fd;
    // O_CLOEXEC keeps child processes from inheriting the locked descriptor.
    do fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    int locked;
    do locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        busy_ = errno == EWOULDBLOCK;
        ::close(fd);
        return 0;
    }
    fd_ = fd;
    return 1;
}

// Returns a raw descriptor the caller then owns and must close, or -1 for an unknown access value
// or a failed open.
int CreateFile(std::u16string_view path, int access) {
    if (access != FileAccessRead && access != FileAccessWrite) {
        Report("CreateFile, desired access unknown: %d", access);
        return -1;
    }
    FileStream stream;
    const int opened = access == FileAccessRead ? stream.OpenRead(LongPathIfNeeded(path))
                                                : stream.Create(LongPathIfNeeded(path));
    return opened ? stream.ReleaseDescriptor() : -1;
}

int FileCreate(std::u16string_view path) {
    return CreateFile(path, FileAccessWrite);
}

int DeleteFile(std::u16string_view path) {
    if (path.empty()) return 0;
    std::string native;
    // unlink removes a link itself, not its target, and does not remove folders.
    const int errorCode = !NativePath(path, native) ? EINVAL : (::unlink(native.c_str()) == 0 ? 0 : errno);
    if (errorCode == 0) return 1;
    const std::u16string text(path);
    Report("File delete error, '%w'", text.c_str());
    ReportText(SystemErrorText(errorCode));
    return 0;
}

// Gives -1 when the file cannot be opened for reading.
std::int64_t FileSize(std::u16string_view path) {
    FileStream stream;
    if (!stream.OpenRead(LongPathIfNeeded(path))) {
        const std::u16string text(path);
        Report("FileSize error, %w", stream.ErrorMessage().c_str());
        Report(" File: '%w'", text.c_str());
        return -1;
    }
    return stream.Size();
}

// ---- Folder listing ----

SearchRecord::SearchRecord(SearchRecord&& other) noexcept
    : Name(std::move(other.Name)), Attr(other.Attr), Size(other.Size), Time(other.Time),
      FindHandle(std::exchange(other.FindHandle, nullptr)), Folder(std::move(other.Folder)),
      Pattern(std::move(other.Pattern)), Mask(other.Mask) {}

// Closes this record's listing before taking over the other's; the exchange leaves the other with
// a null handle, so a listing is closed only once.
SearchRecord& SearchRecord::operator=(SearchRecord&& other) noexcept {
    if (this != &other) {
        FindClose(*this);
        Name = std::move(other.Name);
        Attr = other.Attr;
        Size = other.Size;
        Time = other.Time;
        FindHandle = std::exchange(other.FindHandle, nullptr);
        Folder = std::move(other.Folder);
        Pattern = std::move(other.Pattern);
        Mask = other.Mask;
    }
    return *this;
}

SearchRecord::~SearchRecord() {
    FindClose(*this);
}

int FindFirst(std::u16string_view path, int attributes, SearchRecord& record) {
    FindClose(record);
    std::string native;
    // A path the system cannot name, an empty wildcard or an unreadable folder gives an error
    // code, with nothing left open.
    if (!NativePath(path, native)) return ENOENT;
    const std::size_t slash = native.rfind('/');
    std::string folder = slash == std::string::npos ? "." : native.substr(0, slash);
    // A path such as "/x" splits into an empty folder, which means the root; a path without a
    // slash searches ".".
    if (folder.empty()) folder = "/";
    const std::string wildcard = slash == std::string::npos ? native : native.substr(slash + 1);
    if (wildcard.empty()) return ENOENT;

    // The wildcard knows only "*" and "?": "[" is a plain character, and so is "\" (FNM_NOESCAPE).
    std::string pattern;
    // "*.*" becomes "*", so names without a dot match too.
    if (wildcard == "*.*") {
        pattern = "*";
    } else {
        // "[" is turned into the bracket expression "[[]", which matches only a literal "[".
        for (const char c : wildcard) pattern += c == '[' ? std::string("[[]") : std::string(1, c);
    }

    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return errno != 0 ? errno : ENOENT;
    record.FindHandle = listing;
    record.Folder = folder;
    record.Pattern = pattern;
    record.Mask = attributes;
    // Returns 0 when a first entry is found; the listing stays in the record either way until
    // FindClose.
    return FindNext(record);
}

int FindNext(SearchRecord& record) {
    DIR* listing = static_cast<DIR*>(record.FindHandle);
    if (listing == nullptr) return ENOENT;
    // Entries of these kinds are given only when the mask asks for them.
    constexpr int special = FileAttrHidden | FileAttrSysFile | FileAttrDirectory;
    for (;;) {
        // errno is cleared so that a null readdir result can tell the end of the listing, given as
        // ENOENT, from an error.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) return errno != 0 ? errno : ENOENT;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // FNM_CASEFOLD makes the match ignore case.
        if (::fnmatch(record.Pattern.c_str(), name.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) != 0) continue;

        // Relative to the open listing, so that an entry whose full path is too long is still described.
        const int folder = ::dirfd(listing);
        struct stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since the listing was read
        int attr = 0;
        if (S_ISLNK(status.st_mode)) {
            attr |= FileAttrSymLink;
            struct stat target {};
            // The link's target decides folder or file; a dangling link keeps the lstat data.
            if (::fstatat(folder, name.c_str(), &target, 0) == 0)
                status = target; // a dangling link stays a link
        }
        if (S_ISDIR(status.st_mode))
            attr |= FileAttrDirectory;
        else if (S_ISREG(status.st_mode))
            attr |= FileAttrArchive;
        else
            attr |= FileAttrSysFile;
        // Read-only means the owner's write bit is clear.
        if ((status.st_mode & S_IWUSR) == 0) attr |= FileAttrReadOnly;
        if (name[0] == '.') attr |= FileAttrHidden;
        // An entry with a Hidden, SysFile or Directory flag the mask lacks is skipped: with a mask
        // of FileAttrDirectory, folders pass but ".profile" does not; a plain file carries only
        // Archive and ReadOnly, which never filter.
        if ((attr & ~record.Mask & special) != 0) continue;

        record.Name = TextFromUtf8(name);
        record.Attr = attr;
        // Only regular files report a size; folders and others give 0.
        record.Size = S_ISREG(status.st_mode) ? static_cast<std::int64_t>(status.st_size) : 0;
        record.Time = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(status.st_mtim.tv_sec) +
                std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
        return 0;
    }
}

// Safe to call more than once, since the handle is cleared after closing.
void FindClose(SearchRecord& record) {
    if (record.FindHandle != nullptr) ::closedir(static_cast<DIR*>(record.FindHandle));
    record.FindHandle = nullptr;
}

// ---- Path pieces ----

std::u16string GetDirectoryName(std::u16string_view path) {
    const std::u16string text(path);
    if (path.empty() || path.find(u'\0') != std::u16string_view::npos) {
        Report("GetDirectoryName error, %w", u"the path is empty or contains a zero character");
        Report(" Long filename: '%w'", text.c_str());
        Report(" Filename: '%w'", text.c_str());
        return std::u16string();
    }
    // The full path is used, so "a.txt" gives the current folder; "/a/b.txt" gives "/a", "/b"
    // gives "/" and "/" gives an empty text.
    const std::u16string full = GetFullPath(path);
    const std::size_t slash = LastSeparator(full);
    // The root has no folder; a file in the root has the root as its folder.
    if (slash == std::u16string::npos || full == u"/") return std::u16string();
    return slash == 0 ? std::u16string(u"/") : full.substr(0, slash);
}

namespace {

// Checks only for a zero character, reporting the error line and then the path on the second line.
bool ValidPiece(std::u16string_view path, CheckedLogFormat<const char16_t*> error,
                CheckedLogFormat<const char16_t*> secondLine = " Filename: '%w'") {
    if (path.find(u'\0') == std::u16string_view::npos) return true;
    const std::u16string text(path);
    const char16_t* reason = u"the path contains a zero character";
    Report(error, reason);
    Report(secondLine, text.c_str());
    return false;
}

} // namespace

std::u16string GetFileName(std::u16string_view path) {
    if (!ValidPiece(path, "GetFileName error, %w")) return std::u16string();
    // "/a/b.txt" gives "b.txt"; a path ending in "/" gives an empty name.
    return std::u16string(NamePart(path));
}

std::u16string GetExtension(std::u16string_view path) {
    if (!ValidPiece(path, "GetExtension error, %w")) return std::u16string();
    const std::u16string_view name = NamePart(path);
    const std::size_t dot = ExtensionDot(name);
    // The extension keeps its dot: "b.tar.gz" gives ".gz", "b." gives nothing, and ".bashrc" gives
    // ".bashrc".
    if (dot == std::u16string_view::npos || dot + 1 == name.size()) return std::u16string();
    return std::u16string(name.substr(dot));
}

std::u16string GetFileNameWithoutExtension(std::u16string_view path) {
    if (!ValidPiece(path, "GetFileNameWithoutExtension error, %w")) return std::u16string();
    const std::u16string_view name = NamePart(path);
    // A name without a dot comes back whole, since substr with npos takes all of it.
    return std::u16string(name.substr(0, ExtensionDot(name)));
}

std::u16string ChangeExtension(std::u16string_view path, std::u16string_view extension) {
    if (path.find(u'\0') != std::u16string_view::npos || extension.find(u'\0') != std::u16string_view::npos) {
        const std::u16string text(path), ext(extension);
        Report("ChangeExtension error, %w", u"the path contains a zero character");
        Report(" Path: '%w'", text.c_str());
        Report(" Extension: '%w'", ext.c_str());
        return std::u16string();
    }
    if (path.empty()) return std::u16string();
    const std::size_t nameStart = path.size() - NamePart(path).size();
    const std::size_t dot = ExtensionDot(NamePart(path));
    // The dot is looked for only in the name part: "/a/b.txt" with "dcm" gives "/a/b.dcm",
    // "/a.d/b" gives "/a.d/b.dcm", and an empty extension just removes the old one.
    std::u16string result(path.substr(0, dot == std::u16string_view::npos ? path.size() : nameStart + dot));
    if (!extension.empty()) {
        if (extension[0] != u'.') result += u'.';
        result += extension;
    }
    return result;
}

// ---- Temporary and user folders ----

std::u16string GetTempFolder() {
    const char* folder = std::getenv("TMPDIR");
    std::u16string result = folder != nullptr && folder[0] != '\0' ? TextFromUtf8(folder) : u"/tmp";
    // The result always ends in a slash.
    if (result.back() != u'/') result += u'/';
    return result;
}

std::u16string GetDocumentsFolder() {
    const char* documents = std::getenv("XDG_DOCUMENTS_DIR");
    // XDG_DOCUMENTS_DIR is taken as it is; otherwise Documents under HOME, or under the home
    // folder of the password entry, or empty when neither is found.
    if (documents != nullptr && documents[0] != '\0') return TextFromUtf8(documents);
    std::string home;
    if (const char* variable = std::getenv("HOME"); variable != nullptr && variable[0] != '\0') {
        home = variable;
    } else {
        // Room for the strings getpwuid_r stores in the entry.
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr)
            home = found->pw_dir;
    }
    if (home.empty()) return std::u16string();
    return JoinPath(TextFromUtf8(home), u"Documents");
}

std::u16string CreateUniqueFile(std::u16string_view folder, std::u16string_view prefix,
                                std::u16string_view extension, FileStream& stream) {
    stream.Close();
    if (folder.empty()) return std::u16string();
    std::u16string suffix;
    if (!extension.empty()) {
        if (extension[0] != u'.') suffix = u".";
        suffix += extension;
    }
    // The name is prefix, then year, month and day digits, "_", hour, minute, second and
    // hundredths, "_", the six-digit attempt number, then the suffix. Only a name that is already
    // taken leads to another try, after 10 ms; any other failure stops at once.
    for (int attempt = 1; attempt <= 99; ++attempt) {
        const LocalDateTime now = CurrentLocalDateTime();
        const std::string stamp =
            FormatNarrow("%.4d%.2d%.2d_%.2d%.2d%.2d%.2d_%.6d", now.year, now.month, now.day, now.hour,
                         now.minute, now.second, now.millisecond / 10, attempt);
        const std::u16string path = JoinPath(folder, std::u16string(prefix) + WidenText(stamp) + suffix);
        // On success the file is new and the stream is left open on it for the caller.
        if (stream.CreateExclusive(path)) return path;
        struct stat status {};
        std::string native;
        const bool taken = NativePath(path, native) && ::lstat(native.c_str(), &status) == 0;
        if (!taken) {
            Report("CreateUniqueFileName, cannot create file '%w'", path.c_str());
            ReportText(stream.ErrorMessage());
            return std::u16string();
        }
        if (attempt < 99) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::u16string();
}

std::u16string CreateUniqueFileName(std::u16string_view folder, std::u16string_view prefix,
                                    std::u16string_view extension) {
    FileStream stream;
    std::u16string path = CreateUniqueFile(folder, prefix, extension, stream);
    // The file stays on disk, empty; only its name is returned.
    stream.Close();
    return path;
}

// ---- System error texts and time ----

std::u16string LogLastError(std::u16string_view prefix, int indent, LogFile* log) {
    // Reads errno, so it must come before any other call that can change it.
    return LogErrorCode(prefix, indent, log, errno);
}

std::u16string LogLastError(std::u16string_view prefix, LogFile* log) {
    return LogLastError(prefix, 0, log);
}

// Milliseconds of the steady clock: it only moves forward and suits timing, not the wall time of
// day.
std::uint64_t GetTickCount() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}
