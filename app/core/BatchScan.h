// The batch folder scan: walks a folder (optionally with its sub-folders, narrowed by a wildcard), parses
// every DICOM file found and writes the header text of each to its own numbered text file. The pieces can be
// driven one step at a time, so that a window can show counts, let events run and stop on request between
// two steps; BatchScan strings them together file by file, keeping only one parsed file in memory at a time.
#pragma once

#include "FileServices.h"
#include "HeaderLines.h"
#include "HeaderText.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class DICOM;
class DICOMDataDictionary;
class FileStream;
class LogFile;
class TemporarySpace;

// The name of the header text file of the number-th DICOM file (from 1) of a batch: output folder, "/", the
// source's name without its folder, "." and the number with at least six digits, ".txt"; without output
// folder the full source path, the number and ".txt"; without source name "DICOMheader" and the number and
// ".txt" in the current folder.
std::u16string BatchOutputName(std::u16string_view outputFolder, std::u16string_view sourcePath,
                               std::uint32_t number);

// A file that could not be read (wholly) or whose header text could not be written, a folder that was
// skipped, or a piece of damage met in a file that was read.
struct BatchProblem {
    std::u16string path;
    std::u16string reason;
    bool damage = false; // the file was read, but is damaged (the reason tells where)
    bool note = false; // a remark on a file that was read (DICOM::GetSyntaxNote), neither damage nor failure
};

// The damage the last parse of dicom met, one line each, as DescribeAnomaly tells it; when more were met
// than kept, a last line counts the rest.
std::vector<std::u16string> DamageLines(const DICOM& dicom);
// True when the file changed while the object read it (cut short, rewritten, or another file in its place).
bool ChangedSinceParse(const DICOM& dicom);

// The files of a folder walk, one per call: first the entries of the folder that match the wildcard (names
// compared without regard to case, folders and devices left out), then, when asked, every sub-folder in
// the same way, depth first. Entries come in name order (regardless of case). Symbolic links to folders are
// not entered (links to files are given); a folder reached twice (a bind mount) is walked once. A folder that
// cannot be entered (not readable, or its path too long) is skipped and listed in Skipped(). Hidden
// files and folders are given and entered as any other. This is the one walk of every program.
class FolderWalk {
  public:
    FolderWalk(std::u16string folder, std::u16string wildcard, bool subFolders);
    ~FolderWalk();
    FolderWalk(const FolderWalk&) = delete;
    FolderWalk& operator=(const FolderWalk&) = delete;

    // False when the folder or the wildcard is empty or the folder cannot be listed.
    bool Start();
    // The full path of the next file; false when the walk is done or was stopped.
    bool Next(std::u16string& path);
    // The folders skipped during the last call of Next.
    const std::vector<BatchProblem>& Skipped() const { return skipped_; }
    // Ends the walk: the next call of Next gives false.
    void Stop() { stopped_ = true; }
    bool Stopped() const { return stopped_; }

    // Files given so far.
    std::uint32_t FilesSeen() const { return filesSeen_; }
    // The folder whose files are being given, and a number that changes whenever it changes.
    const std::u16string& CurrentFolder() const { return currentFolder_; }
    std::uint32_t FolderNumber() const { return folderNumber_; }

  private:
    struct Frame;
    bool Enter(const std::u16string& folder);

    std::u16string folder_, wildcard_;
    bool subFolders_ = false;
    bool stopped_ = false;
    std::uint32_t filesSeen_ = 0;
    std::uint32_t folderNumber_ = 0;
    std::u16string currentFolder_;
    std::vector<std::unique_ptr<Frame>> stack_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> visited_; // device and inode of folders entered
    std::vector<BatchProblem> skipped_;
};

// What became of one file of a batch.
enum class BatchFileStatus {
    NotDICOM,   // not a DICOM file: skipped
    Unreadable, // could not be opened or read
    Empty,      // recognised as DICOM, yet no element could be read: no header text
    Parsed,     // parsed completely
    Partial,    // parsed in part (a damaged file, or the time limit was reached)
};

struct BatchFile {
    BatchFileStatus status = BatchFileStatus::NotDICOM;
    std::unique_ptr<DICOM> dicom;       // the parsed object (Parsed, Partial)
    std::u16string reason;              // why, for Unreadable, Empty and Partial without damage lines
    std::vector<std::u16string> damage; // the damage the parse met (DamageLines), in any status but NotDICOM
    std::u16string note;                // the parse's DICOM::GetSyntaxNote, empty when none
};

// What the test of a file found: not DICOM (skipped), not readable at all, or DICOM.
enum class BatchTest { NotDICOM, Unreadable, DICOM };

// Tests whether the file is DICOM (IsDICOM or IsRawDICOM); for a file that cannot even be opened the reason
// goes to reason. opened, when given, may receive the DICOM file left open for its parse.
BatchTest TestBatchFile(const std::u16string& path, LogFile* log, std::u16string* reason,
                        std::unique_ptr<FileStream>* opened = nullptr);

// What a parsed object keeps of its file: nothing, when it is held for later (a batch list), or the open
// file, when its header is rendered at once, so that long values are read without opening it again.
// An inflated copy stays open either way: it has no name to be opened by.
enum class ParsedFile { Closed, KeptOpen };

// Parses a file that TestBatchFile found to be DICOM, as ParseBatchFile does after its test, through the
// file the test left open when there is one.
// space, when given, is the temporary folder's room that the inflated copies of several files made at once
// share.
BatchFile ParseTestedFile(const std::u16string& path, DICOMDataDictionary* dictionary, bool fullScan,
                          LogFile* log = nullptr, const std::function<void()>& beforeParse = nullptr,
                          ParsedFile keep = ParsedFile::Closed, std::unique_ptr<FileStream> opened = nullptr,
                          const TemporarySpace* space = nullptr);

// Tests the file and, when it is DICOM, parses it (the whole file with fullScan) and gives the object back
// without its read buffer, so that a parsed file held for later costs little more than its element table.
// beforeParse, when given, runs once the file is known to be DICOM, just before its parse (a window shows
// what it is doing and lets events run).
BatchFile ParseBatchFile(const std::u16string& path, DICOMDataDictionary* dictionary, bool fullScan,
                         LogFile* log = nullptr, const std::function<void()>& beforeParse = nullptr,
                         ParsedFile keep = ParsedFile::Closed);

// Renders the header of a parsed file (titled with sourcePath) and writes it to outputName. False with the
// reason in error when the header is empty or the file could not be written. progress is passed to the
// header build; beforeWrite runs between the build and the writing of the file. The file is written whole
// or not at all but without waiting for the disk (CommitSync::Unsynced): a batch writes thousands of files
// that a rerun makes again, and a wait for each would cost more than reading and rendering it.
// errorCode, when given, receives the system error of a failed write (ENOSPC for a full disk), else 0.
bool SaveBatchHeader(DICOM& dicom, std::u16string_view sourcePath, std::u16string_view outputName,
                     const DICOMDataDictionary* dictionary, std::u16string* error = nullptr,
                     const HeaderProgress& progress = nullptr,
                     const std::function<void()>& beforeWrite = nullptr,
                     TextFileEncoding encoding = TextFileEncoding::Utf16CrLf, int* errorCode = nullptr);

// Whether a write failed because the disk (or the user's quota) is full: the batch then stops, since every
// later file would fail the same way.
bool IsDiskFull(int errorCode);

// The batch's threads when none are asked for: one per core, as reading, rendering and writing keep a
// thread busy, but no more than kMaxDefaultBatchThreads.
constexpr unsigned kMaxDefaultBatchThreads = 8;
// The memory the threads of a batch share for the files they parse at once: each file takes its share,
// worked out from its size (a deflated one from the most it may inflate to), before its parse, and waits
// while the others hold too much; a file alone always runs. A file at the parser's record limit takes about
// a quarter of it, so that however many threads run, a batch of such files stays within about 1 GiB.
constexpr std::uint64_t kBatchMemoryBudget = 1ULL << 30;
// What the share of a file of fileSize bytes is (deflated: its data set is inflated first).
std::uint64_t BatchMemoryShare(std::uint64_t fileSize, bool deflated);
unsigned DefaultBatchThreads();

struct BatchSettings {
    std::u16string scanFolder;
    std::u16string outputFolder; // empty: each header text file goes next to its source
    std::u16string wildcard = u"*.*";
    bool subFolders = false;
    bool fullScan = false;
    // Files parsed and written at the same time, the calling thread's included (0: DefaultBatchThreads).
    // The files are still numbered and their problems reported in the order the walk finds them, and each
    // header text file is the same as one thread writes; with a log attached the batch runs on one thread,
    // so that the log reads file by file.
    unsigned threads = 1;
    // The header text files' form: the viewer's UTF-16 CR LF, or UTF-8 LF (orvane-dump --encoding utf-8).
    TextFileEncoding encoding = TextFileEncoding::Utf16CrLf;
    // When set, each parsed file is handed to render instead of getting a header text file: the text it
    // gives is handed out in found order by StepText (orvane-dump --csv), and no folder is written or locked.
    std::function<std::string(DICOM& dicom, const std::u16string& path)> render{};
    // When set, the files come from it, one per call (false when there are no more), instead of the folder
    // walk, and a file that is not DICOM is a problem like one that cannot be read.
    std::function<bool(std::u16string& path)> paths{};
};

// What stops a batch from starting, in the order the checks are made.
enum class BatchSettingsFault {
    None,
    ScanFolder,   // the scan folder is not given or is not a folder
    OutputFolder, // an output folder is given but is not a folder
    Wildcard,     // the wildcard is empty or names a folder ("/")
};

// The checks a batch passes before it starts, each made once; a program words the faults its own way.
struct BatchSettingsCheck {
    bool scanFolderFound = false;
    bool outputFolderFound = true; // also when no output folder is given
    bool wildcardValid = false;

    // The first fault in the order scan folder, output folder, wildcard; None when all pass.
    BatchSettingsFault FirstFault() const;
};

BatchSettingsCheck CheckBatchSettings(const BatchSettings& settings);

// A batch that streams: each step finds the next file, parses it, writes its header text file and releases
// it before the next step, so memory stays the same however many files there are. With several threads the
// walk runs ahead by a few files, which the threads parse and write; each step then reports the next file in
// found order once it is done, so the steps and their problems are those of one thread.
class BatchScan {
  public:
    BatchScan(BatchSettings settings, DICOMDataDictionary* dictionary, LogFile* log = nullptr);
    ~BatchScan();

    // Checks the folders, locks the folder written into (the output folder, else the scan folder) and
    // starts the walk. False with Error() telling why ("Cannot open folder '...'"); FolderInUse() when
    // another batch holds the folder.
    bool Start();
    bool FolderInUse() const { return folderLock_.Busy(); }
    // One file of the walk. False when the walk is done or was stopped.
    bool Step();
    // Ends the batch after the file in hand (and those already handed to other threads).
    void Stop() { walk_.Stop(); }

    const std::u16string& Error() const { return error_; }
    std::uint32_t FilesSeen() const { return settings_.paths ? listed_ : walk_.FilesSeen(); }
    std::uint32_t DICOMFound() const { return found_; }
    std::uint32_t HeadersWritten() const { return written_; }
    // Files the walk found that are readable but not DICOM.
    std::uint32_t NotDICOMFiles() const { return notDICOM_; }
    const std::u16string& CurrentFolder() const { return walk_.CurrentFolder(); }
    const std::u16string& CurrentFile() const { return currentFile_; }
    // The problems met by the last step: folders skipped, the file's damage (a line each), and whether it
    // could not be read or written. Only those are kept, so that memory stays the same whatever the batch
    // meets.
    const std::vector<BatchProblem>& StepProblems() const { return stepProblems_; }
    // The text render gave for the file of the last step (empty when it gave none).
    const std::string& StepText() const { return stepText_; }
    // Problems reported so far, damage lines included. The batch failed when a file could not be read or
    // written or a folder was skipped; DamagedFiles counts the files read that were damaged.
    std::uint32_t ProblemCount() const { return problemCount_ + damageLines_; }
    bool Failed() const { return problemCount_ != 0; }
    // The disk written to is full: the batch stopped at the first file that could not be written.
    bool DiskFull() const { return diskFull_; }
    std::uint32_t DamagedFiles() const { return damagedCount_; }
    // Files that could not be read whole or written (a listed file that is not DICOM counts among
    // NotDICOMFiles instead).
    std::uint32_t FailedFiles() const { return failedFiles_; }

  private:
    struct Slot;
    class Workers;
    void AddProblem(const std::u16string& path, const std::u16string& reason);
    void AddDamage(const std::u16string& path, const std::vector<std::u16string>& damage);
    // Finds the next file and tests it: a slot ready to be reported, or one a worker must finish; nullptr
    // when the walk is done and nothing is left to report.
    std::unique_ptr<Slot> NextSlot();
    void Finish(Slot& slot) const;
    void Report(Slot& slot);
    bool LockWrittenFolder();
    bool StartThreads();
    void StopForFullDisk();

    BatchSettings settings_;
    DICOMDataDictionary* dictionary_ = nullptr;
    LogFile* log_ = nullptr;
    FolderWalk walk_;
    std::u16string error_;
    std::u16string outputFolder_;
    std::u16string currentFile_;
    std::uint32_t found_ = 0;
    std::uint32_t written_ = 0;
    std::vector<BatchProblem> stepProblems_;
    std::string stepText_;
    std::uint32_t listed_ = 0; // files the paths gave
    std::uint32_t problemCount_ = 0;
    std::uint32_t damagedCount_ = 0;
    std::uint32_t failedFiles_ = 0;
    std::uint32_t damageLines_ = 0;
    std::uint32_t numbered_ = 0; // DICOM files found by the walk, reported or not
    std::uint32_t notDICOM_ = 0;
    bool walkDone_ = false;
    bool diskFull_ = false;
    FolderLock folderLock_;
    std::unique_ptr<TemporarySpace> temporarySpace_; // shared by the threads' inflated copies
    class Memory;
    std::unique_ptr<Memory> memory_;            // shared by the threads' parses
    std::deque<std::unique_ptr<Slot>> pending_; // in found order, oldest first
    std::unique_ptr<Workers> workers_;          // last: its threads end before the slots go
};
