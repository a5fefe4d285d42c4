#include "OutputTarget.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "DICOM.h"
#include "FileServices.h"
#include "TextFunctions.h"

namespace {

// The system's own limit of links followed in one path.
constexpr int kMostLinks = 40;

OutputTarget Refused(std::u16string problem) {
    return {OutputKind::Refused, {}, std::move(problem)};
}

OutputTarget Failed(int error) {
    return Refused(u"it cannot be examined: " + SystemErrorText(error));
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The name a chain of links ends at when nothing is there (a link to a file yet to be made): the file is
// made where the last link points. False with error set when the chain cannot be followed.
bool FollowDanglingLinks(std::string& path, int& error) {
    for (int hops = 0; hops <= kMostLinks; ++hops) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            error = errno;
            return error == ENOENT;
        }
        if (!S_ISLNK(status.st_mode)) {
            error = EEXIST; // something appeared at the name meanwhile
            return false;
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0) {
            error = length < 0 ? errno : ENOENT;
            return false;
        }
        std::string next(target, static_cast<std::size_t>(length));
        path = next.front() == '/' ? next : FolderOf(path) + "/" + next;
    }
    error = ELOOP;
    return false;
}

bool IsInput(const struct stat& status, const std::vector<FileIdentity>& inputs) {
    return std::any_of(inputs.begin(), inputs.end(), [&](const FileIdentity& input) {
        return input.device == status.st_dev && input.inode == status.st_ino;
    });
}

// An existing regular file: refused when it is an input or a DICOM file, else the file itself (the links
// on the way resolved, so that the file and not a link is replaced).
OutputTarget RegularTarget(const std::string& native, const struct stat& status,
                           const std::vector<FileIdentity>& inputs) {
    if (IsInput(status, inputs)) return Refused(u"it is an input file, which is never replaced");
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(native.c_str(), nullptr),
                                                               &std::free);
    if (!resolved) return Failed(errno);
    const std::u16string path = TextFromUtf8(resolved.get());
    if (IsDICOM(path) != 0 || IsRawDICOM(path) != 0)
        return Refused(u"it is a DICOM file, which is never replaced");
    return {OutputKind::File, path, {}};
}

} // namespace

bool GetFileIdentity(std::u16string_view path, FileIdentity& identity) {
    const FileStatus status = GetFileStatus(path);
    if (status.error != 0) return false;
    identity = {status.device, status.inode};
    return true;
}

OutputTarget ResolveOutputTarget(std::u16string_view name, const std::vector<FileIdentity>& inputs) {
    if (name == u"-") return {OutputKind::Stream, std::u16string(name), {}};
    std::string native = TextToUtf8(name);
    if (native.empty() || native.find('\0') != std::string::npos) return Refused(u"invalid file name");
    struct stat status {};
    if (::stat(native.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return Refused(u"it is a folder");
        if (S_ISREG(status.st_mode)) return RegularTarget(native, status, inputs);
        if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)) {
            if (IsInput(status, inputs)) return Refused(u"it is an input file, which is never replaced");
            return {OutputKind::Stream, std::u16string(name), {}};
        }
        return Refused(u"it is neither a regular file nor a device or a pipe");
    }
    if (errno != ENOENT) return Failed(errno);
    if (native.back() == '/') return Refused(u"it names a folder");
    int error = 0;
    if (!FollowDanglingLinks(native, error)) return Failed(error);
    return {OutputKind::File, TextFromUtf8(native), {}};
}
