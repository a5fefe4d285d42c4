/*
 * Test helper code that builds DICOM byte streams and handles files and processes for the tests.
 * DicomBuilder appends encoded tags, headers, values, items and delimiters to its bytes_ buffer,
 * and every append method returns the builder so calls can be chained. Header picks byte order and
 * VR form for each group through BigFor and ExplicitFor, while the item and delimiter methods look
 * only at encoding_. The free functions make byte vectors, rewrite a file's transfer syntax,
 * raw-deflate data, read files, find pydicom sample folders and run shell commands.
 */
#include "DicomBuilder.h"

#include "DICOMDataDictionary.h"
#include "TextFunctions.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Appends two bytes, high byte first when big. For example, 0x0102 gives 01 02 in big endian and
// 02 01 in little endian.
void DicomBuilder::Put16(std::uint16_t value, bool big) {
    if (big) {
        bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
        bytes_.push_back(static_cast<std::uint8_t>(value));
    } else {
        bytes_.push_back(static_cast<std::uint8_t>(value));
        bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
    }
}

// Splits the value into two halves and writes each through Put16. So 0x01020304 gives 01 02 03 04
// in big endian and 04 03 02 01 in little endian.
void DicomBuilder::Put32(std::uint32_t value, bool big) {
    if (big) {
        Put16(static_cast<std::uint16_t>(value >> 16), true);
        Put16(static_cast<std::uint16_t>(value), true);
    } else {
        Put16(static_cast<std::uint16_t>(value), false);
        Put16(static_cast<std::uint16_t>(value >> 16), false);
    }
}

// Group comes before element, each in the chosen order, so (0028,0010) in big endian is 00 28 00
// 10.
void DicomBuilder::PutTag(std::uint16_t group, std::uint16_t element, bool big) {
    Put16(group, big);
    Put16(element, big);
}

// Returns the bytes instead of appending them. Only ExplicitBig gives big endian; every other
// encoding gives little endian.
Bytes DicomBuilder::U16(std::uint16_t value) const {
    return encoding_ == Encoding::ExplicitBig
               ? Bytes{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}
               : Le16(value);
}

Bytes DicomBuilder::U32(std::uint32_t value) const {
    if (encoding_ != Encoding::ExplicitBig) return Le32(value);
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// 128 zero bytes followed by "DICM", 132 bytes in all. WithTransferSyntax expects exactly this
// layout.
DicomBuilder& DicomBuilder::Preamble() {
    bytes_.insert(bytes_.end(), 128, 0);
    return Raw("DICM");
}

DicomBuilder& DicomBuilder::Meta(std::string_view transferSyntax, std::string_view sopInstance,
                                 std::string_view sopClass) {
    DicomBuilder meta(Encoding::ExplicitLittle);
    meta.Element(0x0002, 0x0001, "OB", Bytes{0, 1});
    meta.Text(0x0002, 0x0002, "UI", sopClass);
    meta.Text(0x0002, 0x0003, "UI", sopInstance);
    meta.Text(0x0002, 0x0010, "UI", transferSyntax);
    meta.Text(0x0002, 0x0012, "UI", "1.2.3.4");
    // The group length goes through this builder's own Element, so its header follows this
    // builder's BigFor and ExplicitFor for group 0002.
    Element(0x0002, 0x0000, "UL", Le32(static_cast<std::uint32_t>(meta.size())));
    return Raw(meta.bytes());
}

// In implicit form the tag is followed by a 32-bit length and no VR. In explicit form the VR
// follows the tag, then either a 16-bit length (VRs in kShort) or two zero bytes and a 32-bit
// length (every other VR).
DicomBuilder& DicomBuilder::Header(std::uint16_t group, std::uint16_t element, std::string_view vr,
                                   std::uint32_t length) {
    const bool big = BigFor(group);
    PutTag(group, element, big);
    if (!ExplicitFor(group)) {
        Put32(length, big);
        return *this;
    }
    // vr is indexed without a check, so it must hold at least two characters.
    bytes_.push_back(static_cast<std::uint8_t>(vr[0]));
    bytes_.push_back(static_cast<std::uint8_t>(vr[1]));
    static constexpr std::string_view kShort[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT",
                                                  "FD", "FL", "IS", "LO", "LT", "PN", "SH",
                                                  "SL", "SS", "ST", "TM", "UI", "UL", "US"};
    bool isShort = false;
    // Any VR missing from kShort, such as OB, OW, UN, SQ or UT, takes the long form.
    for (std::string_view s : kShort) isShort = isShort || s == vr;
    if (isShort) {
        // The cast keeps only the low 16 bits of the length.
        Put16(static_cast<std::uint16_t>(length), big);
    } else {
        Put16(0, big);
        Put32(length, big);
    }
    return *this;
}

// Works on a copy, so the caller's value is left as it was. An odd value gets a zero pad byte for
// UI, OB and UN and a blank for every other VR. The header length counts the pad, so "1.2.3" is
// written with length 6.
DicomBuilder& DicomBuilder::Element(std::uint16_t group, std::uint16_t element, std::string_view vr,
                                    const Bytes& value, bool pad) {
    Bytes v = value;
    if (pad && v.size() % 2 != 0) v.push_back((vr == "UI" || vr == "OB" || vr == "UN") ? 0 : ' ');
    Header(group, element, vr, static_cast<std::uint32_t>(v.size()));
    return Raw(v);
}

// The text's bytes are used as they are, with no terminator, and Element decides the padding.
DicomBuilder& DicomBuilder::Text(std::uint16_t group, std::uint16_t element, std::string_view vr,
                                 std::string_view text) {
    return Element(group, element, vr, TextBytes(text));
}

// Writes the undefined length 0xFFFFFFFF. The sequence must be closed later with EndSequence.
DicomBuilder& DicomBuilder::BeginSequence(std::uint16_t group, std::uint16_t element, std::string_view vr) {
    return Header(group, element, vr, 0xFFFFFFFF);
}

// Copies a Part 10 file with (0002,0010) replaced by uid and the group length recomputed. It
// returns empty when "DICM" is missing, an element runs past the end, or there is no (0002,0010).
// The meta group is read as explicit little endian.
Bytes WithTransferSyntax(const Bytes& part10, std::string_view uid) {
    // 144 bytes is the preamble, the magic and room for one 12-byte header.
    if (part10.size() < 132 + 12 || std::string(part10.begin() + 128, part10.begin() + 132) != "DICM")
        return {};
    DicomBuilder meta;
    std::size_t at = 132;
    bool named = false;
    // The meta group's elements after its group length, each copied or, for (0002,0010), written anew.
    while (at + 8 <= part10.size() && part10[at] == 2 && part10[at + 1] == 0) {
        const std::uint16_t element = static_cast<std::uint16_t>(part10[at + 2] | (part10[at + 3] << 8));
        const std::string vr{static_cast<char>(part10[at + 4]), static_cast<char>(part10[at + 5])};
        // Only these five VRs are read with a 12-byte header and a 32-bit length; every other VR
        // is read with 8 bytes and a 16-bit length.
        const bool longLength = vr == "OB" || vr == "UN" || vr == "OW" || vr == "UT" || vr == "SQ";
        const std::size_t header = longLength ? 12 : 8;
        if (at + header > part10.size()) return {};
        const std::size_t length =
            longLength ? (part10[at + 8] | (part10[at + 9] << 8) | (std::size_t{part10[at + 10]} << 16) |
                          (std::size_t{part10[at + 11]} << 24))
                       : std::size_t(part10[at + 6] | (part10[at + 7] << 8));
        if (at + header + length > part10.size()) return {};
        const Bytes value(part10.begin() + static_cast<std::ptrdiff_t>(at + header),
                          part10.begin() + static_cast<std::ptrdiff_t>(at + header + length));
        if (element == 0x0010) {
            meta.Text(0x0002, 0x0010, "UI", uid);
            named = true;
        } else if (element != 0x0000) {
            meta.Element(0x0002, element, vr, value);
        }
        at += header + length;
    }
    if (!named) return {};
    DicomBuilder file;
    // The new group length is the size of the rebuilt elements, counted the same way as in Meta.
    file.Preamble().Element(0x0002, 0x0000, "UL", Le32(static_cast<std::uint32_t>(meta.size())));
    file.Raw(meta.bytes());
    file.Raw(Bytes(part10.begin() + static_cast<std::ptrdiff_t>(at), part10.end()));
    return file.bytes();
}

// Writes the sequence delimiter (FFFE,E0DD) with length 0. Byte order depends on encoding_ only,
// not on BigFor.
DicomBuilder& DicomBuilder::EndSequence() {
    const bool big = encoding_ == Encoding::ExplicitBig;
    PutTag(0xFFFE, 0xE0DD, big);
    Put32(0, big);
    return *this;
}

// Opens an item of undefined length, which EndItem must close with (FFFE,E00D).
DicomBuilder& DicomBuilder::BeginItem() {
    const bool big = encoding_ == Encoding::ExplicitBig;
    PutTag(0xFFFE, 0xE000, big);
    Put32(0xFFFFFFFF, big);
    return *this;
}

DicomBuilder& DicomBuilder::EndItem() {
    const bool big = encoding_ == Encoding::ExplicitBig;
    PutTag(0xFFFE, 0xE00D, big);
    Put32(0, big);
    return *this;
}

// Writes a defined-length item whose length is the content size. The content must already be
// encoded.
DicomBuilder& DicomBuilder::Item(const Bytes& content) {
    const bool big = encoding_ == Encoding::ExplicitBig;
    PutTag(0xFFFE, 0xE000, big);
    Put32(static_cast<std::uint32_t>(content.size()), big);
    return Raw(content);
}

// Appends the bytes unchanged, with no padding or header.
DicomBuilder& DicomBuilder::Raw(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

DicomBuilder& DicomBuilder::Raw(std::string_view text) {
    return Raw(TextBytes(text));
}

// Adds one item for every six requested elements, rounded up. For example, 13 gives i = 0, 1, 2
// and so 3 items, while 0 or less gives none. Each item holds four elements between its begin and
// end markers. The file ends with 512 zero bytes of OW pixel data.
Bytes LargeHeader(int elements) {
    DicomBuilder file;
    file.Preamble().Meta("1.2.840.10008.1.2.1");
    file.Text(0x0008, 0x0005, "CS", "ISO_IR 100").Text(0x0010, 0x0010, "PN", "LARGE^HEADER");
    file.BeginSequence(0x0040, 0xA730);
    for (int i = 0; 6 * i < elements; ++i) {
        file.BeginItem()
            .Text(0x0040, 0xA010, "CS", "CONTAINS")
            .Text(0x0040, 0xA040, "CS", "NUM")
            .Text(0x0040, 0xA160, "UT", "measurement " + std::to_string(i))
            .Element(0x0040, 0xA30A, "DS", TextBytes(std::to_string(i) + ".25"))
            .EndItem();
    }
    file.EndSequence();
    file.Element(0x7FE0, 0x0010, "OW", Bytes(512, 0));
    return file.bytes();
}

// Always little endian, whatever any builder's encoding is.
Bytes Le16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

Bytes Le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes TextBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Uses TMPDIR when it is set and non-empty, and /tmp otherwise. mkdtemp replaces the XXXXXX in
// pattern in place and throws if the folder cannot be made.
TempFolder::TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvane-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

// The error_code form of remove_all reports failure in ignored instead of throwing from the
// destructor.
TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Creates parent directories, so name may contain subfolders. Returns the full path; write errors
// are not reported.
std::string TempFolder::Write(const std::string& name, const Bytes& bytes) const {
    const std::string full = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return full;
}

namespace {
// Raw deflate at level 9: windowBits -15 means no zlib header and no checksum. It makes one
// Z_FINISH pass into a buffer of deflateBound size and throws unless the stream ended.
template <typename Buffer> Buffer DeflateBytes(const Buffer& data) {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    Buffer out(deflateBound(&stream, static_cast<uLong>(data.size())), 0);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<typename Buffer::value_type*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    // total_out is read before deflateEnd releases the stream.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}
} // namespace

Bytes Deflate(const Bytes& data) {
    return DeflateBytes(data);
}
std::string Deflate(const std::string& data) {
    return DeflateBytes(data);
}

// Reads the whole file as binary. A missing file gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {
// Returns the first root under which folder exists, or empty when none does. Callers take empty to
// mean absent.
std::string PydicomData(const char* folder) {
    for (const char* root : {"/usr/lib/python3/dist-packages/pydicom/data/"}) {
        const std::string path = std::string(root) + folder;
        if (std::filesystem::is_directory(path)) return path;
    }
    return {};
}
} // namespace

std::string PydicomTestFiles() {
    return PydicomData("test_files");
}
std::string PydicomCharsetFiles() {
    return PydicomData("charset_files");
}

// Collects only regular .dcm files from both folders and skips an absent folder. Sorting keeps the
// order stable whatever order directory iteration gives.
std::vector<std::string> PydicomSampleFiles() {
    std::vector<std::string> files;
    for (const std::string& folder : {PydicomTestFiles(), PydicomCharsetFiles()}) {
        if (folder.empty()) continue;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.is_regular_file() && entry.path().extension() == ".dcm")
                files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Requires the FF FE byte-order mark and combines each byte pair low byte first. A trailing odd
// byte is dropped before the text is converted to UTF-8.
std::string ReadUtf16File(const std::string& path) {
    const std::string bytes = ReadAll(path);
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return "<no byte-order mark>";
    std::u16string text;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
        text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      static_cast<unsigned char>(bytes[i + 1]) << 8);
    return TextToUtf8(text);
}

// Loaded once, on the first call, and shared by every caller for the rest of the run.
DICOMDataDictionary* EmbeddedDictionary() {
    static const std::unique_ptr<DICOMDataDictionary> dictionary = [] {
        auto loaded = std::make_unique<DICOMDataDictionary>();
        loaded->ReadResource(DICOMDataDictionary::ResourceName);
        return loaded;
    }();
    return dictionary.get();
}

// Wraps the text in single quotes for the shell and turns each quote into '\'' (close, escaped
// quote, reopen). For example, it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Standard error goes to a file in folder and is read after the command ends, while standard
// output is captured through RunCommand.
DumpRun RunWithErrors(const std::string& command, const TempFolder& folder) {
    DumpRun run;
    const std::string errors = folder.path() + "/stderr.txt";
    run.out = RunCommand(command + " 2>" + Quote(errors), &run.exitCode);
    run.err = ReadAll(errors);
    return run;
}

// Runs the command through the shell and collects all of its standard output. The exit code is -1
// when popen fails or the child did not exit normally, for example when a signal killed it.
std::string RunCommand(const std::string& command, int* exitCode) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (exitCode != nullptr) *exitCode = -1;
        return out;
    }
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    const int status = pclose(pipe);
    if (exitCode != nullptr) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Restores the default action for these five signals and clears the signal mask, so the calling
// process blocks none of them.
void ResetSignalsInChild() {
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE})
        ::sigaction(signal, &defaultAction, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}
