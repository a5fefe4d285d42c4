/*
 * Writes chosen elements of the DICOM files in a folder to one text file. Start opens the folder
 * walk and the output. Each Step takes one file, parses it with ParseBatchFile and passes it to
 * ExtractionFile::Add, which writes through ExtractionLines: a name line, an escaped line per
 * matching element, and a blank line. Step also collects problems and counts files, damaged files
 * and files with lines. Finish commits the output only when some DICOM file was found, and
 * abandons it otherwise. HexToInt, AddExtractRequest and ExtractMemoLine serve callers that build
 * the requests.
 */
#include "Extraction.h"

#include "ConsoleText.h"
#include "DICOM.h"
#include "FileServices.h"
#include "TextFunctions.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <new>

namespace {

// Keys are group<<16 | element; the two delimiters get no length column.
constexpr std::uint32_t kItemDelimiter = 0xFFFEE00D;
constexpr std::uint32_t kSequenceDelimiter = 0xFFFEE0DD;
// A value is compared with the difference text by its first bytes, up to its first zero byte.
constexpr std::size_t kComparedBytes = 1024;
// The text an unloaded or undefined-length value compares as.
constexpr char kNotLoaded[] = "[data not loaded]";
constexpr std::size_t kMostHexDigits = 128;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void AppendLowerHex4(std::u16string& text, std::uint32_t value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%.4x", value);
    text.append(digits, digits + std::char_traits<char>::length(digits));
}

bool Matches(const DICOMTag& record, const ExtractRequest& request) {
    return (record.group & 0xFFFF) == request.Group && (record.element & 0xFFFF) == request.Element;
}

// What a value is compared with: its bytes up to the first zero byte, at most kComparedBytes of them.
std::string ComparisonText(const DICOMTag& record) {
    if (record.data == nullptr || record.length == kUndefinedLength) return kNotLoaded;
    const char* bytes = reinterpret_cast<const char*>(record.data);
    // Only bytes copied into memory count, at most 1024; the value "ABC\0\0" compares as "ABC".
    const std::size_t size = std::min<std::size_t>(CopiedBytes(record), kComparedBytes);
    return std::string(bytes, std::find(bytes, bytes + size, '\0'));
}

bool Written(const DICOMTag& record, const ExtractRequest& request) {
    // Without OnlyIfDifferent every match is written.
    return !request.OnlyIfDifferent || ComparisonText(record) != *request.OnlyIfDifferent;
}

} // namespace

// Reads leading hex digits up to the first other character: "1A2g" gives 0x1A2. Unsigned
// arithmetic wraps, so "123456789" gives 0x23456789.
std::uint32_t HexToInt(std::string_view text) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < text.size() && i < kMostHexDigits; ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0) break;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// Duplicates are judged by group and element alone; a second request for the same tag is refused
// even with a different OnlyIfDifferent.
bool AddExtractRequest(ExtractRequests& requests, ExtractRequest request) {
    const bool listed = std::any_of(requests.begin(), requests.end(), [&](const ExtractRequest& other) {
        return other.Group == request.Group && other.Element == request.Element;
    });
    if (listed) return false;
    requests.push_back(std::move(request));
    return true;
}

std::u16string ExtractMemoLine(std::uint32_t group, std::uint32_t element) {
    char text[32];
    // Lowercase and unpadded: group 0x10 and element 0x20 give "10 - 20".
    std::snprintf(text, sizeof text, "%x - %x", group, element);
    return WidenText(text);
}

std::string DifferenceText(std::u16string_view text) {
    return NarrowText(text);
}

std::u16string ExtractionElementLine(DICOM& dicom, DICOMTag& element) {
    std::u16string line = u"(0x";
    AppendLowerHex4(line, element.group & 0xFFFF);
    line += u"),(0x";
    AppendLowerHex4(line, element.element & 0xFFFF);
    line += u")  ";
    // Two spaces keep the columns aligned when there are no letters to show.
    if (element.vr == 0 || element.vr == kUnknownRawVR) {
        line += u"  ";
    } else {
        const char letters[2] = {static_cast<char>(element.vr & 0xFF),
                                 static_cast<char>((element.vr >> 8) & 0xFF)};
        line += WidenText(std::string_view(letters, 2));
    }
    line += u"  ";
    const std::uint32_t key = (element.group & 0xFFFF) << 16 | (element.element & 0xFFFF);
    if (key != kItemDelimiter && key != kSequenceDelimiter) {
        char size[16];
        // Right-aligned in ten places; the length goes through a signed cast, so 0xFFFFFFFF prints
        // as -1.
        std::snprintf(size, sizeof size, "%10d", static_cast<int>(static_cast<std::int32_t>(element.length)));
        line += WidenText(size);
    }
    line += u" : ";
    // Texts through the object's character set: the top-level Specific Character Set the parse read (for the
    // elements of items too).
    line += FormatValue(&dicom, &element, dicom.characterSet);
    return line;
}

std::size_t ExtractionLines(DICOM& dicom, std::u16string_view displayName, const ExtractRequests& requests,
                            const std::function<void(std::u16string&& line)>& sink) {
    DICOMTag* tags = dicom.GetHeader();
    const std::int32_t count = dicom.GetTagCount();
    if (tags == nullptr || count < 1) return 0;
    std::size_t written = 0;
    // Lines follow request order, and each request scans every record, so a tag found in several
    // items gives several lines.
    for (const ExtractRequest& request : requests) {
        for (std::int32_t i = 0; i < count; ++i) {
            if (!Matches(tags[i], request) || !Written(tags[i], request)) continue;
            // Control characters and line ends in a name or a value would split or fake lines: escaped.
            if (written++ == 0) sink(u" " + EscapedText(displayName));
            sink(EscapedText(ExtractionElementLine(dicom, tags[i])));
        }
    }
    if (written > 0) sink(std::u16string());
    return written;
}

std::u16string ExtractionTargetProblem(std::u16string_view path) {
    if (path.empty()) return u"no file name";
    return ResolveOutputTarget(path).problem;
}

// ---- ExtractionFile ----

ExtractionFile::ExtractionFile(TextFileEncoding encoding) : encoding_(encoding) {}

ExtractionFile::~ExtractionFile() = default;

// Drops any earlier uncommitted output before opening another.
bool ExtractionFile::Open(std::u16string_view path) {
    Abandon();
    if (path.empty()) {
        error_ = u"no file name";
        return false;
    }
    target_ = ResolveOutputTarget(path);
    auto writer = std::make_unique<HeaderTextWriter>(encoding_);
    if (!writer->OpenUserOutput(target_)) {
        error_ = writer->Error();
        return false;
    }
    error_.clear();
    writer_ = std::move(writer);
    return true;
}

bool ExtractionFile::Add(DICOM& dicom, std::u16string_view displayName, const ExtractRequests& requests) {
    if (!writer_) return false;
    HeaderLine line;
    // True only when at least one line was written.
    return ExtractionLines(dicom, displayName, requests, [&](std::u16string&& text) {
               line.text = std::move(text);
               writer_->Add(line);
           }) > 0;
}

bool ExtractionFile::Commit() {
    if (!writer_) {
        if (error_.empty()) error_ = u"not open";
        return false;
    }
    // A DICOM file or a folder put at the file's name since the walk began is not replaced either.
    error_.clear();
    // Before commit, a file target is resolved again.
    if (target_.kind == OutputKind::File) error_ = ResolveOutputTarget(target_.path).problem;
    const bool committed = error_.empty() && writer_->Commit();
    // The writer is released either way, so a second Commit fails with "not open" unless an error
    // is already set.
    if (!committed && error_.empty()) error_ = writer_->Error();
    writer_.reset();
    return committed;
}

void ExtractionFile::Abandon() {
    writer_.reset();
}

// With no DICOM file, nothing is written, and the empty error lets the caller tell this apart from
// a write failure.
bool ExtractionFile::Finish(bool dicomFound) {
    if (dicomFound) return Commit();
    Abandon();
    error_.clear();
    return false;
}

std::unique_ptr<FolderWalk> MakeExtractionWalk(const std::u16string& folder) {
    return std::make_unique<FolderWalk>(folder, u"*.*", true);
}

// ---- Extraction ----

Extraction::Extraction(ExtractionSettings settings, DICOMDataDictionary* dictionary, LogFile* log)
    : settings_(std::move(settings)), dictionary_(dictionary), log_(log),
      walk_(MakeExtractionWalk(settings_.folder)), file_(settings_.encoding) {}

Extraction::~Extraction() = default;

bool Extraction::Start() {
    error_.clear();
    // An empty or absent folder, or a walk that cannot start, stops the run here.
    if (settings_.folder.empty() || DirectoryExists(settings_.folder) == 0 || !walk_->Start()) {
        error_ = u"Cannot open folder '" + settings_.folder + u"'";
        return false;
    }
    if (!file_.Open(settings_.outputFile)) {
        error_ = u"cannot write '" + settings_.outputFile + u"': " + file_.Error();
        // After a failed Start, nothing is left running.
        walk_->Stop();
        return false;
    }
    return true;
}

// True while the walk has more files, or when its end still brought skip problems to report;
// callers read the step's problems after each call.
bool Extraction::Step() {
    stepProblems_.clear();
    std::u16string path;
    const bool more = walk_->Next(path);
    for (const BatchProblem& skipped : walk_->Skipped()) {
        stepProblems_.push_back(skipped);
        failed_ = true;
    }
    if (!more) return !stepProblems_.empty();
    try {
        Read(path);
    } catch (const std::bad_alloc&) {
        stepProblems_.push_back({path, u"not enough memory to read it", false});
        failed_ = true;
    }
    return true;
}

void Extraction::Read(const std::u16string& path) {
    // The file stays open until its values are read: they come from the file that was parsed.
    BatchFile file =
        ParseBatchFile(path, dictionary_, settings_.fullScan, log_, nullptr, ParsedFile::KeptOpen);
    // A note is reported without marking the run failed.
    if (!file.note.empty()) stepProblems_.push_back({path, file.note, false, true});
    if (file.status == BatchFileStatus::NotDICOM) {
        ++notDICOM_;
        return;
    }
    const bool added = file.dicom && file_.Add(*file.dicom, path, settings_.requests);
    // Reading the values may find the file changed since its parse: damage too.
    const std::vector<std::u16string> damage = file.dicom ? DamageLines(*file.dicom) : std::move(file.damage);
    for (const std::u16string& line : damage) stepProblems_.push_back({path, line, true});
    if (!damage.empty()) ++damagedCount_;
    if (!file.reason.empty()) {
        stepProblems_.push_back({path, file.reason, false});
        failed_ = true;
    }
    // Unreadable files are not counted as found, so they cannot make Finish commit.
    if (file.status == BatchFileStatus::Unreadable) return;
    ++found_;
    if (added) ++withLines_;
}

bool Extraction::Finish() {
    error_.clear();
    // An error is set only when DICOM files were found but the output could not be written.
    if (file_.Finish(found_ != 0)) return true;
    if (found_ != 0) error_ = u"cannot write '" + settings_.outputFile + u"': " + file_.Error();
    return false;
}
