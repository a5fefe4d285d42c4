// The header parser: reads a file through a window of 65,536 bytes, element after element, into the
// element table. Built for damaged files: it recovers where a sensible continuation exists, never reads
// outside the window, and gives up after 5,000 ms.
#include "DICOM.h"
#include "DICOMBytes.h"

#include "DICOMDataDictionary.h"
#include "DICOMItems.h"
#include "DICOMSOP.h"
#include "DICOMValueView.h"
#include "FileServices.h"
#include "LogFile.h"
#include "MemoryBlocks.h"
#include "SafeFileWriter.h"
#include "TextFunctions.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
constexpr std::uint32_t kDefaultWindow = 65536;
// Elements read between two looks at the clock: each costs at most a window refill, so the limit is
// still kept to within a few milliseconds, and the clock read no longer costs as much as a small element.
constexpr std::uint32_t kElementsPerTick = 32;

char VRLetter(std::int32_t vr, int which) {
    return static_cast<char>((vr >> (which * 8)) & 0xFF);
}
} // namespace

bool DICOM::IsLongLengthVR(std::int32_t vr) {
    return !IsShortLengthVR(vr);
}

bool DICOM::IsBulkVR(std::int32_t vr) {
    const VRFacts* facts = FindVR(vr);
    return facts != nullptr && facts->bulk;
}

bool DICOM::IsKnownVR(std::int32_t vr, bool acceptZero) {
    if (vr == 0) return acceptZero;
    return vr == kUnknownImplicitVR || vr == kUnknownRawVR || FindVR(vr) != nullptr;
}

bool DICOM::IsVRLetters(std::int32_t vr) {
    return FindVR(vr) != nullptr;
}

bool DICOM::IsUIDText(const std::uint8_t* bytes, std::uint32_t length) {
    if (bytes == nullptr || length < 7 || length > 64 || bytes[0] != '1') return false;
    int dots = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint8_t c = bytes[i];
        if (c == '.') {
            if (i > 0 && bytes[i - 1] == '.') return false;
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots >= 3;
}

bool DICOM::IsItemStart(const std::uint8_t* bytes, std::uint32_t length) {
    if (bytes == nullptr || length < 4) return false;
    return (bytes[0] == 0xFE && bytes[1] == 0xFF && bytes[2] == 0x00 && bytes[3] == 0xE0) ||
           (bytes[0] == 0xFF && bytes[1] == 0xFE && bytes[2] == 0xE0 && bytes[3] == 0x00);
}

std::uint32_t DICOM::GetDelimiterTag(std::uint32_t group, std::uint32_t element) {
    const bool little = group == 0xFFFE && (element == 0xE000 || element == 0xE00D || element == 0xE0DD);
    const bool big = group == 0xFEFF && (element == 0x00E0 || element == 0x0DE0 || element == 0xDDE0);
    return (little || big) ? element * 65536u + group : 0;
}

int DICOM::ParseHeader(bool fullScan) {
    return ParseHeader(fullScan, true, ExplicitLittleEndian);
}

int DICOM::ParseHeader(bool fullScan, bool checkFileType) {
    return ParseHeader(fullScan, checkFileType, ExplicitLittleEndian);
}

int DICOM::ParseHeader(bool fullScan, bool checkFileType, TransferSyntaxKind syntax) {
    Trace(__LINE__, "ParseHeader");
    FreeHeader();
    level_ = 0;
    syntax_ = syntax;
    compression = 0;
    if (fileKind == 0) fileKind = 1;
    readFailed_ = false;
    anomalies_.clear();
    anomalyCount_ = 0;
    parsed_ = false;
    parsedEnd_ = 0;
    syntaxNote_.clear();
    RecordFileVersion();
    if (ParseHeaderLocal(fullScan, checkFileType) == 0) return 0;
    if (readFailed_) {
        // The parse ended where the bytes ran out, before the end of the file: the table is incomplete.
        Report("ParseHeader, cannot read '%w' to its end (%d records kept)", displayName_.c_str(), tagCount);
        return 0;
    }
    parsed_ = true;
    parsedEnd_ = windowStart + cursor;
    // The file stays open: values read later come from the file that was parsed, even when another one
    // takes its name meanwhile.
    return 1;
}

// A parse reads the file as it was when it was opened: a stream already open (adopted, or kept from an
// earlier parse) keeps the state it was opened in, so that a change since is found; else the open for the
// parse records it.
void DICOM::RecordFileVersion() {
    fileChanged_ = false;
    if (stream_ == nullptr || streamIsCopy_) versionKnown_ = false;
}

bool DICOM::IsParsedWhole() const {
    return parsed_ && anomalyCount_ == 0 && parseList == nullptr && parsedEnd_ == fileSize_;
}

std::string DICOM::DescribeUnparsed() const {
    if (IsParsedWhole()) return {};
    if (anomalyCount_ > 0 && !anomalies_.empty()) {
        const DICOMAnomaly& first = anomalies_.front();
        const bool limit =
            first.kind == DICOMAnomalyKind::TimeLimit || first.kind == DICOMAnomalyKind::RecordLimit;
        std::string text = (limit ? "the file could not be read to its end: " : "the file is damaged: ") +
                           DescribeAnomaly(first);
        if (anomalyCount_ > 1)
            text += FormatNarrow(" (and %llu more)", static_cast<unsigned long long>(anomalyCount_ - 1));
        return text;
    }
    if (!parsed_) return "the file could not be read to its end";
    if (parseList != nullptr) return "only some of the file's elements were read";
    return FormatNarrow("the file was not read to its end: its elements end at offset %llu of %llu bytes",
                        static_cast<unsigned long long>(parsedEnd_),
                        static_cast<unsigned long long>(fileSize_));
}

int DICOM::OpenStream(const std::u16string& name) {
    if (stream_ != nullptr) return 1;
    if (inflatedCopy_ != nullptr && name == inflatedName_) {
        // The inflated copy is read through the file this object holds open, never reopened by name.
        stream_ = std::move(inflatedCopy_);
        streamIsCopy_ = true;
        fileSize_ = static_cast<std::uint64_t>(std::max<std::int64_t>(stream_->Size(), 0));
        stream_->Seek(0);
        return 1;
    }
    auto stream = std::make_unique<FileStream>();
    if (stream->OpenRead(LongPathIfNeeded(name)) == 0) {
        ReportWithError(stream->ErrorMessage(), "OpenStream: exception opening file '%w'", name.c_str());
        return 0;
    }
    if (fileName_.empty()) displayName_ = fileName_ = name;
    return TakeStream(std::move(stream), name);
}

int DICOM::AdoptStream(std::unique_ptr<FileStream> stream) {
    if (stream_ != nullptr || stream == nullptr || !stream->IsOpen() || fileName_.empty()) return 0;
    return TakeStream(std::move(stream), fileName_);
}

// The open file becomes the one the object reads; its size is where the parse must end. A file opened
// again after its parse must be the one parsed, unchanged.
int DICOM::TakeStream(std::unique_ptr<FileStream> stream, const std::u16string& name) {
    const FileVersion version = stream->Version();
    if (versionKnown_ && version != version_) {
        Report("OpenStream: '%w' is no longer the file that was parsed", name.c_str());
        NoteFileChanged(0, 0, 0);
        return 0;
    }
    version_ = version;
    versionKnown_ = true;
    fileSize_ = static_cast<std::uint64_t>(std::max<std::int64_t>(version.size, 0));
    stream->Seek(0);
    stream_ = std::move(stream);
    return 1;
}

void DICOM::CloseStream() {
    Trace(__LINE__, "CloseStream");
    if (streamIsCopy_) {
        // The inflated copy stays open for later value loads until the object lets go of it.
        inflatedCopy_ = std::move(stream_);
        streamIsCopy_ = false;
    }
    stream_.reset();
}

int DICOM::ReadHeader(std::uint64_t position, std::uint64_t* tagStart) {
    Trace(__LINE__, "ReadHeader");
    if (stream_ == nullptr && OpenStream(fileName_) == 0) {
        Report("ReadHeader: cannot open stream");
        return 0;
    }
    if (buffer_ == nullptr && AllocBuffer(kDefaultWindow) == 0) {
        Report("ReadHeader: cannot allocate buffer");
        return 0;
    }
    if (tagStart != nullptr) position = std::min<std::uint64_t>(position, windowStart + *tagStart);
    if (position >= fileSize_) return 0;
    const std::uint64_t count = std::min<std::uint64_t>(capacity_, fileSize_ - position);
    std::int64_t got = -1;
    if (stream_->Seek(static_cast<std::int64_t>(position)) >= 0)
        got = stream_->Read(buffer_, static_cast<std::int64_t>(count));
    if (got < 0) {
        // The window stays as it was; the parse ends where it runs out and reports the failure.
        readFailed_ = true;
        ReportWithError(stream_->ErrorMessage(), "ReadHeader: exception");
        return 0;
    }
    if (static_cast<std::uint64_t>(got) < count) {
        // The file is shorter than when it was opened (cut while being read): what was read is used, and
        // the parse ends where it runs out.
        readFailed_ = true;
        Report("ReadHeader: %l of %l bytes read at offset %l", got, count, position);
        NoteFileChanged(position, count, static_cast<std::uint64_t>(got));
    }
    // Keep the relative positions pointing at the same file bytes.
    const auto moved = [&](std::uint64_t relative) {
        const std::int64_t absolute = static_cast<std::int64_t>(windowStart + relative);
        return static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, absolute - static_cast<std::int64_t>(position)));
    };
    if (tagStart != nullptr) *tagStart = moved(*tagStart);
    cursor = moved(cursor);
    windowStart = position;
    windowBytes = static_cast<std::uint32_t>(got);

    if (log_ != nullptr && log_->HasLevel(8) && position == 0 && dumpFileName_.empty()) {
        dumpFileName_ = JoinPath(log_->GetFolder(), u"LOG_DUMP_" + ::GetFileName(fileName_) + u".txt");
        // Written whole under a new name and renamed into place: a link planted at the name is replaced,
        // never followed.
        SafeFileWriter dump;
        if (!(dump.Open(LongPathIfNeeded(dumpFileName_), 0666) && dump.Write(buffer_, windowBytes) &&
              dump.Commit(CommitSync::Unsynced))) {
            log_->Print("ReadHeader: cannot create file '%w'", dumpFileName_.c_str());
            dumpFileName_.clear();
        }
    }
    return 1;
}

int DICOM::CheckFileType() {
    fileKind = 0;
    if (buffer_ == nullptr) return 0;
    const std::uint8_t* b = buffer_;
    if (windowBytes >= 132) {
        if (std::memcmp(b + 128, "DICM", 4) == 0) {
            fileKind = 1;
            return 1;
        }
        if (const DICOMDataDictionary* dictionary = GetDICOMDictionary(); dictionary != nullptr) {
            const std::uint16_t group = Read16(b), element = Read16(b + 2), vr = Read16(b + 4);
            if ((group == 2 && element <= 1 && vr == dictionary->GetVR(group, element)) ||
                (group == 8 && element <= 0x16 && vr == dictionary->GetVR(8, element))) {
                fileKind = 1;
                return 1;
            }
        }
    }
    if (CheckRawDataSet() != 0) return 1;
    if (windowBytes >= 4 && Read16(b) == 8) {
        const std::uint16_t element = Read16(b + 2);
        if (element == 0 || element == 8 || element == 0x16) {
            fileKind = 2;
            SetTransferSyntax(u"1.2.840.10008.1.2");
            return 1;
        }
    }
    return 0;
}

bool DICOM::EnsureWindow(std::uint64_t count, std::uint64_t* tagStart) {
    if (cursor + count > windowBytes) ReadHeader(windowStart + cursor, tagStart);
    return cursor + count <= windowBytes;
}

int DICOM::FindItemEnd() {
    Trace(__LINE__, "FindItemEnd");
    if (stream_ == nullptr) return 0;
    // The walk reads through the window, which moves on with it; the cursor ends where the walk stopped.
    DICOMItemWalker walker(
        [this](std::uint64_t offset, std::uint8_t* into, std::uint32_t count) {
            cursor = offset - windowStart;
            if (!EnsureWindow(count, nullptr)) return false;
            std::memcpy(into, buffer_ + cursor, count);
            return true;
        },
        fileSize_);
    std::uint64_t end = 0;
    const bool found = walker.FindDelimitedEnd(windowStart + cursor, end);
    cursor = end - windowStart;
    return found ? 1 : 0;
}

std::string DescribeAnomaly(const DICOMAnomaly& anomaly) {
    const auto tag = [&] {
        return FormatNarrow("(%04X,%04X) at offset %llu", anomaly.group, anomaly.element,
                            static_cast<unsigned long long>(anomaly.offset));
    };
    switch (anomaly.kind) {
    case DICOMAnomalyKind::EndsInsideElement:
        if (anomaly.length == kUndefinedLength)
            return "the file ends inside element " + tag() +
                   ": its value of undefined length has no delimiter before the end";
        if (anomaly.available < 4)
            return FormatNarrow("the file ends inside an element header at offset %llu (%llu of its bytes)",
                                static_cast<unsigned long long>(anomaly.offset),
                                static_cast<unsigned long long>(anomaly.available));
        return "the file ends inside element " + tag() +
               FormatNarrow(": its header is cut after %llu bytes",
                            static_cast<unsigned long long>(anomaly.available));
    case DICOMAnomalyKind::LengthPastEnd:
        return "element " + tag() +
               FormatNarrow(" declares %llu value bytes, but only %llu follow before the end of the file",
                            static_cast<unsigned long long>(anomaly.length),
                            static_cast<unsigned long long>(anomaly.available));
    case DICOMAnomalyKind::BytesSkipped:
        return "element " + tag() +
               FormatNarrow(" has an unknown VR: %llu bytes skipped to go on",
                            static_cast<unsigned long long>(anomaly.length));
    case DICOMAnomalyKind::TimeLimit:
        return FormatNarrow("the parse stopped at its time limit (%llu ms) after %llu records, the last ",
                            static_cast<unsigned long long>(anomaly.length),
                            static_cast<unsigned long long>(anomaly.available)) +
               tag();
    case DICOMAnomalyKind::FileChanged:
        if (anomaly.length == 0)
            return "the file changed after it was read: it is no longer the file whose elements were read";
        return FormatNarrow(
            "the file changed while it was read: %llu of the %llu bytes at offset %llu could be "
            "read",
            static_cast<unsigned long long>(anomaly.available),
            static_cast<unsigned long long>(anomaly.length), static_cast<unsigned long long>(anomaly.offset));
    case DICOMAnomalyKind::RecordLimit:
        return FormatNarrow("the parse stopped at the limit of %llu records, the last ",
                            static_cast<unsigned long long>(anomaly.length)) +
               tag();
    case DICOMAnomalyKind::LengthPastItem:
        return "element " + tag() +
               FormatNarrow(" declares %llu value bytes, but only %llu follow before the end of the item or "
                            "sequence that holds it",
                            static_cast<unsigned long long>(anomaly.length),
                            static_cast<unsigned long long>(anomaly.available));
    case DICOMAnomalyKind::OutsideItem:
        return "element " + tag() + " stands in a sequence outside its items";
    case DICOMAnomalyKind::NoVR:
        if (anomaly.available == 0)
            return "element " + tag() + " has no VR, and the dictionary has none for its tag";
        return "element " + tag() +
               FormatNarrow(" has no VR, and its value cannot be read as the dictionary's %c%c",
                            static_cast<char>(anomaly.available & 0xFF),
                            static_cast<char>((anomaly.available >> 8) & 0xFF));
    }
    return "damaged";
}

void DICOM::NoteAnomaly(const DICOMAnomaly& anomaly) {
    ++anomalyCount_;
    if (anomalies_.size() < kAnomaliesKept) anomalies_.push_back(anomaly);
    Report("ParseHeader, damage in '%w': %s", displayName_.c_str(), DescribeAnomaly(anomaly).c_str());
}

void DICOM::NoteFileChanged(std::uint64_t offset, std::uint64_t wanted, std::uint64_t got) {
    if (fileChanged_) return;
    fileChanged_ = true;
    NoteAnomaly({DICOMAnomalyKind::FileChanged, 0, 0, offset, wanted, got});
}

void DICOM::Announce(bool& announced) const {
    if (announced) return;
    announced = true;
    Report("ParseHeader, '%w'", displayName_.c_str());
}

// ---- the parse in named steps ----
// A parse is one pass over the data set, element after element, and a second pass when the first finds a
// deflated data set and inflates it into a copy. Each element goes through the same steps: the stop rules,
// its tag, the byte order and syntax checks at the start of the data set, its VR, its length, then its
// value by class (bulk data, sequence, any other element). A step that ends the parse says how: Done, Failed
// or Restart.

enum class DICOM::ParseResult : int {
    Next,    // go on: with the element's next step, or with the next element
    Done,    // the data set ends here; the parse succeeded
    Failed,  // the parse failed (time limit, record limit, inflation, unterminated pixel data)
    Restart, // the data set was inflated into a copy: parse again from the copy's start
};

// What a parse keeps across its passes, and what each pass starts afresh.
struct DICOM::ParseState {
    bool fullScan = false;
    bool verbose = false;        // detail lines go to the log
    bool inflatedOnce = false;   // the deflated data set was inflated (there is no second time)
    bool announced = false;      // the file was named in the log before its first anomaly
    bool switched = false;       // the data set's byte order was switched against the meta group's word
    bool syntaxRead = false;     // the meta group named a transfer syntax
    bool dataSetStarted = false; // a top-level element after the meta group was read
    int unknownVRs = 0;

    // ---- one pass ----
    std::uint64_t startTick = 0;
    std::uint32_t elementsSinceTick = 0; // the clock is read once every kElementsPerTick elements
    bool afterPreamble = false;          // the pass began after a preamble and "DICM"
    std::uint64_t minimumHeader = 0;     // the smallest element header of the syntax the pass began with
    std::uint32_t previousGroup = 0, previousElement = 0;
    std::int32_t previousLevel = 0;
    bool pixelDataPassed = false;   // a defined-length top-level pixel data was stepped over
    std::int32_t parsePosition = 0; // the next entry of the parse list to match
    // The last search for the record enclosing an element with an unknown VR: at which level, up to which
    // record count it looked, and what it found (-1 none).
    struct {
        std::int32_t level, searched, found;
    } enclosingSearch{-1, 0, -1};
    // For each level, whether the sequence last opened one level up holds content without VRs: the items
    // of a UN element are implicit VR little endian whatever the data set's syntax (PS3.5 6.2.2), and so is
    // every sequence nested in them.
    std::vector<bool> implicitContentAtLevel;
    // For each level, where what is read at it must end: the sequence that opened the level (or, when its
    // length is undefined, the item or sequence around it), and the item being read there (kNoEnd where no
    // defined length says); and whether an item is open there.
    static constexpr std::uint64_t kNoEnd = UINT64_MAX;
    struct ContainerEnds {
        std::uint64_t sequence = kNoEnd, item = kNoEnd;
        bool inItem = false;
    };
    std::vector<ContainerEnds> containerEnds;

    bool IsImplicitContentAt(std::int32_t level) const {
        return level >= 0 && static_cast<std::size_t>(level) < implicitContentAtLevel.size() &&
               implicitContentAtLevel[static_cast<std::size_t>(level)];
    }
};

// The element being read: its header as read so far, and where its value lies.
struct DICOM::ElementHeader {
    std::uint64_t tagStart = 0;  // position of the tag in the window (kept in step when the window moves)
    std::uint64_t tagOffset = 0; // file offset of the tag
    std::uint16_t group = 0, element = 0;
    std::int32_t levelAtTag = 0; // nesting level at the tag, from the ends of the open sequences
    bool delimiter = false;      // an item, item delimitation or sequence delimitation tag
    std::int32_t vr = 0;
    bool unknownVR = false;         // explicit VR expected, but the two bytes name none
    bool implicitFallback = false;  // read without VR although the syntax is explicit
    bool asSequence = false;        // a value that holds items under another VR: parsed as a sequence
    bool contentWithoutVRs = false; // its items are implicit VR little endian (those of a UN value)
    std::int32_t dictionaryVR = 0;  // the VR the value is read by when its VR letters name none
    bool implicitContent = false;   // inside the items of a UN element: implicit VR little endian
    std::uint32_t length = 0;
    std::uint64_t valueOffset = 0; // file offset of the value

    bool IsTopPixelData() const { return group == 0x7FE0 && element == 0x0010 && levelAtTag == 0; }
};

// The bytes of the value in the window: all of them, or the first ones of a longer value.
struct DICOM::ValueInWindow {
    const std::uint8_t* bytes = nullptr;
    std::uint64_t available = 0; // bytes of the window from the value's start
    bool whole = false;          // the whole value is in the window
    std::uint32_t visible = 0;   // the value's bytes in the window
};

int DICOM::ParseHeaderLocal(bool fullScan, bool check) {
    Trace(__LINE__, "ParseHeaderLocal");
    if (FillFirstWindow() == 0) return 0;
    if (check) {
        if (CheckFileType() == 0) {
            Report("ParseHeader, CheckFileType fails");
            return 0;
        }
        if (fileKind == 1 && (windowBytes < 132 || std::memcmp(buffer_ + 128, "DICM", 4) != 0)) check = false;
    } else {
        fileKind = 1;
    }
    ParseState state;
    state.fullScan = fullScan;
    state.verbose = log_ != nullptr && log_->IsVerbose();
    for (;;) {
        switch (ParsePass(state, check)) {
        case ParseResult::Done:
            return 1;
        case ParseResult::Restart:
            // The inflated copy has a preamble and "DICM": the second pass starts after them.
            check = true;
            break;
        case ParseResult::Next:
        case ParseResult::Failed:
            return 0;
        }
    }
}

// The window holds the file's first bytes: opened, allocated and read now, or moved back to the start.
int DICOM::FillFirstWindow() {
    if (!(buffer_ != nullptr && windowBytes != 0 && fileSize_ != 0)) {
        if (stream_ == nullptr && OpenStream(fileName_) == 0) {
            Report("ParseHeader, no stream");
            return 0;
        }
        if (AllocBuffer(kDefaultWindow) == 0) {
            Report("ParseHeader, cannot alloc buffer");
            return 0;
        }
        if (ReadHeader(0, nullptr) == 0) {
            Report("ParseHeader, cannot fill buffer");
            return 0;
        }
    } else if (windowStart != 0) {
        // A window left elsewhere in the file by an earlier read: parsing starts at the file's beginning.
        ReadHeader(0, nullptr);
    }
    return 1;
}

// One pass from the start of the data set (after the preamble and "DICM" when skipPreamble) to its end.
DICOM::ParseResult DICOM::ParsePass(ParseState& state, bool skipPreamble) {
    state.startTick = GetTickCount();
    cursor = (skipPreamble && fileKind == 1) ? 132 : 0;
    state.afterPreamble = cursor == 132;
    state.minimumHeader = IsExplicit() ? 6 : 4;
    state.previousGroup = state.previousElement = 0;
    state.previousLevel = 0;
    state.pixelDataPassed = false;
    state.parsePosition = 0;
    state.enclosingSearch = {-1, 0, -1};
    state.implicitContentAtLevel.clear();
    state.containerEnds.clear();
    if (AtDataSetEnd(state)) return ParseResult::Done;
    for (;;) {
        if (const ParseResult result = ParseElement(state); result != ParseResult::Next) return result;
    }
}

// One data element (PS3.5 7.1), item or delimitation item, through the steps in their order. The steps are
// compiled into this one function (flatten): called apart for every element they cost a tenth of the parse.
[[gnu::flatten]] DICOM::ParseResult DICOM::ParseElement(ParseState& state) {
    if (const ParseResult result = CheckParseLimits(state); result != ParseResult::Next) return result;
    ElementHeader header;
    if (!ReadTag(state, header)) return ParseResult::Done;
    ReportOrder(state, header);
    if (syntax_ == DeflatedExplicitLittleEndian && header.group != 2 && !state.inflatedOnce)
        return RestartOnInflatedCopy(state, header);
    if (IsPastStop(state, header)) {
        // The data set ends before this tag: what follows was not read.
        cursor = header.tagStart;
        return ParseResult::Done;
    }
    SwitchByteOrderOfDataSet(state, header);
    GuessSyntaxOfDataSet(state, header);
    if (!ReadVR(state, header)) return ParseResult::Done;
    if (header.unknownVR && !RecoverUnknownVR(state, header)) return FinishElement(state, header);

    DICOMTag* added = nullptr;
    const ParseResult result =
        header.delimiter ? ReadDelimiter(state, header, added) : ReadLengthAndValue(state, header, added);
    if (result != ParseResult::Next) return result;
    CheckPlaceInItem(state, header);
    NoteAdded(header, added);
    return FinishElement(state, header);
}

// Stop rules: a parse ends after its time limit, or at the most records a file may have (both damage).
DICOM::ParseResult DICOM::CheckParseLimits(ParseState& state) {
    if (++state.elementsSinceTick == kElementsPerTick) {
        state.elementsSinceTick = 0;
        if (const std::uint64_t spent = GetTickCount() - state.startTick; spent > parseTimeLimit) {
            Report("ParseHeader, timer exit");
            NoteParseStopped(DICOMAnomalyKind::TimeLimit, spent, static_cast<std::uint64_t>(tagCount));
            return ParseResult::Failed;
        }
    }
    if (tagCount >= recordLimit) {
        NoteParseStopped(DICOMAnomalyKind::RecordLimit, static_cast<std::uint64_t>(recordLimit), 0);
        return ParseResult::Failed;
    }
    return ParseResult::Next;
}

// The tag (PS3.5 7.1): group and element, byte-swapped in a big endian data set, and the nesting level at
// it. False when fewer bytes than a tag remain: the data set ends here.
bool DICOM::ReadTag(ParseState& state, ElementHeader& header) {
    header.tagStart = cursor;
    if (!EnsureWindow(state.minimumHeader, &header.tagStart) && cursor + 4 > windowBytes) {
        if (cursor < windowBytes) NoteEndsInside(windowStart + cursor, 0, 0, 0);
        return false;
    }
    header.tagOffset = windowStart + header.tagStart;
    Trace(__LINE__, "PeepSequence");
    header.levelAtTag = PeepSequence(header.tagOffset);
    // The content of a UN element is little endian in every file (PS3.5 6.2.2).
    header.implicitContent = state.IsImplicitContentAt(header.levelAtTag);
    header.group = Read16(buffer_ + cursor);
    header.element = Read16(buffer_ + cursor + 2);
    cursor += 4;
    if (syntax_ == ExplicitBigEndian && header.group != 2 && !header.implicitContent) {
        Trace(__LINE__, "ByteSwap");
        header.group = Swap16(header.group);
        header.element = Swap16(header.element);
    }
    if (state.verbose)
        log_->Print("(%04X,%04X) - Offset: 0x%08X", header.group, header.element, header.tagStart);
    return true;
}

// Elements of a data set come in ascending tag order (PS3.5 7.1): one that does not is logged, and read.
void DICOM::ReportOrder(ParseState& state, const ElementHeader& header) {
    const std::uint16_t group = header.group, element = header.element;
    if (state.previousGroup <= 0xEFFF && state.previousLevel == header.levelAtTag && group != 0 &&
        element != 0 &&
        (group < state.previousGroup || (group == state.previousGroup && element <= state.previousElement))) {
        Announce(state.announced);
        Report("             Tag (0x%04X, 0x%04X) is placed behind previous tag (0x%04X, 0x%04X)", group,
               element, state.previousGroup, state.previousElement);
    }
}

// The data set after the meta group is deflated (PS3.5 A.5): it is inflated into a copy, which the object
// owns and reads from then on, and the parse starts again on the copy.
DICOM::ParseResult DICOM::RestartOnInflatedCopy(ParseState& state, const ElementHeader& header) {
    state.inflatedOnce = true;
    inflated_ = 1;
    CloseStream();
    std::u16string copyName = fileName_;
    std::unique_ptr<FileStream> copy = InflateFile(&copyName, static_cast<std::int32_t>(header.tagOffset));
    if (copy == nullptr) {
        Announce(state.announced);
        Report("             error inflating DICOM data");
        fileName_.clear();
        return ParseResult::Failed;
    }
    // The object owns this copy, and only this one: it is deleted when the object ends or is given
    // another file.
    ReleaseInflatedCopy();
    inflated_ = 1;
    inflatedName_ = fileName_ = copyName;
    stream_ = std::move(copy);
    streamIsCopy_ = true;
    Report("File is inflated (%w)", fileName_.c_str());
    const std::int64_t size = stream_->Size();
    fileSize_ = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
    FreeHeader();
    level_ = 0;
    syntax_ = ExplicitLittleEndian;
    compression = 0;
    fileKind = 1;
    ReleaseBuffer();
    if (ReadHeader(0, nullptr) == 0) return ParseResult::Failed;
    return ParseResult::Restart;
}

// Stop rules at a tag: after a defined-length top-level pixel data without a full scan, the first tag out
// of order ends the data set; so does a top-level tag at or past the stop tag.
bool DICOM::IsPastStop(const ParseState& state, const ElementHeader& header) const {
    const std::uint16_t group = header.group, element = header.element;
    if (state.pixelDataPassed &&
        (group < state.previousGroup || (group == state.previousGroup && element < state.previousElement)))
        return true;
    return (stopGroup_ != 0 || stopElement_ != 0) && header.levelAtTag == 0 &&
           TagKey(header.group, header.element) >= TagKey(stopGroup_, stopElement_);
}

// The first tag after the meta group may show that the data set is in the other byte order.
void DICOM::SwitchByteOrderOfDataSet(ParseState& state, ElementHeader& header) {
    if (!(state.previousGroup == 2 && !state.switched && header.group >= 0x0300 &&
          Swap16(header.group) < 0x0300))
        return;
    // The data set is in the other byte order than the meta group announced: its first group reads high,
    // and swapped it is a plausible low group (0x0800 is 0008). A data set that truly starts with a high
    // group (a private group 3F03, or the pixel data) keeps its byte order.
    if (syntax_ == ExplicitLittleEndian)
        syntax_ = ExplicitBigEndian;
    else if (syntax_ == ExplicitBigEndian)
        syntax_ = ExplicitLittleEndian;
    Trace(__LINE__, "ByteSwap");
    header.group = Swap16(header.group);
    header.element = Swap16(header.element);
    state.switched = true;
}

// The first tag of a data set whose meta group named no transfer syntax: the syntax is guessed.
void DICOM::GuessSyntaxOfDataSet(ParseState& state, ElementHeader& header) {
    // Only the first: an element of group 0000 further on leaves the previous group 0 too.
    const bool firstOfDataSet =
        header.levelAtTag == 0 && header.group != 2 && !state.dataSetStarted &&
        (state.previousGroup == 2 || (state.previousGroup == 0 && state.afterPreamble));
    if (header.levelAtTag == 0 && header.group != 2) state.dataSetStarted = true;
    if (firstOfDataSet && state.syntaxRead) CheckLabelledSyntax(state, header);
    if (!firstOfDataSet || state.syntaxRead || !EnsureWindow(2, &header.tagStart)) return;
    // Without a transfer syntax the data set tells its own: VR letters after its first tag mean explicit
    // VR, anything else implicit VR little endian.
    const bool letters = IsVRLetters(Read16(buffer_ + cursor));
    if (!letters)
        syntax_ = ImplicitLittleEndian;
    else if (syntax_ == ImplicitLittleEndian)
        syntax_ = ExplicitLittleEndian;
    Report("ParseHeader, no transfer syntax in '%w', the data set reads as %w", displayName_.c_str(),
           GetTransferSyntaxName(syntax_));
}

// The first tag of a data set whose meta group named a transfer syntax: when the bytes after it show the
// other VR form than the syntax named (VR letters in implicit VR, none in explicit VR) and read as a
// plausible element in the form they show, the data set is read in that form, and the mislabelling is
// noted.
void DICOM::CheckLabelledSyntax(ParseState& state, ElementHeader& header) {
    EnsureWindow(8, &header.tagStart);
    if (header.tagStart + 6 > windowBytes) return;
    const std::uint8_t* start = buffer_ + header.tagStart;
    const std::size_t available = windowBytes - header.tagStart;
    const bool letters = IsVRLetters(Read16(start + 4));
    if (letters == IsExplicit() || syntax_ == DeflatedExplicitLittleEndian) return;
    const std::uint64_t toEnd = fileSize_ - (windowStart + header.tagStart);
    // VR letters after a tag that reads high in little endian (the byte order was switched) show big endian.
    const std::int32_t candidates[] = {
        letters ? (state.switched ? ExplicitBigEndian : ExplicitLittleEndian) : ImplicitLittleEndian,
        letters ? (state.switched ? ExplicitLittleEndian : ExplicitBigEndian) : -1};
    std::int32_t shown = -1;
    for (const std::int32_t candidate : candidates)
        if (shown < 0 && candidate >= 0 && IsPlausibleElement(start, available, candidate, toEnd))
            shown = candidate;
    if (shown < 0) return;

    const auto name = [](std::int32_t kind) {
        return kind == ImplicitLittleEndian ? "implicit VR little endian"
               : kind == ExplicitBigEndian  ? "explicit VR big endian"
                                            : "explicit VR little endian";
    };
    const std::u16string uid(TrimmedText(ValueW(0x0002, 0x0010)));
    std::u16string named = uid;
    if (const auto registry = GetDICOM_SOP(); registry != nullptr && registry->FindUID(uid) >= 0)
        named = registry->GetName(uid) + u" (" + uid + u")";
    syntaxNote_ = std::string("read as ") + name(shown) + "; the meta names " + TextToUtf8(named);
    Report("ParseHeader, '%w': %s", displayName_.c_str(), syntaxNote_.c_str());

    syntax_ = shown;
    state.switched = shown == ExplicitBigEndian;
    state.minimumHeader = IsExplicit() ? 6 : 4;
    const bool big = shown == ExplicitBigEndian;
    header.group = big ? Swap16(Read16(start)) : Read16(start);
    header.element = big ? Swap16(Read16(start + 2)) : Read16(start + 2);
}

// The VR: from the dictionary in implicit VR (PS3.5 7.1.3), else the two letters after the tag (PS3.5
// 7.1.2), which must name a VR. False when the file ends before them.
bool DICOM::ReadVR(ParseState& state, ElementHeader& header) {
    header.delimiter = GetDelimiterTag(header.group, header.element) != 0;
    if (!EnsureWindow(2, &header.tagStart)) {
        NoteEndsInside(windowStart + header.tagStart, header.group, header.element, 0);
        return false;
    }
    if (syntax_ == ImplicitLittleEndian && header.group != 2) {
        if (dictionary_ != nullptr)
            header.vr = dictionary_->GetVR(header.group, header.element);
        else
            header.vr = fileKind == 2 ? kUnknownRawVR : kUnknownImplicitVR;
        if (state.verbose)
            log_->Print("     implicit VR: %c%c", VRLetter(header.vr, 0), VRLetter(header.vr, 1));
        return true;
    }
    header.vr = Read16(buffer_ + cursor);
    if (state.verbose && !header.delimiter)
        log_->Print("            - VR: %c%c", VRLetter(header.vr, 0), VRLetter(header.vr, 1));
    cursor += 2;
    if (!header.delimiter) {
        const bool nested = header.levelAtTag != 0;
        header.unknownVR = header.vr == 0 ? nested : nested && !IsKnownVR(header.vr, true);
        // The content of a UN element has no VRs: two bytes that happen to read as VR letters are the
        // start of its length, unless they are the VR the dictionary gives the tag (a writer that kept
        // explicit VRs there).
        if (header.implicitContent && !header.unknownVR &&
            (dictionary_ == nullptr || dictionary_->GetVR(header.group, header.element) != header.vr))
            header.unknownVR = true;
    }
    return true;
}

// An element inside a sequence whose two VR bytes name no VR. Inside an undefined-length sequence written
// without VRs, or inside the items of a UN element, it is read as implicit VR (true). Otherwise the rest of
// the enclosing element is skipped as damage (false).
bool DICOM::RecoverUnknownVR(ParseState& state, ElementHeader& header) {
    const std::uint16_t group = header.group, element = header.element;
    if (!state.announced) {
        Announce(state.announced);
        if (IsExplicit()) Report("             File is explicit, expecting a VR");
    }
    const std::uint64_t vrOffset = windowStart + cursor - 2;
    if (state.unknownVRs == 0)
        Report("             Tag (0x%04X,0x%04X): unknown VR (0x%04X) at offset 0x%08X", group, element,
               header.vr & 0xFFFF, vrOffset);
    else if (state.unknownVRs == 1)
        Report("             Found more unknown VRs");
    cursor -= 2;
    const DICOMTag* enclosing = FindEnclosingRecord(state);
    ++state.unknownVRs;
    if (header.implicitContent || (enclosing != nullptr && (enclosing->length == kUndefinedLength ||
                                                            state.IsImplicitContentAt(level_)))) {
        header.vr = kUnknownImplicitVR;
        header.implicitFallback = true;
        return true;
    }
    std::uint64_t resume = windowStart + cursor;
    std::uint32_t skippedGroup = group, skippedElement = element;
    if (enclosing != nullptr) {
        const std::uint64_t end = static_cast<std::uint64_t>(enclosing->valueOffset) + enclosing->length;
        skippedGroup = enclosing->group;
        skippedElement = enclosing->element;
        // Only ever forwards: an end at or before this element would parse it again.
        if (end > resume) resume = end;
    }
    Report("             Skipping last tag (0x%04X,0x%04X), new offset 0x%08X", skippedGroup, skippedElement,
           resume);
    NoteAnomaly(
        {DICOMAnomalyKind::BytesSkipped, group, element, header.tagOffset, resume - header.tagOffset, 0});
    cursor = resume - windowStart;
    return false;
}

// The last record one level up, or nullptr. Searched only among the records added since the last search at
// this level: a run of millions of elements with unknown VRs must not make the parse quadratic.
const DICOMTag* DICOM::FindEnclosingRecord(ParseState& state) const {
    auto& search = state.enclosingSearch;
    if (search.level != level_ || search.searched > tagCount) search = {level_, 0, -1};
    for (std::int32_t i = tagCount - 1; i >= search.searched; --i) {
        if (tags[i].level == level_ - 1) {
            search.found = i;
            break;
        }
    }
    search.searched = tagCount;
    return search.found >= 0 ? &tags[search.found] : nullptr;
}

// An item, item delimitation or sequence delimitation (PS3.5 7.5): a tag and a 32-bit length, no VR. A
// sequence delimitation closes the undefined-length sequence it ends.
DICOM::ParseResult DICOM::ReadDelimiter(const ParseState& state, ElementHeader& header, DICOMTag*& added) {
    cursor = header.tagStart + 4;
    if (!EnsureWindow(4, &header.tagStart)) {
        NoteEndsInside(windowStart + header.tagStart, header.group, header.element, 0);
        return ParseResult::Done;
    }
    header.length = Read32(buffer_ + cursor);
    if (state.verbose)
        log_->Print("            - Size: %d (%X)", header.length,
                    GetDelimiterTag(header.group, header.element));
    cursor += 4;
    if (!header.implicitContent) CheckEndian(&header.length, 4, VR::UL, header.group);
    added = AddTag(header.group, header.element, 0, header.length, header.tagOffset, header.tagOffset,
                   nullptr, level_);
    if (header.element == 0xE0DD || header.element == 0xDDE0) --level_;
    return ParseResult::Next;
}

// The value length (PS3.5 7.1.2, 7.1.3): 32 bits after two reserved bytes for the VRs with long lengths in
// explicit VR, 16 bits for the others, 32 bits in implicit VR. The meta group is always explicit. False when
// the file ends inside the length.
bool DICOM::ReadLength(const ParseState& state, ElementHeader& header) {
    const std::uint16_t group = header.group;
    EnsureWindow(6, &header.tagStart);
    const auto endsInside = [&](std::uint64_t size) {
        if (cursor + size <= windowBytes) return false;
        NoteEndsInside(windowStart + header.tagStart, group, header.element, 0);
        return true;
    };
    if (IsLongLengthVR(header.vr)) {
        if (group == 2 || (fileKind != 2 && !header.implicitFallback && IsExplicit())) cursor += 2;
        if (endsInside(4)) return false;
        header.length = Read32(buffer_ + cursor);
        if (state.verbose) log_->Print("            - Size: %d (2,4)", header.length);
        cursor += 4;
        // A 32-bit length is one 32-bit number, whatever the VR.
        if (!header.implicitContent) CheckEndian(&header.length, 4, VR::UL, group);
    } else if (IsExplicit() || group == 2) {
        if (endsInside(2)) return false;
        std::uint16_t shortLength = Read16(buffer_ + cursor);
        if (state.verbose) log_->Print("            - Size: %d (2)", shortLength);
        cursor += 2;
        if (!header.implicitContent) CheckEndian(&shortLength, 2, header.vr, group);
        header.length = shortLength;
    } else {
        if (endsInside(4)) return false;
        header.length = Read32(buffer_ + cursor);
        if (state.verbose) log_->Print("            - Size: %d (4)", header.length);
        cursor += 4;
        if (!header.implicitContent) CheckEndian(&header.length, 4, VR::UL, group);
    }
    header.valueOffset = windowStart + cursor;
    return true;
}

// An element with a VR: its length, then its value by class: bulk data, a sequence, or any other element
// (copied when it lies in the window; the parse list's entry instead in a partial parse).
DICOM::ParseResult DICOM::ReadLengthAndValue(ParseState& state, ElementHeader& header, DICOMTag*& added) {
    if (!ReadLength(state, header)) return ParseResult::Done;
    const std::uint32_t length = header.length;
    const std::uint64_t valueOffset = header.valueOffset;
    if (length != kUndefinedLength && std::uint64_t{valueOffset} + length > fileSize_)
        NoteAnomaly({DICOMAnomalyKind::LengthPastEnd, header.group, header.element, header.tagOffset, length,
                     fileSize_ > valueOffset ? fileSize_ - valueOffset : 0});
    const ValueInWindow value = BringValueIntoWindow(header);
    GuessVR(state, header, value);
    ReadByDictionaryVR(header, value);
    if (IsBulkVR(header.vr) && !header.asSequence) return AddBulkValue(state, header, value, added);
    if (header.vr == VR::SQ || header.asSequence) {
        OpenSequence(state, header, added);
        return ParseResult::Next;
    }
    if (header.group == 2 && header.levelAtTag == 0 && header.element == 0x0010)
        ReadTransferSyntax(state, header, value);
    if (parseList != nullptr) {
        if (MatchParseList(state, header, value)) return ParseResult::Done;
    } else {
        std::uint8_t* data = value.whole ? CopyValue(header, value.bytes) : nullptr;
        added = AddTag(header.group, header.element, header.vr, length, header.tagOffset, valueOffset, data,
                       level_);
    }
    // The value is stepped over; one of undefined length, neither a sequence nor bulk data, as bulk data is.
    return SkipValue(header) ? ParseResult::Next : ParseResult::Done;
}

// The value is brought into the window when it fits; of a longer or undefined-length value, at least the
// first bytes, which tell whether it holds items. The top-level pixel data is never read.
DICOM::ValueInWindow DICOM::BringValueIntoWindow(ElementHeader& header) {
    const std::uint64_t wanted = header.length < 0x80000000u ? header.length : 4;
    if (!header.IsTopPixelData() && cursor + wanted > windowBytes)
        ReadHeader(windowStart + cursor, &header.tagStart);
    ValueInWindow value;
    value.available = cursor <= windowBytes ? windowBytes - cursor : 0;
    value.bytes = buffer_ + std::min<std::uint64_t>(cursor, windowBytes);
    value.whole = header.length <= value.available;
    value.visible = static_cast<std::uint32_t>(std::min<std::uint64_t>(header.length, value.available));
    return value;
}

// An element without a usable VR is guessed from its value: items make a sequence, a UID text makes UI. A
// UN element whose value starts with an item is parsed as a sequence (PS3.5 6.2.2).
void DICOM::GuessVR(const ParseState& state, ElementHeader& header, const ValueInWindow& value) {
    if (IsUnknownVR(header.vr)) {
        if (IsItemStart(value.bytes, value.visible)) {
            header.vr = VR::SQ;
            if (state.verbose) log_->Print("              VR: %c%c", 'S', 'Q');
        } else if (value.whole && IsUIDText(value.bytes, header.length)) {
            header.vr = VR::UI;
            if (state.verbose) log_->Print("              VR: %c%c", 'U', 'I');
        }
    }
    if (header.vr == VR::UN && IsItemStart(value.bytes, value.visible)) {
        header.asSequence = true;
        header.contentWithoutVRs = true;
        if (state.verbose) log_->Print("    alternate VR: %c%c", 'S', 'Q');
    }
}

// An element whose VR is not the one its value needs is read by the dictionary's VR of its tag: a value of
// items under another VR of a tag the dictionary knows as a sequence is read as one (its items carry VRs
// when the first element in them shows VR letters), and VR bytes that name no VR (explicit VR, PS3.5
// 7.1.2) stand for the dictionary's VR. Such bytes are damage where they tell no length form, where the
// dictionary has no VR for the tag, or where its VR is SQ and the value holds no items: nothing tells how
// to read the value.
void DICOM::ReadByDictionaryVR(ElementHeader& header, const ValueInWindow& value) {
    if (header.asSequence || header.vr == VR::SQ) return;
    const bool lettersRead =
        !(syntax_ == ImplicitLittleEndian && header.group != 2) && !header.implicitFallback;
    const bool noVR = lettersRead && !IsVRLetters(header.vr);
    const bool items = HoldsItems(header, value);
    if (!noVR && !items) return;
    const std::int32_t known =
        dictionary_ != nullptr ? dictionary_->GetVR(header.group, header.element) : std::int32_t{0};
    // Two capital letters are a VR of a later edition, with a 32-bit length (PS3.5 7.1.2); zero bytes and
    // blanks are the VR of a writer that had none to give (their values go by the dictionary's VR already).
    // Other bytes tell no length form.
    const auto capital = [](std::int32_t c) { return c >= 'A' && c <= 'Z'; };
    const bool laterVR = noVR && capital(header.vr & 0xFF) && capital((header.vr >> 8) & 0xFF);
    const bool lengthKnown = !noVR || laterVR || IsUnknownVR(header.vr);
    if (lengthKnown && known == VR::SQ && items) {
        header.asSequence = true;
        // The first element's VR letters follow the item header and its tag.
        constexpr std::uint32_t kFirstVR = kItemHeaderBytes + 4;
        header.contentWithoutVRs =
            value.visible >= kFirstVR + 2 && !IsVRLetters(Read16(value.bytes + kFirstVR));
        return;
    }
    if (!noVR) return;
    const bool readable = !IsUnknownVR(known) && known != VR::UN && (known != VR::SQ || header.length == 0);
    if (lengthKnown && readable) {
        if (laterVR) header.dictionaryVR = known;
        return;
    }
    NoteAnomaly({DICOMAnomalyKind::NoVR, header.group, header.element, header.tagOffset, header.length,
                 IsUnknownVR(known) ? 0u : static_cast<std::uint64_t>(known)});
}

// Whether a value is a sequence's: it starts with an item, or, of undefined length, with the delimiter of
// an empty sequence.
bool DICOM::HoldsItems(const ElementHeader& header, const ValueInWindow& value) {
    if (IsItemStart(value.bytes, value.visible)) return true;
    return header.length == kUndefinedLength && value.visible >= 4 &&
           ItemKindOf(Read32(value.bytes)) == DICOMItemKind::SequenceEnd;
}

// A copy of the value; FL and FD copies are brought into host order, as value access expects.
std::uint8_t* DICOM::CopyValue(const ElementHeader& header, const std::uint8_t* value) {
    auto* copy = static_cast<std::uint8_t*>(AllocZeroBlock(static_cast<std::size_t>(header.length) + 16));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, value, header.length);
    if (HostOrderCopy(header.vr) && !header.implicitContent)
        CheckEndian(copy, header.length, header.vr, header.group);
    return copy;
}

// Bulk data (OB, OW, UN, UT and the like) is not copied, short UT values aside. An undefined-length value is
// skipped to its sequence delimitation (PS3.5 A.4). Without a full scan the parse ends at the top-level
// pixel data: at once when its length is undefined, else at the first tag out of order after it.
DICOM::ParseResult DICOM::AddBulkValue(ParseState& state, ElementHeader& header, const ValueInWindow& value,
                                       DICOMTag*& added) {
    const std::uint32_t length = header.length;
    std::uint8_t* data =
        (header.vr == VR::UT && length <= 1023 && value.whole) ? CopyValue(header, value.bytes) : nullptr;
    added = AddTag(header.group, header.element, header.vr, length, header.tagOffset, header.valueOffset,
                   data, level_);
    if (length != kUndefinedLength) {
        cursor += length;
        if (header.IsTopPixelData() && !state.fullScan) state.pixelDataPassed = true;
        return ParseResult::Next;
    }
    if (state.verbose) log_->Print("            - Size: %d", length);
    if (!header.IsTopPixelData()) return SkipValue(header) ? ParseResult::Next : ParseResult::Done;
    CheckViewPointAVI();
    if (!state.fullScan) return ParseResult::Done;
    return SkipValue(header) ? ParseResult::Next : ParseResult::Failed;
}

// A sequence (PS3.5 7.5) opens a level: its items are parsed next. An empty sequence does not nest; the end
// of a defined-length one goes on the stack, an undefined-length one ends at its delimitation item.
void DICOM::OpenSequence(ParseState& state, ElementHeader& header, DICOMTag*& added) {
    const std::uint32_t length = header.length;
    added = AddTag(header.group, header.element, header.vr, length, header.tagOffset, header.valueOffset,
                   nullptr, level_);
    if (level_ >= 0) {
        const auto content = static_cast<std::size_t>(level_) + 1;
        if (state.implicitContentAtLevel.size() <= content)
            state.implicitContentAtLevel.resize(content + 1, false);
        state.implicitContentAtLevel[content] =
            header.contentWithoutVRs || header.implicitContent ||
            (header.implicitFallback && state.IsImplicitContentAt(level_));
    }
    ++level_;
    if (length == 0) {
        --level_;
    } else if (length != kUndefinedLength) {
        Trace(__LINE__, "PushSequenceEnd");
        PushSequenceEnd(static_cast<std::int64_t>(header.valueOffset + length));
    }
}

// The Transfer Syntax UID (0002,0010) sets the syntax of the data set after the meta group (PS3.5 10).
void DICOM::ReadTransferSyntax(ParseState& state, const ElementHeader& header, const ValueInWindow& value) {
    compression = 0;
    char uid[80] = {};
    const std::uint32_t take = std::min<std::uint32_t>(header.length, 64);
    if (header.length >= 65 && log_ != nullptr)
        log_->Print("Size (%d) of tag (%04X,%04X) is too large", header.length, header.group, header.element);
    std::memcpy(uid, value.bytes, std::min<std::uint64_t>(take, value.available));
    const std::int32_t before = syntax_;
    state.syntaxRead = !TrimmedText(std::string_view(uid)).empty();
    SetTransferSyntax(uid);
    if (syntax_ != before && log_ != nullptr)
        log_->Print(" Changed transfer syntax to %w (%w)", GetTransferSyntaxName(syntax_), fileName_.c_str());
}

// The partial parse: the parse list names the wanted elements in ascending tag order. A wanted element's
// value is copied into its entry; no record is added. True when the list is done and the parse ends.
bool DICOM::MatchParseList(ParseState& state, const ElementHeader& header, const ValueInWindow& value) {
    if (state.parsePosition >= parseListCount) return false;
    const std::uint32_t key = TagKey(header.group, header.element);
    const auto entryKey = [&](std::int32_t index) { return TagKey(parseList[index]); };
    DICOMTag& entry = parseList[state.parsePosition];
    if (entryKey(state.parsePosition) == key && entry.level == header.levelAtTag && value.whole) {
        ReleaseBlock(entry.data);
        entry.data = CopyValue(header, value.bytes);
        entry.length = header.length;
    }
    if (entry.level != header.levelAtTag || entryKey(state.parsePosition) > key) return false;
    // Past every entry at or below this tag; passing the end of the meta group, (0002,FFFF), notes where it
    // is.
    while (state.parsePosition < parseListCount && entryKey(state.parsePosition) <= key) {
        DICOMTag& passed = parseList[state.parsePosition];
        if (passed.group == 2 && passed.element == 0xFFFF) passed.tagOffset = header.tagOffset;
        ++state.parsePosition;
    }
    return state.parsePosition >= parseListCount;
}

// Steps over the value: its length, or for an undefined length to the delimitation that ends it. False
// when the file ends first (noted as damage).
bool DICOM::SkipValue(const ElementHeader& header) {
    if (header.length != kUndefinedLength) {
        cursor += header.length;
        return true;
    }
    if (FindItemEnd() != 0) return true;
    NoteEndsInside(header.tagOffset, header.group, header.element, kUndefinedLength);
    return false;
}

// After a record is added: a UN element parsed as a sequence keeps SQ as its other VR, and the top-level
// Specific Character Set (0008,0005) sets how the texts are read (PS3.5 6.1.2.3).
void DICOM::NoteAdded(const ElementHeader& header, DICOMTag* added) {
    if (added == nullptr) {
        if (parseList == nullptr && log_ != nullptr)
            log_->Print("ParseHeader, failed to add tag (%04X,%04X)", header.group, header.element);
        return;
    }
    if (header.asSequence) added->altVR = VR::SQ;
    if (header.dictionaryVR != 0) added->altVR = header.dictionaryVR;
    if (header.group == 8 && header.element == 5 && added->level == 0) {
        std::string text;
        if (added->data != nullptr) text.assign(reinterpret_cast<const char*>(added->data), added->length);
        characterSet.SetCharacterSet(WidenText(text));
    }
}

// Inside a sequence every element stands in one of its items, and ends within the defined-length items and
// sequences that hold it (PS3.5 7.5): an element outside the items, or a value whose length runs past them,
// would take bytes that belong elsewhere as its own. Noted as damage; the parse goes on as the lengths say. A
// sequence or item read here bounds what is read inside it.
void DICOM::CheckPlaceInItem(ParseState& state, const ElementHeader& header) {
    const std::int32_t level = header.levelAtTag;
    if (level < 0) return;
    const auto at = static_cast<std::size_t>(level);
    if (state.containerEnds.size() < at + 2) state.containerEnds.resize(at + 2);
    ParseState::ContainerEnds& here = state.containerEnds[at];
    const bool defined = header.length != kUndefinedLength;
    const DICOMItemKind kind =
        header.delimiter ? ItemKindOf(GetDelimiterTag(header.group, header.element)) : DICOMItemKind::Other;
    const bool sequence = kind == DICOMItemKind::Other && (header.vr == VR::SQ || header.asSequence);
    const bool inItem = here.inItem && header.tagOffset < here.item;
    if (level > 0 && kind == DICOMItemKind::Other && !inItem)
        NoteAnomaly({DICOMAnomalyKind::OutsideItem, header.group, header.element, header.tagOffset,
                     header.length, 0});
    // Where its bytes end (an undefined length: where the skip over it ended, or the header of a sequence),
    // and where they must: an item and a sequence delimiter within the sequence, anything else within its
    // item.
    std::uint64_t end = windowStart + cursor;
    if (kind != DICOMItemKind::Other)
        end = header.tagOffset + kItemHeaderBytes +
              (kind == DICOMItemKind::Item && defined ? header.length : 0);
    else if (sequence || defined)
        end = header.valueOffset + (defined ? header.length : 0);
    const bool inSequence = kind == DICOMItemKind::Item || kind == DICOMItemKind::SequenceEnd;
    const std::uint64_t bound = inSequence || !inItem ? here.sequence : here.item;
    if (end > bound && end <= fileSize_) {
        const std::uint64_t start =
            kind != DICOMItemKind::Other ? header.tagOffset + kItemHeaderBytes : header.valueOffset;
        NoteAnomaly({DICOMAnomalyKind::LengthPastItem, header.group, header.element, header.tagOffset,
                     header.length, bound > start ? bound - start : 0});
    }
    if (kind == DICOMItemKind::Item)
        here = {here.sequence, defined ? std::min(end, here.sequence) : here.sequence, true};
    if (kind == DICOMItemKind::ItemEnd) here = {here.sequence, here.sequence, false};
    if (sequence && header.length != 0) {
        const std::uint64_t inner = defined ? std::min(end, bound) : bound;
        state.containerEnds[at + 1] = {inner, inner, false};
    }
}

// The element is done: it is the previous one for the order check, and the data set may end after it.
DICOM::ParseResult DICOM::FinishElement(ParseState& state, const ElementHeader& header) {
    state.previousGroup = header.group;
    state.previousElement = header.element;
    state.previousLevel = header.levelAtTag;
    return AtDataSetEnd(state) ? ParseResult::Done : ParseResult::Next;
}

// After an element: the file is done, or its last few bytes are too short for an element header.
bool DICOM::AtDataSetEnd(const ParseState& state) {
    if (windowStart + state.minimumHeader + cursor <= fileSize_) return false;
    if (windowStart + cursor < fileSize_) NoteEndsInside(windowStart + cursor, 0, 0, 0);
    return true;
}

// The data set ends in the middle of the element whose tag is at file offset at: noted as damage.
void DICOM::NoteEndsInside(std::uint64_t at, std::uint16_t group, std::uint16_t element,
                           std::uint32_t length) {
    NoteAnomaly({DICOMAnomalyKind::EndsInsideElement, group, element, at, length,
                 fileSize_ > at ? fileSize_ - at : 0});
}

// A limit ended the parse: noted with the last record read.
void DICOM::NoteParseStopped(DICOMAnomalyKind kind, std::uint64_t amount, std::uint64_t records) {
    DICOMAnomaly anomaly{kind, 0, 0, windowStart + cursor, amount, records};
    if (tagCount > 0) {
        const DICOMTag& last = tags[tagCount - 1];
        anomaly.group = static_cast<std::uint16_t>(last.group);
        anomaly.element = static_cast<std::uint16_t>(last.element);
        anomaly.offset = last.tagOffset;
    }
    NoteAnomaly(anomaly);
}
