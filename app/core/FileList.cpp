#include "FileList.h"

#include "TextFunctions.h"

#include <cerrno>
#include <cstring>

namespace {
// Longer than any path the system opens (PATH_MAX is 4,096).
constexpr std::size_t kMaxLine = 1 << 16;
} // namespace

FileList::~FileList() {
    if (ownsFile_ && file_ != nullptr) std::fclose(file_);
}

bool FileList::Open(const std::string& name, Separator separator) {
    separator_ = separator == Separator::Zero ? '\0' : '\n';
    if (name == "-") {
        file_ = stdin;
        return true;
    }
    file_ = std::fopen(name.c_str(), "rb");
    if (file_ == nullptr) {
        error_ = "cannot be read: " + std::string(std::strerror(errno));
        return false;
    }
    ownsFile_ = true;
    return true;
}

bool FileList::Next(std::u16string& path) {
    if (file_ == nullptr) return false;
    for (;;) {
        line_.clear();
        int c = 0;
        // No path is longer than kMaxLine: the rest of a longer line is dropped, and what is kept names no
        // file that can be opened.
        while ((c = std::getc(file_)) != EOF && c != separator_)
            if (line_.size() <= kMaxLine) line_ += static_cast<char>(c);
        if (separator_ == '\n' && !line_.empty() && line_.back() == '\r') line_.pop_back();
        if (c == EOF && std::ferror(file_)) {
            error_ = "cannot be read: " + std::string(std::strerror(errno));
            return false;
        }
        if (!line_.empty()) {
            path = TextFromUtf8(line_);
            return true;
        }
        if (c == EOF) return false;
    }
}
