// A list of files to read, one path a line, from a file or from stdin ("-"), read a line at a time so that
// a list of millions of names costs no memory. Empty lines are skipped; a CR before the LF ends the line
// too (a list written on Windows); every other byte of a line is part of its path. A list separated by
// zero bytes (find -print0) takes every byte but the zero as part of its path.
#pragma once

#include <cstdio>
#include <string>

class FileList {
  public:
    FileList() = default;
    ~FileList();
    FileList(const FileList&) = delete;
    FileList& operator=(const FileList&) = delete;

    enum class Separator { Line, Zero };
    // Opens the list; false with Error() telling why.
    bool Open(const std::string& name, Separator separator = Separator::Line);
    // The next path; false at the end of the list (or when it cannot be read further: Error() tells).
    bool Next(std::u16string& path);
    const std::string& Error() const { return error_; }

  private:
    std::FILE* file_ = nullptr;
    bool ownsFile_ = false;
    int separator_ = '\n';
    std::string line_;
    std::string error_;
};
