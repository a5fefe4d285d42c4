#include "FileList.h"

#include "TextFunctions.h"

#include <cerrno>
#include <cstring>

FileList::~FileList() {
    if (ownsFile_ && file_ != nullptr) std::fclose(file_);
}

bool FileList::Open(const std::string& name) {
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
        while ((c = std::getc(file_)) != EOF && c != '\n') line_ += static_cast<char>(c);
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
