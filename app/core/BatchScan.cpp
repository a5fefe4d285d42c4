#include "BatchScan.h"

#include "DICOM.h"
#include "FileServices.h"
#include "FileStream.h"
#include "HeaderText.h"
#include "LogFile.h"
#include "SafeFileWriter.h"
#include "TemporaryFiles.h"
#include "TextFunctions.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Files the walk may find ahead of the reports: enough that no thread waits for one while a slow file holds
// up the reports, few enough that the files they hold open stay far below the usual limit of 1,024.
constexpr std::size_t kSlotsAhead = 64;

// The most bytes a name in a folder may have (NAME_MAX of Linux file systems).
constexpr std::size_t kMaxNameBytes = 255;

std::u16string NumberText(std::uint32_t number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%.6u", number);
    return WidenText(digits);
}

// A symbolic link whose target is missing: it is listed among the files, so that it is reported as unreadable
// rather than passed over.
bool IsDanglingLink(const std::u16string& path) {
    // A link to itself (or a loop of links) leads nowhere either.
    const FileKind kind = GetFileStatus(path).kind;
    return kind == FileKind::Missing || kind == FileKind::Unknown;
}

// The names of the entries of folder that match pattern, in name order without regard to case: the folders,
// or else the files (devices and pipes left out, they would block a read).
std::vector<std::u16string> ListFolder(const std::u16string& folder, std::u16string_view pattern,
                                       bool wantFolders) {
    std::vector<std::u16string> names;
    SearchRecord record;
    // Hidden entries are files and folders like any other: nothing below the folder is passed over unsaid.
    const int mask = wantFolders ? FileAttrDirectory | FileAttrHidden : FileAttrAnyFile & ~FileAttrDirectory;
    for (int found = FindFirst(JoinPath(folder, pattern), mask, record); found == 0;
         found = FindNext(record)) {
        if (wantFolders) {
            // A link to a folder is not entered (as find does by default): it may lead out of the tree.
            if ((record.Attr & FileAttrDirectory) != 0 && (record.Attr & FileAttrSymLink) == 0)
                names.push_back(record.Name);
        } else if ((record.Attr & FileAttrSysFile) == 0 ||
                   ((record.Attr & FileAttrSymLink) != 0 && IsDanglingLink(JoinPath(folder, record.Name)))) {
            names.push_back(record.Name);
        }
    }
    FindClose(record);
    // Name order regardless of case (as a desktop lists them), then by bytes so that the order is total.
    std::vector<std::pair<std::u16string, std::u16string>> keyed;
    keyed.reserve(names.size());
    for (std::u16string& name : names) {
        std::u16string key = name;
        for (char16_t& c : key)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        keyed.emplace_back(std::move(key), std::move(name));
    }
    std::sort(keyed.begin(), keyed.end());
    names.clear();
    for (auto& entry : keyed) names.push_back(std::move(entry.second));
    return names;
}

} // namespace

std::u16string BatchOutputName(std::u16string_view outputFolder, std::u16string_view sourcePath,
                               std::uint32_t number) {
    if (sourcePath.empty()) return u"DICOMheader" + NumberText(number) + u".txt";
    const std::u16string suffix = u"." + NumberText(number) + u".txt";
    // A source name near the system's limit is shortened (whole characters) so that the number still fits.
    const std::u16string whole = GetFileName(sourcePath);
    const std::u16string name = CutToUtf8Bytes(whole, kMaxNameBytes - suffix.size());
    if (outputFolder.empty())
        return std::u16string(sourcePath.substr(0, sourcePath.size() - whole.size())) + name + suffix;
    return JoinPath(outputFolder, name) + suffix;
}

// ---- FolderWalk ----

struct FolderWalk::Frame {
    std::u16string folder;
    std::vector<std::u16string> files;
    std::size_t nextFile = 0;
    bool foldersListed = false;
    std::vector<std::u16string> folders;
    std::size_t nextFolder = 0;
};

FolderWalk::FolderWalk(std::u16string folder, std::u16string wildcard, bool subFolders)
    : folder_(std::move(folder)), wildcard_(std::move(wildcard)), subFolders_(subFolders) {}

FolderWalk::~FolderWalk() = default;

bool FolderWalk::Start() {
    stack_.clear();
    visited_.clear();
    skipped_.clear();
    filesSeen_ = 0;
    stopped_ = false;
    // The wildcard narrows names within each folder; it cannot name another folder.
    if (folder_.empty() || wildcard_.empty() || wildcard_.find(u'/') != std::u16string::npos) return false;
    const std::u16string folder = GetFullPath(folder_);
    if (folder.empty() || DirectoryExists(folder) == 0) return false;
    return Enter(folder);
}

bool FolderWalk::Enter(const std::u16string& folder) {
    const FileStatus status = GetFileStatus(folder);
    int error = status.error;
    if (error == 0) error = status.kind == FileKind::Folder ? FolderAccessError(folder) : ENOTDIR;
    if (error != 0) {
        // Too deep a path, or a folder that may not be read: reported, and the walk goes on.
        skipped_.push_back({folder, u"folder skipped: " + SystemErrorText(error)});
        return false;
    }
    const std::pair<std::uint64_t, std::uint64_t> identity{status.device, status.inode};
    if (std::find(visited_.begin(), visited_.end(), identity) != visited_.end()) return false;
    visited_.push_back(identity);

    auto frame = std::make_unique<Frame>();
    frame->folder = folder;
    frame->files = ListFolder(folder, wildcard_, false);
    stack_.push_back(std::move(frame));
    currentFolder_ = folder;
    ++folderNumber_;
    return true;
}

bool FolderWalk::Next(std::u16string& path) {
    skipped_.clear();
    while (!stopped_ && !stack_.empty()) {
        Frame& frame = *stack_.back();
        if (frame.nextFile < frame.files.size()) {
            path = JoinPath(frame.folder, frame.files[frame.nextFile++]);
            ++filesSeen_;
            return true;
        }
        frame.files.clear();
        frame.files.shrink_to_fit();
        if (subFolders_ && !frame.foldersListed) {
            frame.foldersListed = true;
            // Every sub-folder, whatever its name.
            frame.folders = ListFolder(frame.folder, u"*", true);
        }
        if (frame.nextFolder < frame.folders.size()) {
            const std::u16string sub = JoinPath(frame.folder, frame.folders[frame.nextFolder++]);
            Enter(sub); // a folder that cannot be entered is skipped
            continue;
        }
        stack_.pop_back();
    }
    return false;
}

// ---- one file ----

bool ChangedSinceParse(const DICOM& dicom) {
    const std::vector<DICOMAnomaly>& anomalies = dicom.GetAnomalies();
    return std::any_of(anomalies.begin(), anomalies.end(), [](const DICOMAnomaly& anomaly) {
        return anomaly.kind == DICOMAnomalyKind::FileChanged;
    });
}

std::vector<std::u16string> DamageLines(const DICOM& dicom) {
    std::vector<std::u16string> lines;
    for (const DICOMAnomaly& anomaly : dicom.GetAnomalies())
        lines.push_back(TextFromUtf8(DescribeAnomaly(anomaly)));
    if (dicom.GetAnomalyCount() > dicom.GetAnomalies().size())
        lines.push_back(u"and " +
                        TextFromUtf8(std::to_string(dicom.GetAnomalyCount() - dicom.GetAnomalies().size())) +
                        u" more pieces of damage");
    return lines;
}

BatchTest TestBatchFile(const std::u16string& path, LogFile* log, std::u16string* reason,
                        std::unique_ptr<FileStream>* opened) {
    std::unique_ptr<FileStream> stream;
    if (IsDICOM(path, log, stream) != 0) {
        if (opened != nullptr) *opened = std::move(stream);
        return BatchTest::DICOM;
    }
    if (IsRawDICOM(path) != 0) return BatchTest::DICOM;
    // Not DICOM, or not readable at all: only the latter is a problem.
    FileStream probe;
    if (probe.OpenRead(path) != 0) return BatchTest::NotDICOM;
    if (reason != nullptr) *reason = u"cannot be read: " + probe.ErrorMessage();
    return BatchTest::Unreadable;
}

BatchFile ParseBatchFile(const std::u16string& path, DICOMDataDictionary* dictionary, bool fullScan,
                         LogFile* log, const std::function<void()>& beforeParse, ParsedFile keep) {
    BatchFile result;
    std::unique_ptr<FileStream> opened;
    switch (TestBatchFile(path, log, &result.reason, &opened)) {
    case BatchTest::NotDICOM:
        return result;
    case BatchTest::Unreadable:
        result.status = BatchFileStatus::Unreadable;
        return result;
    case BatchTest::DICOM:
        break;
    }
    return ParseTestedFile(path, dictionary, fullScan, log, beforeParse, keep, std::move(opened));
}

BatchFile ParseTestedFile(const std::u16string& path, DICOMDataDictionary* dictionary, bool fullScan,
                          LogFile* log, const std::function<void()>& beforeParse, ParsedFile keep,
                          std::unique_ptr<FileStream> opened, const TemporarySpace* space) {
    BatchFile result;
    if (beforeParse) beforeParse();
    auto dicom = std::make_unique<DICOM>(log);
    dicom->SetTemporarySpace(space);
    dicom->SetFileName(path);
    if (opened != nullptr) dicom->AdoptStream(std::move(opened));
    dicom->SetDictionary(dictionary);
    // Whoever asks for the dump of the first read buffer wants to read it afterwards.
    if (log != nullptr && log->HasLevel(8)) dicom->KeepDumpFile();
    const int parsed = dicom->ParseHeader(fullScan);
    // Keep no read window and, unless asked or it holds an inflated copy, no open file per parsed object.
    if (keep == ParsedFile::Closed && !dicom->IsInflated()) dicom->CloseStream();
    dicom->ReleaseBuffer();
    result.damage = DamageLines(*dicom);
    result.note = TextFromUtf8(dicom->GetSyntaxNote());
    if (dicom->GetTagCount() < 1) {
        result.status = BatchFileStatus::Empty;
        result.reason = u"no element could be read";
        return result;
    }
    result.status = parsed != 0 ? BatchFileStatus::Parsed : BatchFileStatus::Partial;
    if (parsed == 0 && result.damage.empty()) result.reason = u"read only in part (the parse failed)";
    result.dicom = std::move(dicom);
    return result;
}

bool SaveBatchHeader(DICOM& dicom, std::u16string_view sourcePath, std::u16string_view outputName,
                     const DICOMDataDictionary* dictionary, std::u16string* error,
                     const HeaderProgress& progress, const std::function<void()>& beforeWrite,
                     TextFileEncoding encoding, int* errorCode) {
    if (errorCode != nullptr) *errorCode = 0;
    if (dicom.GetHeader() == nullptr) {
        if (error != nullptr) *error = u"no element could be read";
        return false;
    }
    if (beforeWrite) beforeWrite();
    // The lines go to the file as they are made: a header of millions of lines is never held whole.
    HeaderTextWriter writer(encoding);
    if (writer.Open(outputName)) {
        BuildHeader(
            &dicom, sourcePath, dictionary, [&writer](HeaderLine&& line) { writer.Add(line); }, progress);
        // Values that could not be read from a file changed since its parse: no header text that mixes
        // the two, or shows what is not in either.
        if (ChangedSinceParse(dicom)) {
            if (error != nullptr) *error = u"the file changed after it was read: no header text written";
            return false;
        }
        if (writer.Commit(CommitSync::Unsynced)) return true;
    }
    if (error != nullptr) *error = u"cannot write '" + std::u16string(outputName) + u"': " + writer.Error();
    if (errorCode != nullptr) *errorCode = writer.ErrorCode();
    return false;
}

bool IsDiskFull(int errorCode) {
    return errorCode == ENOSPC || errorCode == EDQUOT;
}

// ---- the batch's memory ----

namespace {

// Memory a parse and its header text take per record of the element table: about twice what bench_hostile
// measures on files at the record limit (70 bytes), for what it does not show. Every element takes at
// least 8 bytes of the file.
constexpr std::uint64_t kBytesPerRecord = 160;
constexpr std::uint64_t kSmallestElement = 8;
// The most a deflated data set inflates to per byte of the file (zlib's largest ratio).
constexpr std::uint64_t kLargestInflation = 1032;

// Whether the first bytes of the open file name the deflated transfer syntax.
bool LooksDeflated(FileStream* stream) {
    if (stream == nullptr) return false;
    std::string bytes(4096, '\0');
    const std::int64_t position = stream->Position();
    if (stream->Seek(0) != 0) return false;
    const std::int64_t got = stream->Read(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    stream->Seek(position < 0 ? 0 : position);
    if (got <= 0) return false;
    bytes.resize(static_cast<std::size_t>(got));
    return bytes.find("1.2.840.10008.1.2.1.99") != std::string::npos;
}

} // namespace

std::uint64_t BatchMemoryShare(std::uint64_t fileSize, bool deflated) {
    const std::uint64_t bytes = deflated && fileSize < UINT64_MAX / kLargestInflation
                                    ? fileSize * kLargestInflation
                                    : (deflated ? UINT64_MAX : fileSize);
    const std::uint64_t records = std::min<std::uint64_t>(bytes / kSmallestElement + 1, kDefaultRecordLimit);
    return records * kBytesPerRecord;
}

// The budget the threads' parses share: a share is taken before a parse, waiting while the others hold too
// much (a thread alone always takes its share), and given back when the file is done.
class BatchScan::Memory {
  public:
    explicit Memory(std::uint64_t budget) : budget_(budget) {}
    void Take(std::uint64_t share) {
        std::unique_lock<std::mutex> guard(lock_);
        freed_.wait(guard, [&] { return held_ == 0 || held_ + share <= budget_; });
        held_ += share;
    }
    void Give(std::uint64_t share) {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            held_ -= share;
        }
        freed_.notify_all();
    }

  private:
    std::uint64_t budget_;
    std::uint64_t held_ = 0;
    std::mutex lock_;
    std::condition_variable freed_;
};

// ---- BatchScan ----

// One file of the walk from its finding to its report: what the walk met before it, its test, and what
// parsing and writing it gave.
struct BatchScan::Slot {
    std::vector<BatchProblem> skipped; // folders skipped before the file was found
    bool hasFile = false;              // false: only skipped folders to report, at the end of the walk
    std::u16string path;
    std::uint32_t number = 0; // its number among the DICOM files found; 0 when it is none
    std::vector<std::u16string> damage;
    std::u16string note;                  // reported before the damage lines, not counted as a problem
    std::vector<std::u16string> problems; // after the damage lines, in the order they arose
    std::unique_ptr<FileStream> opened;   // a DICOM file as its test left it open, for its parse
    bool written = false;
    std::string text;      // what the batch's render gave
    bool diskFull = false; // its header text could not be written for want of space
    bool done = false;     // guarded by the workers' lock while workers run
    bool notDICOM = false; // the test found no DICOM file (a problem only when it was listed)
};

// The threads that finish files beside the calling thread, which walks, tests and reports, and finishes
// queued files itself while it waits for the next one to report: so that no core idles and no thread
// sleeps while there is work.
class BatchScan::Workers {
  public:
    Workers(const BatchScan& batch, unsigned count) : batch_(batch) {
        try {
            for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
        } catch (...) {
            // The threads started so far end before the failure is passed on.
            Quit();
            throw;
        }
    }
    ~Workers() { Quit(); }
    void Add(Slot* slot) {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            jobs_.push_back(slot);
        }
        wake_.notify_one();
    }
    void WaitFor(const Slot& slot) {
        std::unique_lock<std::mutex> guard(lock_);
        while (!slot.done) {
            if (jobs_.empty()) {
                finished_.wait(guard);
                continue;
            }
            Slot* job = TakeJob();
            guard.unlock();
            batch_.Finish(*job);
            guard.lock();
            job->done = true;
        }
    }

  private:
    void Quit() {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            quit_ = true;
            jobs_.clear();
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    Slot* TakeJob() {
        Slot* job = jobs_.front();
        jobs_.pop_front();
        return job;
    }
    void Run() {
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [&] { return quit_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                slot = TakeJob();
            }
            batch_.Finish(*slot);
            {
                const std::lock_guard<std::mutex> guard(lock_);
                slot->done = true;
            }
            // Only the calling thread waits for finished files.
            finished_.notify_one();
        }
    }

    const BatchScan& batch_;
    std::mutex lock_;
    std::condition_variable wake_, finished_;
    std::deque<Slot*> jobs_;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

unsigned DefaultBatchThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDefaultBatchThreads);
}

BatchScan::BatchScan(BatchSettings settings, DICOMDataDictionary* dictionary, LogFile* log)
    : settings_(std::move(settings)), dictionary_(dictionary), log_(log),
      walk_(settings_.scanFolder, settings_.wildcard, settings_.subFolders) {}

BatchScan::~BatchScan() = default;

BatchSettingsFault BatchSettingsCheck::FirstFault() const {
    if (!scanFolderFound) return BatchSettingsFault::ScanFolder;
    if (!outputFolderFound) return BatchSettingsFault::OutputFolder;
    if (!wildcardValid) return BatchSettingsFault::Wildcard;
    return BatchSettingsFault::None;
}

BatchSettingsCheck CheckBatchSettings(const BatchSettings& settings) {
    BatchSettingsCheck check;
    check.scanFolderFound = !settings.scanFolder.empty() && DirectoryExists(settings.scanFolder) != 0;
    if (!settings.outputFolder.empty()) {
        const std::u16string outputFolder = GetFullPath(settings.outputFolder);
        check.outputFolderFound = !outputFolder.empty() && DirectoryExists(outputFolder) != 0;
    }
    // The wildcard narrows the names within each folder; it cannot lead to another folder.
    check.wildcardValid = !settings.wildcard.empty() && settings.wildcard.find(u'/') == std::u16string::npos;
    return check;
}

bool BatchScan::Start() {
    error_.clear();
    if (settings_.paths) return StartThreads();
    switch (CheckBatchSettings(settings_).FirstFault()) {
    case BatchSettingsFault::ScanFolder:
        error_ = u"Invalid scan folder: Cannot open folder '" + settings_.scanFolder + u"'";
        return false;
    case BatchSettingsFault::OutputFolder:
        error_ = u"Invalid output folder: Cannot open folder '" + settings_.outputFolder + u"'";
        return false;
    case BatchSettingsFault::Wildcard:
        error_ = u"Invalid wildcard: '" + settings_.wildcard + u"' (a pattern for names, without folder)";
        return false;
    case BatchSettingsFault::None:
        break;
    }
    if (!settings_.outputFolder.empty()) outputFolder_ = GetFullPath(settings_.outputFolder);
    if (!LockWrittenFolder()) return false;
    // One room in the temporary folder for all the inflated copies the threads make at once.
    temporarySpace_ = std::make_unique<TemporarySpace>(GetTempFolder());
    if (!walk_.Start()) {
        error_ = u"Invalid scan folder: Cannot open folder '" + settings_.scanFolder + u"'";
        return false;
    }
    return StartThreads();
}

bool BatchScan::StartThreads() {
    if (!temporarySpace_) temporarySpace_ = std::make_unique<TemporarySpace>(GetTempFolder());
    unsigned threads = settings_.threads;
    if (threads == 0) threads = DefaultBatchThreads();
    // A log reads file by file only when one thread writes it.
    if (log_ != nullptr) threads = 1;
    if (threads > 1) {
        try {
            memory_ = std::make_unique<Memory>(kBatchMemoryBudget);
            workers_ = std::make_unique<Workers>(*this, threads - 1);
        } catch (const std::system_error&) {
            workers_.reset(); // no threads to be had: the batch runs on this one
        }
    }
    return true;
}

// Two batches writing into one folder would give their files the same numbered names, and one batch's
// texts would silently replace the other's: the folder written into is held for the batch's life.
bool BatchScan::LockWrittenFolder() {
    if (settings_.render) return true; // nothing is written into a folder
    const std::u16string folder = outputFolder_.empty() ? GetFullPath(settings_.scanFolder) : outputFolder_;
    if (folderLock_.Take(folder) != 0) return true;
    if (folderLock_.Busy()) {
        error_ = u"Folder in use: another batch is writing into '" + folder + u"'";
        return false;
    }
    // A folder that cannot be opened to be locked (no read right) is written into all the same, as
    // before; the writes say what fails.
    return true;
}

void BatchScan::AddProblem(const std::u16string& path, const std::u16string& reason) {
    stepProblems_.push_back({path, reason, false});
    ++problemCount_;
}

void BatchScan::AddDamage(const std::u16string& path, const std::vector<std::u16string>& damage) {
    if (damage.empty()) return;
    for (const std::u16string& line : damage) stepProblems_.push_back({path, line, true});
    damageLines_ += static_cast<std::uint32_t>(damage.size());
    ++damagedCount_;
}

std::unique_ptr<BatchScan::Slot> BatchScan::NextSlot() {
    if (walkDone_) return nullptr;
    auto slot = std::make_unique<Slot>();
    if (settings_.paths) {
        slot->hasFile = settings_.paths(slot->path);
        if (slot->hasFile) ++listed_;
    } else {
        slot->hasFile = walk_.Next(slot->path);
        slot->skipped = walk_.Skipped();
    }
    if (!slot->hasFile) {
        walkDone_ = true;
        // A folder skipped at the very end is reported by one more step without file.
        if (slot->skipped.empty()) return nullptr;
        slot->done = true;
        return slot;
    }
    std::u16string reason;
    switch (TestBatchFile(slot->path, log_, &reason, &slot->opened)) {
    case BatchTest::NotDICOM:
        ++notDICOM_;
        slot->notDICOM = true;
        // A file named in a list was meant to be read.
        if (settings_.paths) slot->problems.push_back(u"not recognised: No DICOM header detected");
        slot->done = true;
        break;
    case BatchTest::Unreadable:
        slot->problems.push_back(reason);
        slot->done = true;
        break;
    case BatchTest::DICOM:
        // It holds its place in the numbering even when no element can be read, as in the viewer's list.
        slot->number = ++numbered_;
        break;
    }
    return slot;
}

// Parses a DICOM file and writes its header text file; safe to run on several threads at once, each with
// its own slot.
void BatchScan::Finish(Slot& slot) const {
    // The file's share of the batch's memory, held until it is done.
    std::uint64_t share = 0;
    if (memory_) {
        const std::int64_t size = slot.opened ? slot.opened->Size() : FileSize(slot.path);
        share = BatchMemoryShare(size < 0 ? 0 : static_cast<std::uint64_t>(size),
                                 LooksDeflated(slot.opened.get()));
        memory_->Take(share);
    }
    struct Giver {
        Memory* memory;
        std::uint64_t share;
        ~Giver() {
            if (memory != nullptr) memory->Give(share);
        }
    } giver{memory_.get(), share};
    try {
        BatchFile file = ParseTestedFile(slot.path, dictionary_, settings_.fullScan, log_, nullptr,
                                         ParsedFile::KeptOpen, std::move(slot.opened), temporarySpace_.get());
        slot.damage = std::move(file.damage);
        slot.note = std::move(file.note);
        if (file.status == BatchFileStatus::Empty) {
            slot.problems.push_back(file.reason);
            return;
        }
        if (settings_.render) {
            slot.text = settings_.render(*file.dicom, slot.path);
            slot.damage = DamageLines(*file.dicom); // with a change of the file its values were read from
            slot.written = true;
            if (file.status == BatchFileStatus::Partial && !file.reason.empty())
                slot.problems.push_back(file.reason);
            return;
        }
        std::u16string error;
        int errorCode = 0;
        slot.written =
            SaveBatchHeader(*file.dicom, slot.path, BatchOutputName(outputFolder_, slot.path, slot.number),
                            dictionary_, &error, nullptr, nullptr, settings_.encoding, &errorCode);
        slot.damage = DamageLines(*file.dicom); // with a change of the file its values were read from
        slot.diskFull = IsDiskFull(errorCode);
        if (!slot.written) slot.problems.push_back(slot.diskFull ? error + u"; the batch stops" : error);
        if (file.status == BatchFileStatus::Partial && !file.reason.empty())
            slot.problems.push_back(file.reason);
    } catch (const std::bad_alloc&) {
        // One file too large for the memory there is: reported, and the batch goes on with the next.
        slot.problems.push_back(u"not enough memory to read it");
    }
}

void BatchScan::Report(Slot& slot) {
    stepText_ = std::move(slot.text);
    for (const BatchProblem& skipped : slot.skipped) AddProblem(skipped.path, skipped.reason);
    if (!slot.hasFile) return;
    if (slot.diskFull) StopForFullDisk();
    currentFile_ = slot.path;
    if (!slot.note.empty()) stepProblems_.push_back({slot.path, slot.note, false, true});
    AddDamage(slot.path, slot.damage);
    if (slot.number != 0) ++found_;
    if (slot.written) ++written_;
    for (const std::u16string& problem : slot.problems) AddProblem(slot.path, problem);
    if (!slot.problems.empty() && !slot.notDICOM) ++failedFiles_;
}

// The first file that finds the disk full ends the batch: the files after it (and those other threads
// have in hand) would fail the same way, each with a line of its own.
void BatchScan::StopForFullDisk() {
    diskFull_ = true;
    walk_.Stop();
    walkDone_ = true;
}

bool BatchScan::Step() {
    stepProblems_.clear();
    stepText_.clear();
    if (diskFull_) return false;
    try {
        if (!workers_) {
            std::unique_ptr<Slot> slot = NextSlot();
            if (!slot) return false;
            if (!slot->done) Finish(*slot);
            Report(*slot);
            return true;
        }
        // A slot waiting to be reported holds its results, and until its parse the file its test opened.
        while (pending_.size() < kSlotsAhead) {
            std::unique_ptr<Slot> slot = NextSlot();
            if (!slot) break;
            if (!slot->done) workers_->Add(slot.get());
            pending_.push_back(std::move(slot));
        }
    } catch (const std::bad_alloc&) {
        // Too little memory to walk on: the batch ends with what it has.
        AddProblem(walk_.CurrentFolder(), u"not enough memory to go on");
        walk_.Stop();
        walkDone_ = true;
        return true;
    }
    if (pending_.empty()) return false;
    workers_->WaitFor(*pending_.front());
    Report(*pending_.front());
    pending_.pop_front();
    return true;
}
