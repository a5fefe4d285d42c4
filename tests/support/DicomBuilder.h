// Builds DICOM bytes for tests: elements in explicit or implicit VR, little or big endian, Part 10 files
// with preamble and meta group, sequences and items of defined or undefined length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class DICOMDataDictionary;

using Bytes = std::vector<std::uint8_t>;

enum class Encoding { ExplicitLittle, ImplicitLittle, ExplicitBig };

class DicomBuilder {
  public:
    explicit DicomBuilder(Encoding encoding = Encoding::ExplicitLittle) : encoding_(encoding) {}

    // 128 zero bytes and "DICM".
    DicomBuilder& Preamble();
    // The meta group in explicit little endian, with its group length, SOP class and instance UIDs and
    // the transfer syntax UID.
    DicomBuilder& Meta(std::string_view transferSyntax, std::string_view sopInstance = "1.2.3.4.5.6.7",
                       std::string_view sopClass = "1.2.840.10008.5.1.4.1.1.7");

    // One element in this builder's encoding (group 0002 always explicit little endian). The value is padded
    // to an even length unless pad is false. Numbers for binary VRs are given as raw bytes (see Le16 etc.).
    DicomBuilder& Element(std::uint16_t group, std::uint16_t element, std::string_view vr, const Bytes& value,
                          bool pad = true);
    DicomBuilder& Text(std::uint16_t group, std::uint16_t element, std::string_view vr,
                       std::string_view text);
    // Header only, with an explicit length field (for undefined or lying lengths).
    DicomBuilder& Header(std::uint16_t group, std::uint16_t element, std::string_view vr,
                         std::uint32_t length);
    // A sequence of undefined length; EndSequence writes its delimiter.
    DicomBuilder& BeginSequence(std::uint16_t group, std::uint16_t element, std::string_view vr = "SQ");
    DicomBuilder& EndSequence();
    // An item of undefined length; EndItem writes its delimiter.
    DicomBuilder& BeginItem();
    DicomBuilder& EndItem();
    // An item of defined length holding content.
    DicomBuilder& Item(const Bytes& content);
    DicomBuilder& Raw(const Bytes& bytes);
    DicomBuilder& Raw(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

    // The bytes of a number in this builder's byte order.
    Bytes U16(std::uint16_t value) const;
    Bytes U32(std::uint32_t value) const;

  private:
    void Put16(std::uint16_t value, bool big);
    void Put32(std::uint32_t value, bool big);
    void PutTag(std::uint16_t group, std::uint16_t element, bool big);
    bool BigFor(std::uint16_t group) const { return encoding_ == Encoding::ExplicitBig && group != 2; }
    bool ExplicitFor(std::uint16_t group) const {
        return encoding_ != Encoding::ImplicitLittle || group == 2;
    }

    Encoding encoding_;
    Bytes bytes_;
};

// A Part 10 file whose header has about `elements` elements: a content sequence of items with a few text
// and number elements each, then a small pixel data element. For benchmarks of large headers.
Bytes LargeHeader(int elements);

Bytes Le16(std::uint16_t value);
Bytes Le32(std::uint32_t value);
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes TextBytes(std::string_view text);

// A Part 10 file (preamble, "DICM", explicit little endian meta group) with its Transfer Syntax UID
// (0002,0010) replaced by uid and the meta group's length made to fit; the data set is kept as it is. Empty
// when the bytes hold no such meta group.
Bytes WithTransferSyntax(const Bytes& part10, std::string_view uid);

// A folder under the temporary folder, removed with everything in it when the object ends.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    // Writes bytes to name inside the folder and gives the full path.
    std::string Write(const std::string& name, const Bytes& bytes) const;

  private:
    std::string path_;
};

// Raw deflate (no zlib header, window bits -15), as deflated data sets and the dictionary hold it.
Bytes Deflate(const Bytes& data);
std::string Deflate(const std::string& data);
// The whole content of a file; empty when it cannot be read.
std::string ReadAll(const std::string& path);

// pydicom's sample files (Debian's python3-pydicom), or an empty path when the package is missing.
std::string PydicomTestFiles();
std::string PydicomCharsetFiles();
// The .dcm files directly in both folders, sorted; none when the package is missing.
std::vector<std::string> PydicomSampleFiles();
// The text of a UTF-16 LE file with byte-order mark (a header text file, an extraction file) as UTF-8,
// without the mark; "<no byte-order mark>" when the file does not begin with one.
std::string ReadUtf16File(const std::string& path);
// The embedded dictionary, loaded once for all the tests of the process.
DICOMDataDictionary* EmbeddedDictionary();
// Runs a shell command and gives what it printed on stdout; exitCode receives its exit status.
std::string RunCommand(const std::string& command, int* exitCode = nullptr);
// A text as one word of a shell command, whatever it holds (quotes included).
std::string Quote(const std::string& text);
// What a command printed on stdout and stderr, and its exit status.
struct DumpRun {
    int exitCode = -1;
    std::string out, err;
};
// Runs a shell command with its stderr kept in a file of folder.
DumpRun RunWithErrors(const std::string& command, const TempFolder& folder);
// For a forked child before it runs its part: the signals a test ends a process with (and SIGPIPE, SIGHUP)
// back to their default actions and none blocked, whatever the test program inherited (a background job of
// a script has SIGINT and SIGQUIT ignored, and an ignored signal stays ignored through exec).
// Async-signal-safe, for the child of a process with threads.
void ResetSignalsInChild();
