// orvane-dump's registry modes: --uid and --sop-class.
#include "UidQuery.h"

#include "DICOM.h"
#include "DICOMSOP.h"
#include "FileStream.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kUidOption = "--uid";
constexpr std::string_view kSOPClassOption = "--sop-class";

bool IsHelp(std::string_view arg) {
    return arg == "--help" || arg == "-h" || arg == "-?";
}

// The bytes of an 8-bit text as 16-bit code units, one for one.
std::u16string Widen(std::string_view bytes) {
    std::u16string text(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) text[i] = static_cast<unsigned char>(bytes[i]);
    return text;
}

// The value of the first SOP Class UID (0008,0016) with VR "UI" in explicit VR big endian among the bytes,
// up to its first zero byte; empty when there is none or its value does not end within the bytes. The
// registry reads only the little endian forms, which a big endian data set without meta group lacks.
std::string BigEndianSOPClass(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t kPattern[] = {0x00, 0x08, 0x00, 0x16, 'U', 'I'};
    const std::uint8_t* end = data + size;
    const std::uint8_t* match = std::search(data, end, std::begin(kPattern), std::end(kPattern));
    if (match == end || end - match < 8) return {};
    const auto length = static_cast<std::size_t>(match[6] << 8 | match[7]);
    if (static_cast<std::size_t>(end - (match + 8)) < length) return {};
    const char* value = reinterpret_cast<const char*>(match + 8);
    return std::string(value, strnlen(value, length));
}

// BigEndianSOPClass of the first bytes of a file, as many as the registry's quick read takes.
std::string BigEndianSOPClass(const std::u16string& name) {
    FileStream file;
    if (file.OpenRead(name) == 0) return {};
    std::vector<std::uint8_t> buffer(DICOMSOP::ReadSize);
    const std::size_t bytes = file.ReadFully(buffer.data(), buffer.size());
    return BigEndianSOPClass(buffer.data(), bytes);
}

// The SOP Class UID (0008,0016) of the data set among the first bytes of a file, as many as the
// registry's quick read takes, as the parser reads them (implicit VR too, with or without meta group), up
// to its first zero byte; empty when the parse finds none among those bytes.
std::string ParsedSOPClass(const std::u16string& name) {
    FileStream file;
    if (file.OpenRead(name) == 0) return {};
    auto* block = static_cast<std::uint8_t*>(AllocBlock(DICOMSOP::ReadSize));
    if (block == nullptr) return {};
    const auto bytes = static_cast<std::uint32_t>(file.ReadFully(block, DICOMSOP::ReadSize));
    file.Close();
    DICOM dicom;
    // The object owns the block from here; the bytes read stand for the whole file.
    dicom.SetBuffer(block, DICOMSOP::ReadSize, bytes, bytes);
    dicom.ParseHeader(false);
    for (std::int32_t i = 0; i < dicom.GetTagCount(); ++i) {
        const DICOMTag& tag = *dicom.GetHeader(i);
        if (tag.level != 0 || TagKey(tag) != TagKey(0x0008, 0x0016)) continue;
        const char* value = reinterpret_cast<const char*>(tag.data);
        return value == nullptr ? std::string() : std::string(value, strnlen(value, CopiedBytes(tag)));
    }
    return {};
}

} // namespace

RegistryQuery ParseRegistryQuery(int argc, const char* const* argv) {
    RegistryQuery query;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (IsHelp(arg)) return {};
        const RegistryMode mode = arg == kUidOption        ? RegistryMode::Uid
                                  : arg == kSOPClassOption ? RegistryMode::SOPClass
                                                           : RegistryMode::None;
        if (mode == RegistryMode::None) continue;
        if (query.mode != RegistryMode::None && query.mode != mode)
            query.problem = "give either --uid or --sop-class, not both";
        query.mode = mode;
    }
    if (query.mode == RegistryMode::None) return query;

    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!endOfOptions && arg == "--") {
            endOfOptions = true;
        } else if (!endOfOptions && (arg == kUidOption || arg == kSOPClassOption)) {
            continue;
        } else if (!endOfOptions && arg.size() > 1 && arg[0] == '-') {
            if (query.problem.empty())
                query.problem = "option " + std::string(arg) + " does not go with --uid or --sop-class";
        } else {
            query.arguments.emplace_back(arg);
        }
    }
    if (query.arguments.empty() && query.problem.empty())
        query.problem = query.mode == RegistryMode::Uid ? "--uid needs at least one UID"
                                                        : "--sop-class needs at least one file";
    return query;
}

std::string ConsoleField(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string field;
    field.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            field += "\\x";
            field += kDigits[byte >> 4];
            field += kDigits[byte & 15];
        } else if (c == '\\') {
            field += "\\\\";
        } else {
            field += c;
        }
    }
    return field;
}

std::string UidLine(const DICOMSOP& registry, std::string_view uid, bool& known) {
    const std::u16string text = TextFromUtf8(uid);
    const SOPEntry* row = registry.GetSOPClass(text);
    known = row != nullptr;
    std::string line = ConsoleField(uid);
    line += '\t';
    line += ConsoleField(TextToUtf8(registry.GetName(text)));
    line += '\t';
    line += std::to_string(known ? row->Type : 0);
    line += '\t';
    line += std::to_string(known ? row->Group : 0);
    line += '\n';
    return line;
}

std::string SOPClassLine(const DICOMSOP& registry, std::string_view file, bool& found, std::string& problem) {
    const std::u16string name = TextFromUtf8(file);
    std::string uid = registry.ReadSOPClass(name, 0);
    if (uid.empty()) uid = BigEndianSOPClass(name);
    if (uid.empty()) uid = ParsedSOPClass(name);
    found = !uid.empty();
    problem.clear();
    std::string line = ConsoleField(file);
    line += '\t';
    if (found) {
        line += ConsoleField(uid);
        line += '\t';
        line += ConsoleField(TextToUtf8(registry.GetName(Widen(uid))));
    } else {
        FileStream probe;
        problem = probe.OpenRead(name) != 0 ? "no SOP class UID in its first 4096 bytes"
                                            : "cannot be read: " + TextToUtf8(probe.ErrorMessage());
        line += '\t';
    }
    line += '\n';
    return line;
}

int RunRegistryQuery(const RegistryQuery& query, std::FILE* out, std::FILE* err) {
    EnsureDICOM_SOP(nullptr);
    const std::shared_ptr<DICOMSOP> registry = GetDICOM_SOP();
    if (registry == nullptr) {
        std::fputs("orvane-dump: the UID registry cannot be created\n", err);
        return 1;
    }
    int status = 0;
    std::string text = query.mode == RegistryMode::Uid ? std::string(kUidHeading) : std::string();
    const auto flush = [&] {
        std::fwrite(text.data(), 1, text.size(), out);
        text.clear();
    };
    for (const std::string& argument : query.arguments) {
        bool good = false;
        std::string problem;
        if (query.mode == RegistryMode::Uid) {
            text += UidLine(*registry, argument, good);
            if (!good) problem = "unknown UID";
        } else {
            text += SOPClassLine(*registry, argument, good, problem);
        }
        if (!good) {
            // Problems follow the lines before them, as a reader of both streams expects.
            flush();
            std::fflush(out);
            std::fprintf(err, "%s: %s\n", ConsoleField(argument).c_str(), problem.c_str());
            status = 1;
        }
        if (text.size() >= (1 << 16)) flush();
    }
    flush();
    return status;
}
