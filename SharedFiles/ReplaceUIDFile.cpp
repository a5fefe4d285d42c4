/*
 * Reads, checks and writes the tagged text form of the UID store, and keeps the shared store file.
 * StoreDecoder walks a byte buffer once, collects the first CREATED and MODIFIED values and every
 * whole UID pair into StoreContents, rejects pairs that clash with earlier pairs of the same
 * buffer, and reports the first byte where decoding stopped. StoreFile holds the open file and
 * end_, the offset up to which it has read or written. LockAndCatchUp returns 1 still holding the
 * exclusive lock, after decoding what other processes appended past end_; the caller then appends
 * whole elements at end_ and calls Unlock, and Sync flushes them. Open unlocks by itself, and
 * ReadStoreBytes reads a whole file without any lock.
 */
#include "ReplaceUIDFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "FileServices.h"
#include "FileStream.h"
#include "TextFunctions.h"

namespace {

// Decode skips it only at the very start of the buffer; anywhere else its bytes count as text
// outside an element.
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
// Elements inside elements of other names; deeper files are not stores.
constexpr std::size_t MaxDepth = 32;

// Only these four bytes are blanks; any other byte below 32 outside a comment makes decoding fail.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Tag names may hold only these characters, so a tag with a blank or an attribute, such as "<UID
// x>", fails in TagName.
bool IsNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// Folds ASCII letters only, so "uid" and "Uid" both give "UID"; bytes above 127 stay as they are.
std::string UpperCase(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Case-blind comparison, so "1.2.a" and "1.2.A" are the same UID.
bool SameUID(std::string_view a, std::string_view b) {
    return UpperCase(a) == UpperCase(b);
}

// Reads the store's form from a buffer; each step says where it stopped when the bytes do not fit.
class StoreDecoder {
  public:
    // Both the buffer and contents must outlive the decoder; pairs are appended to contents.pairs,
    // after any it already holds.
    StoreDecoder(std::string_view bytes, StoreContents& contents) : bytes_(bytes), contents_(contents) {}

    // Pairs decoded before a failure stay in contents; errorOffset and error are written only on
    // failure.
    int Decode(std::int64_t& errorOffset, std::string& error) {
        if (bytes_.substr(0, ByteOrderMark.size()) == ByteOrderMark) at_ = ByteOrderMark.size();
        while (SkipSpaceAndComments() && at_ < bytes_.size()) {
            if (!Element()) break;
        }
        if (error_.empty()) return 1;
        errorOffset = static_cast<std::int64_t>(errorAt_);
        error = error_;
        return 0;
    }

  private:
    // Only the first failure is kept, so a follow-on failure cannot hide where decoding first went
    // wrong; returning false lets callers write "return Fail(...)".
    bool Fail(std::size_t at, std::string why) {
        if (error_.empty()) {
            errorAt_ = at;
            error_ = std::move(why);
        }
        return false;
    }

    // Skips blanks, line ends and comment lines; false at a control byte that belongs to none of them.
    bool SkipSpaceAndComments() {
        while (at_ < bytes_.size()) {
            const char c = bytes_[at_];
            if (IsSpace(c)) {
                ++at_;
            } else if (c == ';') {
                // A comment runs from ";" to the next byte below 32 other than a tab, that is to
                // its line end, which the outer loop then skips as a blank.
                while (at_ < bytes_.size() &&
                       (static_cast<unsigned char>(bytes_[at_]) >= 32 || bytes_[at_] == '\t'))
                    ++at_;
            } else if (static_cast<unsigned char>(c) < 32) {
                return Fail(at_, "a control byte");
            } else {
                return true;
            }
        }
        return true;
    }

    // A tag's name from at_ (after "<" or "</" at tagAt) to its ">".
    bool TagName(std::string& name, std::size_t tagAt) {
        // Errors point at tagAt, the "<". Example: "<uidOriginal>" gives the name "UIDORIGINAL".
        const std::size_t start = at_;
        while (at_ < bytes_.size() && IsNameChar(bytes_[at_])) ++at_;
        if (at_ >= bytes_.size()) return Fail(tagAt, "a tag cut off by the end of the file");
        if (at_ == start || bytes_[at_] != '>') return Fail(tagAt, "a tag that is not a plain name");
        name = UpperCase(bytes_.substr(start, at_ - start));
        ++at_;
        return true;
    }

    bool OpeningTag(std::string& name) {
        // Callers call this only while at_ is inside the buffer, because bytes_[at_] is read.
        if (bytes_.compare(at_, 2, "</") == 0) return Fail(at_, "a closing tag without its opening tag");
        if (bytes_[at_] != '<') return Fail(at_, "text outside an element");
        ++at_;
        return TagName(name, at_ - 1);
    }

    bool ClosingTag(const std::string& name, std::size_t openedAt) {
        // At the end of the buffer the error points back at the opening tag, so the message shows
        // where the unclosed element began.
        if (at_ >= bytes_.size())
            return Fail(openedAt, "element <" + name + "> not closed before the end of the file");
        if (bytes_.compare(at_, 2, "</") != 0) return Fail(at_, "element <" + name + "> not closed");
        const std::size_t tagAt = at_;
        at_ += 2;
        std::string closing;
        if (!TagName(closing, tagAt)) return false;
        // Both names are folded, so "<Created>x</CREATED>" is accepted.
        if (closing != name) return Fail(tagAt, "</" + closing + "> closes <" + name + ">");
        return true;
    }

    // A value from at_ to the next "<", without blanks at either end.
    bool Text(std::string& text) {
        const std::size_t start = at_;
        while (at_ < bytes_.size() && bytes_[at_] != '<') {
            const auto c = static_cast<unsigned char>(bytes_[at_]);
            if (c == '>') return Fail(at_, "a \">\" in a value");
            if (c < 32 && !IsSpace(static_cast<char>(c))) return Fail(at_, "a control byte in a value");
            ++at_;
        }
        std::size_t end = at_;
        while (end > start && IsSpace(bytes_[end - 1])) --end;
        for (std::size_t i = start; i < end; ++i) {
            if (bytes_[i] == '\r' || bytes_[i] == '\n') return Fail(i, "a line end in a value");
        }
        text.assign(bytes_.substr(start, end - start));
        return true;
    }

    // A top-level element from its opening tag to its closing tag.
    bool Element() {
        const std::size_t start = at_;
        std::string name;
        if (!OpeningTag(name)) return false;
        // Everything but UID elements is parsed and checked but dropped, except the values of
        // CREATED and MODIFIED.
        if (name == "UID") return Pair(start);
        std::size_t depth = 1;
        std::string text;
        if (!Content(name, start, depth, text)) return false;
        // Kept only while contents holds none, so the first CREATED or MODIFIED wins.
        if (name == "CREATED" && contents_.created.empty()) contents_.created = text;
        if (name == "MODIFIED" && contents_.modified.empty()) contents_.modified = text;
        return true;
    }

    // What an element of any name holds (a value, or elements), and its closing tag.
    bool Content(const std::string& name, std::size_t openedAt, std::size_t depth, std::string& text) {
        while (at_ < bytes_.size() && IsSpace(bytes_[at_])) ++at_;
        // When the first byte after the blanks is neither "<" nor ";", the element holds a value;
        // otherwise it holds child elements and comments. So a value in this position cannot start
        // with ";".
        if (at_ < bytes_.size() && bytes_[at_] != '<' && bytes_[at_] != ';') {
            if (!Text(text)) return false;
            return ClosingTag(name, openedAt);
        }
        for (;;) {
            if (!SkipSpaceAndComments()) return false;
            // At the end of the buffer ClosingTag fails and names the unclosed element.
            if (at_ >= bytes_.size() || bytes_.compare(at_, 2, "</") == 0) return ClosingTag(name, openedAt);
            const std::size_t childAt = at_;
            std::string child;
            if (!OpeningTag(child)) return false;
            // UID elements are allowed only at the top level. The depth limit also bounds the
            // recursion of Content: the top element has depth 1, so the 32nd nested level is the
            // deepest.
            if (child == "UID" || depth >= MaxDepth)
                return Fail(childAt, "element <" + child + "> out of place");
            std::string ignored;
            if (!Content(child, childAt, depth + 1, ignored)) return false;
        }
    }

    // A UID element: UIDORIGINAL and UIDREPLACEMENT, each at most once.
    bool Pair(std::size_t start) {
        StoreContents::Pair pair;
        // The offset is relative to the buffer; LockAndCatchUp turns it into a file offset.
        pair.offset = static_cast<std::int64_t>(start);
        bool haveOriginal = false, haveReplacement = false;
        std::size_t replacementAt = start;
        for (;;) {
            if (!SkipSpaceAndComments()) return false;
            if (at_ >= bytes_.size() || bytes_.compare(at_, 2, "</") == 0) break;
            const std::size_t childAt = at_;
            std::string child;
            if (!OpeningTag(child)) return false;
            const bool original = child == "UIDORIGINAL";
            // Any other child, or a second UIDORIGINAL or UIDREPLACEMENT, fails.
            if ((!original && child != "UIDREPLACEMENT") || (original ? haveOriginal : haveReplacement))
                return Fail(childAt, "element <" + child + "> out of place in <UID>");
            std::string text;
            while (at_ < bytes_.size() && IsSpace(bytes_[at_])) ++at_;
            if (!Text(text) || !ClosingTag(child, childAt)) return false;
            // An empty value is accepted here; it makes a half pair.
            if (!text.empty() && !IsStorableUID(WidenText(text)))
                return Fail(childAt, "a value that is not a UID: " + text);
            if (!original) replacementAt = childAt;
            (original ? pair.original : pair.replacement) = text;
            (original ? haveOriginal : haveReplacement) = true;
        }
        if (!ClosingTag("UID", start)) return false;
        // A half pair is still checked for its form, but it maps nothing and is not added.
        if (pair.original.empty() || pair.replacement.empty()) return true; // a half pair maps nothing
        if (SameUID(pair.original, pair.replacement))
            return Fail(start, "a replacement equal to its original: " + pair.original);
        // Only the replacement must be a valid UID; the original only needs to be storable.
        if (!IsValidUID(WidenText(pair.replacement)))
            return Fail(replacementAt, "a replacement that is not a valid UID: " + pair.replacement);
        if (!OneToOne(pair, start)) return false;
        contents_.pairs.push_back(std::move(pair));
        return true;
    }

    // Every original has its own replacement, and no replacement is an original: else copies of different
    // originals would share a UID, or a UID would be replaced twice. The same pair may come again.
    bool OneToOne(const StoreContents::Pair& pair, std::size_t start) {
        const std::string original = UpperCase(pair.original), replacement = UpperCase(pair.replacement);
        // Only earlier pairs of this buffer are compared. The same pair again passes every check,
        // and since emplace never overwrites, the maps keep the first entry for each key.
        if (const auto other = originalOf_.find(replacement);
            other != originalOf_.end() && other->second != original)
            return Fail(start, "the replacement " + pair.replacement + " of " + pair.original +
                                   " is also the replacement of " + other->second);
        if (replacementOf_.count(replacement) != 0)
            return Fail(start, "the replacement " + pair.replacement + " of " + pair.original +
                                   " is also an original");
        if (const auto other = originalOf_.find(original); other != originalOf_.end())
            return Fail(start,
                        "the original " + pair.original + " is also the replacement of " + other->second);
        replacementOf_.emplace(original, replacement);
        originalOf_.emplace(replacement, original);
        return true;
    }

    std::string_view bytes_;
    StoreContents& contents_;
    // Folded originals to their replacements, and folded replacements to their originals.
    std::unordered_map<std::string, std::string> replacementOf_, originalOf_;
    std::size_t at_ = 0;
    std::size_t errorAt_ = 0;
    std::string error_;
};

// Gives the operation followed by the system's text for error, such as "open: " and that text.
std::string ErrorText(const char* operation, int error) {
    return std::string(operation) + ": " + TextToUtf8(SystemErrorText(error));
}

} // namespace

int DecodeStoreText(std::string_view bytes, StoreContents& contents, std::int64_t& errorOffset,
                    std::string& error) {
    // Reset first, so after success errorOffset is -1 and error is empty.
    errorOffset = -1;
    error.clear();
    return StoreDecoder(bytes, contents).Decode(errorOffset, error);
}

std::int64_t StoreLineAt(std::string_view bytes, std::int64_t offset) {
    const auto end =
        bytes.begin() + std::clamp<std::int64_t>(offset, 0, static_cast<std::int64_t>(bytes.size()));
    return 1 + std::count(bytes.begin(), end, '\n');
}

bool IsStorableUID(std::u16string_view uid) {
    // The value must read back unchanged: a blank or control byte would be trimmed or rejected,
    // and "<" or ">" would end the value or fail it.
    if (uid.empty() || uid.front() == u';') return false;
    for (const char16_t c : uid) {
        if (c <= u' ' || c > u'~' || c == u'<' || c == u'>') return false;
    }
    return true;
}

// Values are written as they are, without escaping; storable values decode back to the same pair.
std::string EncodePair(std::string_view original, std::string_view replacement) {
    std::string text = "<UID>\r\n  <UIDORIGINAL>";
    text += original;
    text += "</UIDORIGINAL>\r\n  <UIDREPLACEMENT>";
    text += replacement;
    text += "</UIDREPLACEMENT>\r\n</UID>\r\n";
    return text;
}

// created is written both as the creation and as the last change.
std::string EncodeStoreHeader(std::string_view created) {
    std::string text = "<BUILD>20250415</BUILD>\r\n<CREATED>";
    text += created;
    text += "</CREATED>\r\n<MODIFIED>";
    text += created;
    text += "</MODIFIED>\r\n<COMMENTS>List of original UIDs and replacements of the Tessaly "
            "Quenta</COMMENTS>\r\n";
    return text;
}

// ---- StoreFile ----

StoreFile::~StoreFile() {
    Close();
}

void StoreFile::Close() {
    // Close errors are ignored; fd_ -1 marks the object as closed, so Close may be called again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int StoreFile::Lock(std::string& error) {
    // Locks of the open file description: they belong to this object, not to the process, so that no other
    // descriptor of the same file that the process closes can drop them; network file systems honour them.
    struct flock lock {};
    // The value-initialised struct leaves l_start and l_len at zero, which locks the whole file,
    // including bytes appended later; the call waits and is retried when a signal interrupts it.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int result;
    do result = ::fcntl(fd_, F_OFD_SETLKW, &lock);
    while (result != 0 && errno == EINTR);
    if (result == 0) return 1;
    // EINVAL means the system does not support open file description locks; flock locks also
    // belong to the open file description.
    if (errno == EINVAL) {
        do result = ::flock(fd_, LOCK_EX);
        while (result != 0 && errno == EINTR);
        if (result == 0) return 1;
    }
    error = ErrorText("lock", errno);
    return 0;
}

void StoreFile::Unlock() {
    if (fd_ < 0) return;
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    // Releases whichever kind of lock Lock took; failures are ignored.
    if (::fcntl(fd_, F_OFD_SETLK, &lock) != 0) ::flock(fd_, LOCK_UN);
}

// Reads exactly count bytes at offset, looping on short reads; pread leaves the file position
// alone. A zero read before count is reached means the file shrank.
int StoreFile::ReadAt(std::int64_t offset, std::int64_t count, std::string& bytes, std::string& error) {
    bytes.resize(static_cast<std::size_t>(count));
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(fd_, bytes.data() + done, static_cast<std::size_t>(count - done), offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = ErrorText("read", errno);
            return 0;
        }
        if (got == 0) {
            error = "the file became shorter while it was read";
            return 0;
        }
        done += got;
    }
    return 1;
}

int StoreFile::Open(const std::string& path, int followLinks, std::string_view created,
                    StoreContents& contents, std::int64_t& errorOffset, std::string& error) {
    Close();
    errorOffset = -1;
    path_ = path;
    // A new file gets mode 0600 (less when umask removes bits). With followLinks 0, a symbolic
    // link at path makes open fail.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    if (followLinks == 0) flags |= O_NOFOLLOW;
    do fd_ = ::open(path.c_str(), flags, 0600);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        error = ErrorText("open", errno);
        return 0;
    }
    struct stat status {};
    // A FIFO, device or other non-regular file is refused before any lock or read.
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "not a regular file";
        Close();
        return 0;
    }
    // Device and inode are kept so LockAndCatchUp can tell when path later names another file.
    device_ = status.st_dev;
    inode_ = status.st_ino;
    // Pairs that another run appended may not be on the disk yet: the first Sync flushes them too.
    unsynced_ = true;
    if (!Lock(error)) {
        Close();
        return 0;
    }
    // Under the lock: the size is final until the lock is released.
    if (::fstat(fd_, &status) != 0) {
        error = ErrorText("stat", errno);
    } else if (status.st_size == 0) {
        // A new store (or one whose creator ended before writing anything) starts with its header.
        end_ = 0;
        // The header is written and flushed before the lock is released, so a process that opens
        // the file next decodes a complete header.
        if (Append(EncodeStoreHeader(created), error) && Sync(error)) {
            contents.created = contents.modified = std::string(created);
            Unlock();
            return 1;
        }
    } else {
        std::string bytes;
        if (ReadAt(0, status.st_size, bytes, error)) {
            if (DecodeStoreText(bytes, contents, errorOffset, error)) {
                // end_ marks where this process appends next.
                end_ = status.st_size;
                Unlock();
                return 1;
            }
            error += " (line " + std::to_string(StoreLineAt(bytes, errorOffset)) + ")";
        }
    }
    // On any failure a non-empty file is left exactly as it was.
    Unlock();
    Close();
    return 0;
}

// Returns 1 while still holding the lock, and 0 after releasing it.
int StoreFile::LockAndCatchUp(StoreContents& appended, std::string& error) {
    if (fd_ < 0) {
        error = "the store's file is not open";
        return 0;
    }
    if (!Lock(error)) return 0;
    struct stat status {};
    struct stat named {};
    if (::fstat(fd_, &status) != 0) {
        error = ErrorText("stat", errno);
    } else if (::stat(path_.c_str(), &named) != 0 || named.st_dev != device_ || named.st_ino != inode_) {
        error = "the file was replaced by another while it was in use";
    } else if (status.st_size < end_) {
        error = "the file became shorter while it was in use";
    } else if (status.st_size == end_) {
        return 1;
    } else {
        std::string bytes;
        std::int64_t errorOffset = -1;
        // Only the bytes past end_ are decoded; they begin at an element boundary because every
        // process appends whole elements under the lock.
        if (ReadAt(end_, status.st_size - end_, bytes, error)) {
            if (DecodeStoreText(bytes, appended, errorOffset, error)) {
                // Example: with end_ 1000, a pair at buffer offset 40 sits at file offset 1040.
                for (auto& pair : appended.pairs) pair.offset += end_;
                end_ = status.st_size;
                // Another run's pairs, which this one may now hand out, are on the disk only once that run
                // flushed them: Sync flushes them too.
                unsynced_ = true;
                return 1;
            }
            // The error offset becomes a file offset, as in "byte 1040: ...".
            error = "byte " + std::to_string(end_ + errorOffset) + ": " + error;
        }
    }
    Unlock();
    return 0;
}

int StoreFile::Append(std::string_view text, std::string& error) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written =
            ::pwrite(fd_, text.data() + done, text.size() - done, end_ + static_cast<std::int64_t>(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write of zero bytes is reported as ENOSPC.
            error = ErrorText("write", written < 0 ? errno : ENOSPC);
            // What was written of the element would make the file undecodable.
            if (::ftruncate(fd_, end_) != 0)
                error += "; the file could not be cut back to its last whole pair";
            return 0;
        }
        done += static_cast<std::size_t>(written);
    }
    end_ += static_cast<std::int64_t>(text.size());
    unsynced_ = true;
    return 1;
}

int StoreFile::Sync(std::string& error) {
    if (fd_ < 0) {
        error = "the store's file is not open";
        return 0;
    }
    // Nothing is flushed when nothing was appended or caught up since the last Sync; fdatasync
    // flushes the data and the new size.
    if (!unsynced_) return 1;
    if (::fdatasync(fd_) != 0) {
        error = ErrorText("fsync", errno);
        return 0;
    }
    unsynced_ = false;
    return 1;
}

int ReadStoreBytes(std::u16string_view path, std::string& bytes, std::string& error) {
    // Reads the whole file without taking the store's lock.
    FileStream file;
    if (file.OpenRead(path) == 0) {
        error = TextToUtf8(file.ErrorMessage());
        return 0;
    }
    const std::int64_t size = file.Size();
    if (size < 0) {
        error = TextToUtf8(file.ErrorMessage());
        return 0;
    }
    bytes.resize(static_cast<std::size_t>(size));
    // A read shorter than the size reported earlier counts as a failure, so a file that changes
    // while it is read is never decoded in part.
    if (file.Read(bytes.data(), size) != size) {
        error = file.ErrorMessage().empty() ? "the file changed while it was read"
                                            : TextToUtf8(file.ErrorMessage());
        return 0;
    }
    return 1;
}
