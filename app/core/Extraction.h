// Element extraction: the elements of chosen (group, element) pairs, from every DICOM file under a folder,
// with their values in one text file. The viewer's extraction window and orvane-dump --extract share all of
// it: the requests, the walk, the matching, the line format and the writing of the file. The file is
// written as the files are read, so that only the file in hand is held in memory however many match; it is
// put in place whole when the walk ends, or not at all.
#pragma once

#include "BatchScan.h"
#include "HeaderText.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class DICOM;
class DICOMDataDictionary;
class LogFile;
struct DICOMTag;

// One requested pair, with the text its value must differ from (8-bit text, the system code page).
struct ExtractRequest {
    std::uint32_t Element = 0;
    std::uint32_t Group = 0;
    std::optional<std::string> OnlyIfDifferent; // none: every value is written
};

using ExtractRequests = std::vector<ExtractRequest>;

// The number the hexadecimal digits at the start of text make (at most 128 of them, either case, in 32-bit
// arithmetic); 0 when text does not start with one.
std::uint32_t HexToInt(std::string_view text);

// Appends the request unless its pair is listed already: true when appended.
bool AddExtractRequest(ExtractRequests& requests, ExtractRequest request);

// The extraction window's line for a pair: group and element in lower-case hexadecimal, "10 - 10".
std::u16string ExtractMemoLine(std::uint32_t group, std::uint32_t element);

// A difference text typed or given on the command line, as the 8-bit text the values are compared with.
std::string DifferenceText(std::u16string_view text);

// One element's line: "(0x0010),(0x0010)  PN           8 : Doe^John", the tag in lower-case hexadecimal,
// the VR the parser gave (two blanks for none), the length right-aligned in 10 characters (nothing for the
// delimitation tags) and the whole value text of the header.
std::u16string ExtractionElementLine(DICOM& dicom, DICOMTag& element);

// The lines of one parsed file, in request order and, for each request, in table order: " NAME", a line per
// element written, an empty line; no line at all when no element is written. The number of element lines.
std::size_t ExtractionLines(DICOM& dicom, std::u16string_view displayName, const ExtractRequests& requests,
                            const std::function<void(std::u16string&& line)>& sink);

// Why path may not take the extraction file, or an empty text: it may be new, a regular file that is not
// DICOM, a device or a pipe, or a symbolic link to one of those (written where it points); a DICOM file or
// a folder is never replaced (ResolveOutputTarget).
std::u16string ExtractionTargetProblem(std::u16string_view path);

// The extraction file being written: Open, Add each parsed file, Commit. Until Commit the file at the path
// is untouched; an extraction file that is never committed leaves nothing behind (a device or a pipe gets
// the lines as they are made).
class ExtractionFile {
  public:
    explicit ExtractionFile(TextFileEncoding encoding = TextFileEncoding::Utf16CrLf);
    ~ExtractionFile();
    ExtractionFile(const ExtractionFile&) = delete;
    ExtractionFile& operator=(const ExtractionFile&) = delete;

    // False with Error() when the target is refused (ExtractionTargetProblem) or cannot be created.
    bool Open(std::u16string_view path);
    // Writes the lines of one parsed file: true when it had any.
    bool Add(DICOM& dicom, std::u16string_view displayName, const ExtractRequests& requests);
    // Puts the file in place: false with Error() when anything failed.
    bool Commit();
    // Leaves the target as it was.
    void Abandon();
    // The end of a run: Commit when any DICOM file was found, else Abandon and false with an empty Error().
    bool Finish(bool dicomFound);
    bool IsOpen() const { return writer_ != nullptr; }
    const std::u16string& Error() const { return error_; }

  private:
    TextFileEncoding encoding_;
    std::unique_ptr<HeaderTextWriter> writer_;
    OutputTarget target_;
    std::u16string error_;
};

// The walk of an extraction: every file under folder, in every sub-folder (hidden ones too), with the batch
// scan's rules for links and folders reached twice.
std::unique_ptr<FolderWalk> MakeExtractionWalk(const std::u16string& folder);

struct ExtractionSettings {
    std::u16string folder;
    std::u16string outputFile;
    ExtractRequests requests;
    bool fullScan = false;
    TextFileEncoding encoding = TextFileEncoding::Utf16CrLf;
};

// The extraction of a folder, one file a step, for the console.
class Extraction {
  public:
    Extraction(ExtractionSettings settings, DICOMDataDictionary* dictionary, LogFile* log = nullptr);
    ~Extraction();

    // Checks the folder and the output file and starts the walk: false with Error() telling why.
    bool Start();
    // One file of the walk. False when the walk is done or was stopped.
    bool Step();
    // Ends the walk after the file in hand.
    void Stop() { walk_->Stop(); }
    // Puts the extraction file in place when a DICOM file was found; false with Error() when it could not
    // be written, false with an empty Error() when there was nothing to write.
    bool Finish();

    const std::u16string& Error() const { return error_; }
    std::uint32_t FilesSeen() const { return walk_->FilesSeen(); }
    std::uint32_t DICOMFound() const { return found_; }
    std::uint32_t FilesWithLines() const { return withLines_; }
    // Files found that are readable but not DICOM.
    std::uint32_t NotDICOMFiles() const { return notDICOM_; }
    const std::u16string& CurrentFolder() const { return walk_->CurrentFolder(); }
    // As BatchScan's: the problems of the last step, and the totals.
    const std::vector<BatchProblem>& StepProblems() const { return stepProblems_; }
    bool Failed() const { return failed_; }
    std::uint32_t DamagedFiles() const { return damagedCount_; }

  private:
    void Read(const std::u16string& path);

    ExtractionSettings settings_;
    DICOMDataDictionary* dictionary_ = nullptr;
    LogFile* log_ = nullptr;
    std::unique_ptr<FolderWalk> walk_;
    ExtractionFile file_;
    std::u16string error_;
    std::uint32_t found_ = 0;
    std::uint32_t withLines_ = 0;
    std::uint32_t notDICOM_ = 0;
    std::vector<BatchProblem> stepProblems_;
    bool failed_ = false;
    std::uint32_t damagedCount_ = 0;
};
