// The UID registry on the console: orvane-dump --uid UID... names UIDs, orvane-dump --sop-class FILE... reads
// each file's SOP class UID from its first 4,096 bytes (explicit VR little or big endian). One tab-separated
// line per UID or file on stdout, one line per problem on stderr.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

class DICOMSOP;

enum class RegistryMode { None, Uid, SOPClass };

struct RegistryQuery {
    RegistryMode mode = RegistryMode::None;
    std::vector<std::string> arguments;
    // Why the command line is bad usage; empty when it is good.
    std::string problem;
};

// The registry mode the command line asks for (--uid or --sop-class, anywhere before "--"), with its UIDs or
// files; mode None when it asks for none of them, or for help.
RegistryQuery ParseRegistryQuery(int argc, const char* const* argv);

// A text safe for one field of a tab-separated line: control bytes as \xNN, a backslash as "\\".
std::string ConsoleField(std::string_view text);

// The first line of --uid, naming the columns of UidLine.
inline constexpr const char* kUidHeading = "UID\tName\tType\tGroup\n";

// The line of one UID: UID, name, type and group, tab separated, LF-ended. known: whether the registry has
// the UID (an unknown one has the name "0" and type and group 0).
std::string UidLine(const DICOMSOP& registry, std::string_view uid, bool& known);
// The line of one file: file, SOP class UID, its name (as UidLine names it), LF-ended; found: whether a SOP
// class UID was read (the registry's quick read, else the first SOP Class UID in explicit VR big endian in
// the same bytes). Without one the two fields are empty and problem tells why.
std::string SOPClassLine(const DICOMSOP& registry, std::string_view file, bool& found, std::string& problem);

// Runs a parsed query (mode Uid or SOPClass, no problem) against the process-wide registry, writing lines to
// out (--uid after the line kUidHeading) and problems to err: 0 when every UID was known or every file gave a
// SOP class UID, else 1.
int RunRegistryQuery(const RegistryQuery& query, std::FILE* out, std::FILE* err);
