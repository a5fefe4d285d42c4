// Small files that ask for a great deal: a valid header followed by gigabytes of zero bytes, each of which
// parses as an empty element. Made at test time (sparse files, a deflated run of zeros), a few kilobytes on
// disk; never committed.
#pragma once

#include <string>
#include <vector>

struct HostileFile {
    std::string name; // what it is, for reports
    std::string path;
};

// A valid explicit little endian header followed by a hole of 5 GiB (a sparse file).
std::string MakeHeaderWithHole(const std::string& folder);
// The same, the hole inside an item of an undefined-length sequence (elements read without VR).
std::string MakeSequenceWithHole(const std::string& folder);
// A deflated data set: a valid header, then 1 GiB of zero bytes, deflated to about 1 MB.
std::string MakeDeflatedZeros(const std::string& folder);
// All three.
std::vector<HostileFile> MakeHostileFiles(const std::string& folder);

// Makes a chain of 25 folders of 200-character names inside the existing folder parent, one level at a
// time from inside, so that the deepest ones lie past PATH_MAX and cannot be entered by path. True when made.
bool MakeFoldersPastPathMax(const std::string& parent);

// Runs command through the shell in a child whose address space is limited to limitBytes (setrlimit
// RLIMIT_AS), stdout to /dev/null, stderr captured. The exit status (-1 when killed by a signal).
int RunLimited(const std::string& command, unsigned long long limitBytes, std::string* errors = nullptr);
// True when the process runs under AddressSanitizer, which cannot run with a limited address space.
bool UnderAddressSanitizer();
