// Where an output the user named goes. A name the user gave is written where it points: "-" is the
// standard output, a symbolic link leads to the file it names (which is then replaced whole, the link
// staying a link), a character device or a FIFO (/dev/stdout, /proc/self/fd/1, a pipe) is written into
// directly. A folder, a DICOM file or one of the program's inputs is never written over, also when a link
// leads there. Names the program makes up itself (a batch's numbered files) do not come here: those
// replace whatever is at their names, a link included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class OutputKind {
    File,    // a regular file (new or existing) at path, written whole or not at all
    Stream,  // a device or a pipe at path ("-": the standard output), written into as the bytes come
    Refused, // never written: problem tells why
};

struct OutputTarget {
    OutputKind kind = OutputKind::Refused;
    std::u16string path; // File: the file the name leads to; Stream: the name as given
    std::u16string problem;
};

// The identity of an input (device and inode), which an output may never be.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Where the output named name goes; inputs are the files the program reads (never written over).
OutputTarget ResolveOutputTarget(std::u16string_view name, const std::vector<FileIdentity>& inputs = {});

// The identity of an existing file (links followed), for ResolveOutputTarget's inputs; false when it
// cannot be examined.
bool GetFileIdentity(std::u16string_view path, FileIdentity& identity);
