// The header parser: reads a file through a window of 65,536 bytes, element after element, into the
// element table. Built for damaged files: it recovers where a sensible continuation exists, never reads
// outside the window, and gives up after 5,000 ms.
#include "DICOM.h"
#include "DICOMBytes.h"

#include "DICOMDataDictionary.h"
#include "FileServices.h"
#include "LogFile.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
constexpr std::uint32_t kDefaultWindow = 65536;
constexpr std::uint64_t kParseTimeLimit = 5000;

char VRLetter(std::int32_t vr, int which) {
    return static_cast<char>((vr >> (which * 8)) & 0xFF);
}

// A sequence end as the stack holds it; an end past what 31 bits address is kept just below the marker.
std::int32_t StackOffset(std::uint64_t end) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xFFFFFFFEu)));
}
} // namespace

bool DICOM::IsLongLengthVR(std::int32_t vr) {
    return !IsVROneOf(vr, {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO",
                           "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"});
}

bool DICOM::IsBulkVR(std::int32_t vr) {
    return IsVROneOf(vr, {"OB", "OD", "OF", "OL", "OV", "OW", "UN", "UT"});
}

bool DICOM::IsKnownVR(std::int32_t vr, bool acceptZero) {
    if (vr == 0) return acceptZero;
    if (vr == kUnknownImplicitVR || vr == kUnknownRawVR) return true;
    return IsVROneOf(vr, {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT",
                          "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST",
                          "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"});
}

bool DICOM::IsVRLetters(std::int32_t vr) {
    return vr != 0 && vr != kUnknownImplicitVR && vr != kUnknownRawVR && IsKnownVR(vr, false);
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
    if (ParseHeaderLocal(fullScan, checkFileType) == 0) return 0;
    if (readFailed_) {
        // The parse ended where the bytes ran out, before the end of the file: the table is incomplete.
        if (log_ != nullptr)
            log_->Print("ParseHeader, cannot read '%w' to its end (%d records kept)", displayName_.c_str(),
                        tagCount);
        return 0;
    }
    CloseStream();
    return 1;
}

int DICOM::OpenStream(const std::u16string& name) {
    if (stream_ != nullptr) return 1;
    if (inflatedCopy_ != nullptr && name == inflatedName_) {
        // The inflated copy is read through the file this object holds open, never reopened by name.
        stream_ = std::move(inflatedCopy_);
        streamIsCopy_ = true;
        fileSize_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(stream_->Size(), 0, 0xFFFFFFFFLL));
        stream_->Seek(0);
        return 1;
    }
    auto stream = std::make_unique<FileStream>();
    if (stream->OpenRead(LongPathIfNeeded(name)) == 0) {
        if (log_ != nullptr) {
            log_->Print("OpenStream: exception opening file '%w'", name.c_str());
            log_->PrintText(stream->ErrorMessage());
        }
        return 0;
    }
    const std::int64_t size = stream->Size();
    if (size > 0xFFFFFFFFLL) {
        // Offsets are 32 bits wide: only the first 4 GiB of a larger file can be addressed.
        if (log_ != nullptr)
            log_->Print("OpenStream: file '%w' is larger than 4 GiB (%l bytes), reading its first 4 GiB",
                        name.c_str(), static_cast<long long>(size));
    }
    fileSize_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(size, 0, 0xFFFFFFFFLL));
    stream->Seek(0);
    stream_ = std::move(stream);
    if (fileName_.empty()) displayName_ = fileName_ = name;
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
        if (log_ != nullptr) log_->Print("ReadHeader: cannot open stream");
        return 0;
    }
    if (buffer_ == nullptr && AllocBuffer(kDefaultWindow) == 0) {
        if (log_ != nullptr) log_->Print("ReadHeader: cannot allocate buffer");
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
        if (log_ != nullptr) {
            log_->Print("ReadHeader: exception");
            log_->PrintText(stream_->ErrorMessage());
        }
        return 0;
    }
    if (static_cast<std::uint64_t>(got) < count) {
        // The file is shorter than when it was opened (cut while being read): what was read is used.
        readFailed_ = true;
        if (log_ != nullptr)
            log_->Print("ReadHeader: %l of %l bytes read at offset %l", static_cast<std::int64_t>(got),
                        static_cast<std::int64_t>(count), static_cast<std::int64_t>(position));
    }
    // Keep the relative positions pointing at the same file bytes.
    const auto moved = [&](std::uint64_t relative) {
        const std::int64_t absolute = static_cast<std::int64_t>(windowStart + relative);
        return static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, absolute - static_cast<std::int64_t>(position)));
    };
    if (tagStart != nullptr) *tagStart = moved(*tagStart);
    cursor = moved(cursor);
    windowStart = static_cast<std::uint32_t>(position);
    windowBytes = static_cast<std::uint32_t>(got);

    if (log_ != nullptr && log_->HasLevel(8) && position == 0 && dumpFileName_.empty()) {
        std::u16string folder = log_->GetFolder();
        if (!folder.empty() && folder.back() != u'/') folder += u'/';
        dumpFileName_ = folder + u"LOG_DUMP_" + ::GetFileName(fileName_) + u".txt";
        FileStream dump;
        if (dump.Create(LongPathIfNeeded(dumpFileName_)) == 0) {
            log_->Print("ReadHeader: cannot create file '%w'", dumpFileName_.c_str());
            dumpFileName_.clear();
        } else {
            dump.Write(buffer_, windowBytes);
            dump.Close();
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
    int depth = 1;
    while (windowStart + cursor < fileSize_) {
        if (!EnsureWindow(8, nullptr)) return 0;
        const std::uint8_t* p = buffer_ + cursor;
        const std::uint32_t code = Read32(p);
        if (code == 0xE000FFFEu || code == 0x00E0FEFFu) {
            const std::uint32_t length = Read32(p + 4);
            if (length == kUndefinedLength) {
                ++depth;
                cursor += 8;
            } else {
                cursor += 8 + static_cast<std::uint64_t>(length);
            }
        } else if (code == 0xE0DDFFFEu || code == 0xDDE0FEFFu) {
            cursor += 8;
            if (depth < 2) return 1;
        } else if (code == 0xE00DFFFEu || code == 0x0DE0FEFFu) {
            cursor += 8;
            if (depth < 2) return 1;
            --depth;
        } else {
            cursor += 2;
        }
    }
    return 0;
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
    case DICOMAnomalyKind::RecordLimit:
        return FormatNarrow("the parse stopped at the limit of %llu records, the last ",
                            static_cast<unsigned long long>(anomaly.length)) +
               tag();
    }
    return "damaged";
}

void DICOM::NoteAnomaly(const DICOMAnomaly& anomaly) {
    ++anomalyCount_;
    if (anomalies_.size() < kAnomaliesKept) anomalies_.push_back(anomaly);
    if (log_ != nullptr)
        log_->Print("ParseHeader, damage in '%w': %s", displayName_.c_str(),
                    DescribeAnomaly(anomaly).c_str());
}

void DICOM::Announce(bool& announced) const {
    if (announced) return;
    announced = true;
    if (log_ != nullptr) log_->Print("ParseHeader, '%w'", displayName_.c_str());
}

int DICOM::ParseHeaderLocal(bool fullScan, bool check) {
    Trace(__LINE__, "ParseHeaderLocal");
    const bool verbose = log_ != nullptr && log_->IsVerbose();

    if (!(buffer_ != nullptr && windowBytes != 0 && fileSize_ != 0)) {
        if (stream_ == nullptr && OpenStream(fileName_) == 0) {
            if (log_ != nullptr) log_->Print("ParseHeader, no stream");
            return 0;
        }
        if (AllocBuffer(kDefaultWindow) == 0) {
            if (log_ != nullptr) log_->Print("ParseHeader, cannot alloc buffer");
            return 0;
        }
        if (ReadHeader(0, nullptr) == 0) {
            if (log_ != nullptr) log_->Print("ParseHeader, cannot fill buffer");
            return 0;
        }
    } else if (windowStart != 0) {
        // A window left elsewhere in the file by an earlier read: parsing starts at the file's beginning.
        ReadHeader(0, nullptr);
    }
    if (check) {
        if (CheckFileType() == 0) {
            if (log_ != nullptr) log_->Print("ParseHeader, CheckFileType fails");
            return 0;
        }
        if (fileKind == 1 && (windowBytes < 132 || std::memcmp(buffer_ + 128, "DICM", 4) != 0)) check = false;
    } else {
        fileKind = 1;
    }

    bool inflatedOnce = false;
    bool announced = false;
    bool switched = false;
    int unknownVRs = 0;
    bool syntaxRead = false; // the meta group named a transfer syntax

start:
    const std::uint64_t startTick = GetTickCount();
    cursor = (check && fileKind == 1) ? 132 : 0;
    const bool afterPreamble = cursor == 132;
    const std::uint64_t minimumHeader = IsExplicit() ? 6 : 4;

    std::uint32_t previousGroup = 0, previousElement = 0;
    std::int32_t previousLevel = 0;
    bool pixelDataPassed = false;
    std::int32_t parsePosition = 0;
    // The last search for the record enclosing an element with an unknown VR: at which level, up to which
    // record count it looked, and what it found (-1 none).
    struct {
        std::int32_t level, searched, found;
    } enclosingSearch{-1, 0, -1};
    // For each level, whether the sequence last opened one level up holds content without VRs: the items
    // of a UN element are implicit VR little endian whatever the data set's syntax (PS3.5 6.2.2), and so is
    // every sequence nested in them.
    std::vector<bool> implicitContentAtLevel;
    const auto isImplicitContentAt = [&](std::int32_t level) {
        return level >= 0 && static_cast<std::size_t>(level) < implicitContentAtLevel.size() &&
               implicitContentAtLevel[static_cast<std::size_t>(level)];
    };

    // The data set ends in the middle of the element whose tag is at file offset at: noted as damage.
    const auto endsInside = [&](std::uint64_t at, std::uint16_t group, std::uint16_t element,
                                std::uint32_t length) {
        NoteAnomaly({DICOMAnomalyKind::EndsInsideElement, group, element, at, length,
                     fileSize_ > at ? fileSize_ - at : 0});
    };
    // After an element: the file is done, or its last few bytes are too short for an element header.
    const auto atEnd = [&]() {
        if (windowStart + minimumHeader + cursor <= fileSize_) return false;
        if (windowStart + cursor < fileSize_) endsInside(windowStart + cursor, 0, 0, 0);
        return true;
    };
    // A limit ended the parse: noted with the last record read.
    const auto stoppedAt = [&](DICOMAnomalyKind kind, std::uint64_t amount, std::uint64_t records) {
        DICOMAnomaly anomaly{kind, 0, 0, windowStart + cursor, amount, records};
        if (tagCount > 0) {
            const DICOMTag& last = tags[tagCount - 1];
            anomaly.group = static_cast<std::uint16_t>(last.group);
            anomaly.element = static_cast<std::uint16_t>(last.element);
            anomaly.offset = last.tagOffset;
        }
        NoteAnomaly(anomaly);
    };
    if (atEnd()) return 1;

    for (;;) {
        if (const std::uint64_t spent = GetTickCount() - startTick; spent > kParseTimeLimit) {
            if (log_ != nullptr) log_->Print("ParseHeader, timer exit");
            stoppedAt(DICOMAnomalyKind::TimeLimit, spent, static_cast<std::uint64_t>(tagCount));
            return 0;
        }
        if (tagCount >= recordLimit) {
            stoppedAt(DICOMAnomalyKind::RecordLimit, static_cast<std::uint64_t>(recordLimit), 0);
            return 0;
        }
        std::uint64_t tagStart = cursor;
        if (!EnsureWindow(minimumHeader, &tagStart)) {
            // Fewer bytes than an element header remain readable: the data set ends here.
            if (cursor + 4 > windowBytes) {
                if (cursor < windowBytes) endsInside(windowStart + cursor, 0, 0, 0);
                return 1;
            }
        }
        const std::uint32_t tagOffset = static_cast<std::uint32_t>(windowStart + tagStart);
        std::uint16_t group = Read16(buffer_ + cursor);
        std::uint16_t element = Read16(buffer_ + cursor + 2);
        cursor += 4;
        if (syntax_ == ExplicitBigEndian && group != 2) {
            Trace(__LINE__, "ByteSwap");
            group = Swap16(group);
            element = Swap16(element);
        }
        if (verbose)
            log_->Print("(%04X,%04X) - Offset: 0x%08X", group, element, static_cast<unsigned>(tagStart));

        Trace(__LINE__, "PeepSequence");
        const std::int32_t n = PeepSequence(tagOffset);

        if (previousGroup <= 0xEFFF && previousLevel == n && group != 0 && element != 0 &&
            (group < previousGroup || (group == previousGroup && element <= previousElement))) {
            Announce(announced);
            if (log_ != nullptr)
                log_->Print(
                    "             Tag (0x%04X, 0x%04X) is placed behind previous tag (0x%04X, 0x%04X)", group,
                    element, previousGroup, previousElement);
        }

        if (syntax_ == DeflatedExplicitLittleEndian && group != 2 && !inflatedOnce) {
            // The data set after the meta group is deflated: parse an inflated copy instead.
            inflatedOnce = true;
            inflated_ = 1;
            CloseStream();
            std::u16string copyName = fileName_;
            std::unique_ptr<FileStream> copy = InflateFile(&copyName, static_cast<std::int32_t>(tagOffset));
            if (copy == nullptr) {
                Announce(announced);
                if (log_ != nullptr) log_->Print("             error inflating DICOM data");
                fileName_.clear();
                return 0;
            }
            // The object owns this copy, and only this one: it is deleted when the object ends or is given
            // another file.
            ReleaseInflatedCopy();
            inflated_ = 1;
            inflatedName_ = fileName_ = copyName;
            stream_ = std::move(copy);
            streamIsCopy_ = true;
            if (log_ != nullptr) log_->Print("File is inflated (%w)", fileName_.c_str());
            const std::int64_t size = stream_->Size();
            fileSize_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(size, 0, 0xFFFFFFFFLL));
            FreeHeader();
            level_ = 0;
            syntax_ = ExplicitLittleEndian;
            compression = 0;
            fileKind = 1;
            ReleaseBuffer();
            if (ReadHeader(0, nullptr) == 0) return 0;
            check = true;
            goto start;
        }

        if (pixelDataPassed &&
            (group < previousGroup || (group == previousGroup && element < previousElement)))
            return 1;

        if ((stopGroup_ != 0 || stopElement_ != 0) && n == 0 &&
            (static_cast<std::uint32_t>(group) << 16 | element) >=
                (static_cast<std::uint32_t>(stopGroup_) << 16 | stopElement_))
            return 1;

        if (previousGroup == 2 && !switched && group >= 0x0300 && Swap16(group) < 0x0300) {
            // The data set is in the other byte order than the meta group announced: its first group reads
            // high, and swapped it is a plausible low group (0x0800 is 0008). A data set that truly starts
            // with a high group (a private group 3F03, or the pixel data) keeps its byte order.
            if (syntax_ == ExplicitLittleEndian)
                syntax_ = ExplicitBigEndian;
            else if (syntax_ == ExplicitBigEndian)
                syntax_ = ExplicitLittleEndian;
            Trace(__LINE__, "ByteSwap");
            group = Swap16(group);
            element = Swap16(element);
            switched = true;
        }

        const bool firstOfDataSet =
            n == 0 && group != 2 && (previousGroup == 2 || (previousGroup == 0 && afterPreamble));
        if (firstOfDataSet && !syntaxRead && EnsureWindow(2, &tagStart)) {
            // Without a transfer syntax the data set tells its own: VR letters after its first tag mean
            // explicit VR, anything else implicit VR little endian.
            const bool letters = IsVRLetters(Read16(buffer_ + cursor));
            if (!letters)
                syntax_ = ImplicitLittleEndian;
            else if (syntax_ == ImplicitLittleEndian)
                syntax_ = ExplicitLittleEndian;
            if (log_ != nullptr)
                log_->Print("ParseHeader, no transfer syntax in '%w', the data set reads as %w",
                            displayName_.c_str(), GetTransferSyntaxName(syntax_));
        }

        const bool delimiter = GetDelimiterTag(group, element) != 0;
        bool implicitFallback = false;
        std::int32_t vr = 0;
        bool unknownVR = false;
        if (!EnsureWindow(2, &tagStart)) {
            endsInside(windowStart + tagStart, group, element, 0);
            return 1;
        }
        if (syntax_ == ImplicitLittleEndian && group != 2) {
            if (dictionary_ != nullptr)
                vr = dictionary_->GetVR(group, element);
            else
                vr = fileKind == 2 ? kUnknownRawVR : kUnknownImplicitVR;
            if (verbose) log_->Print("     implicit VR: %c%c", VRLetter(vr, 0), VRLetter(vr, 1));
        } else {
            vr = Read16(buffer_ + cursor);
            if (verbose && !delimiter)
                log_->Print("            - VR: %c%c", VRLetter(vr, 0), VRLetter(vr, 1));
            cursor += 2;
            if (!delimiter) {
                if (vr == 0)
                    unknownVR = n != 0;
                else
                    unknownVR = !(n == 0 || IsKnownVR(vr, true));
            }
        }

        if (unknownVR) {
            if (!announced) {
                Announce(announced);
                if (log_ != nullptr && IsExplicit())
                    log_->Print("             File is explicit, expecting a VR");
            }
            const std::uint32_t vrOffset = static_cast<std::uint32_t>(windowStart + cursor - 2);
            if (log_ != nullptr) {
                if (unknownVRs == 0)
                    log_->Print("             Tag (0x%04X,0x%04X): unknown VR (0x%04X) at offset 0x%08X",
                                group, element, static_cast<unsigned>(vr & 0xFFFF), vrOffset);
                else if (unknownVRs == 1)
                    log_->Print("             Found more unknown VRs");
            }
            cursor -= 2;
            // The last record one level up. Searched only among the records added since the last search
            // at this level: a run of millions of such elements must not make the parse quadratic.
            if (enclosingSearch.level != level_ || enclosingSearch.searched > tagCount)
                enclosingSearch = {level_, 0, -1};
            for (std::int32_t i = tagCount - 1; i >= enclosingSearch.searched; --i) {
                if (tags[i].level == level_ - 1) {
                    enclosingSearch.found = i;
                    break;
                }
            }
            enclosingSearch.searched = tagCount;
            const DICOMTag* enclosing = enclosingSearch.found >= 0 ? &tags[enclosingSearch.found] : nullptr;
            if (enclosing != nullptr &&
                (enclosing->length == kUndefinedLength || isImplicitContentAt(level_))) {
                // Inside an undefined-length sequence written without VRs, or inside the items of a UN
                // element.
                vr = kUnknownImplicitVR;
                implicitFallback = true;
                ++unknownVRs;
            } else {
                std::uint64_t resume = windowStart + cursor;
                std::uint32_t skippedGroup = group, skippedElement = element;
                if (enclosing != nullptr) {
                    const std::uint64_t end =
                        static_cast<std::uint64_t>(enclosing->valueOffset) + enclosing->length;
                    skippedGroup = enclosing->group;
                    skippedElement = enclosing->element;
                    // Only ever forwards: an end at or before this element would parse it again.
                    if (end > resume) resume = end;
                }
                if (log_ != nullptr)
                    log_->Print("             Skipping last tag (0x%04X,0x%04X), new offset 0x%08X",
                                skippedGroup, skippedElement,
                                static_cast<unsigned>(std::min<std::uint64_t>(resume, 0xFFFFFFFFu)));
                NoteAnomaly(
                    {DICOMAnomalyKind::BytesSkipped, group, element, tagOffset, resume - tagOffset, 0});
                cursor = resume - windowStart;
                ++unknownVRs;
                previousGroup = group;
                previousElement = element;
                previousLevel = n;
                if (atEnd()) return 1;
                continue;
            }
        }

        DICOMTag* added = nullptr;
        bool asSequence = false;
        if (delimiter) {
            cursor = tagStart + 4;
            if (!EnsureWindow(4, &tagStart)) {
                endsInside(windowStart + tagStart, group, element, 0);
                return 1;
            }
            std::uint32_t length = Read32(buffer_ + cursor);
            if (verbose)
                log_->Print("            - Size: %d (%X)", static_cast<int>(length),
                            static_cast<unsigned>(GetDelimiterTag(group, element)));
            cursor += 4;
            CheckEndian(&length, 4, VR::UL, group);
            added = AddTag(group, element, 0, length, tagOffset, tagOffset, nullptr, level_);
            if (element == 0xE0DD || element == 0xDDE0) --level_;
        } else {
            // Length.
            EnsureWindow(6, &tagStart);
            std::uint32_t length = 0;
            if (IsLongLengthVR(vr)) {
                if (group == 2 || (fileKind != 2 && !implicitFallback && IsExplicit())) cursor += 2;
                if (cursor + 4 > windowBytes) {
                    endsInside(windowStart + tagStart, group, element, 0);
                    return 1;
                }
                length = Read32(buffer_ + cursor);
                if (verbose) log_->Print("            - Size: %d (2,4)", static_cast<int>(length));
                cursor += 4;
                // A 32-bit length is one 32-bit number, whatever the VR.
                CheckEndian(&length, 4, VR::UL, group);
            } else if (IsExplicit() || group == 2) {
                if (cursor + 2 > windowBytes) {
                    endsInside(windowStart + tagStart, group, element, 0);
                    return 1;
                }
                std::uint16_t shortLength = Read16(buffer_ + cursor);
                if (verbose) log_->Print("            - Size: %d (2)", static_cast<int>(shortLength));
                cursor += 2;
                CheckEndian(&shortLength, 2, vr, group);
                length = shortLength;
            } else {
                if (cursor + 4 > windowBytes) {
                    endsInside(windowStart + tagStart, group, element, 0);
                    return 1;
                }
                length = Read32(buffer_ + cursor);
                if (verbose) log_->Print("            - Size: %d (4)", static_cast<int>(length));
                cursor += 4;
                CheckEndian(&length, 4, VR::UL, group);
            }
            const std::uint32_t valueOffset = static_cast<std::uint32_t>(windowStart + cursor);
            if (length != kUndefinedLength && std::uint64_t{valueOffset} + length > fileSize_)
                NoteAnomaly({DICOMAnomalyKind::LengthPastEnd, group, element, tagOffset, length,
                             fileSize_ > valueOffset ? fileSize_ - valueOffset : 0});
            const bool topPixelData = group == 0x7FE0 && element == 0x0010 && n == 0;
            // The value is brought into the window when it fits; of a longer or undefined-length value, at
            // least the first bytes, which tell whether it holds items.
            const std::uint64_t wanted = length < 0x80000000u ? length : 4;
            if (!topPixelData && cursor + wanted > windowBytes) ReadHeader(windowStart + cursor, &tagStart);
            const std::uint64_t inWindow = cursor <= windowBytes ? windowBytes - cursor : 0;
            const std::uint8_t* value = buffer_ + std::min<std::uint64_t>(cursor, windowBytes);
            const bool valueInWindow = length <= inWindow;
            const auto visible = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, inWindow));

            if (vr == 0 || vr == kUnknownImplicitVR || vr == kUnknownRawVR) {
                if (IsItemStart(value, visible)) {
                    vr = VR::SQ;
                    if (verbose) log_->Print("              VR: %c%c", 'S', 'Q');
                } else if (valueInWindow && IsUIDText(value, length)) {
                    vr = VR::UI;
                    if (verbose) log_->Print("              VR: %c%c", 'U', 'I');
                }
            }
            if (vr == VR::UN && IsItemStart(value, visible)) {
                asSequence = true;
                if (verbose) log_->Print("    alternate VR: %c%c", 'S', 'Q');
            }

            // A copy of the value; FL and FD copies are brought into host order, as value access expects.
            const auto copyValue = [&]() -> std::uint8_t* {
                auto* copy =
                    static_cast<std::uint8_t*>(AllocZeroBlock(static_cast<std::size_t>(length) + 16));
                if (copy == nullptr) return nullptr;
                std::memcpy(copy, value, length);
                if (vr == VR::FL || vr == VR::FD) CheckEndian(copy, length, vr, group);
                return copy;
            };

            if (IsBulkVR(vr) && !asSequence) {
                std::uint8_t* data =
                    (vr == VR::UT && length <= 1023 && valueInWindow) ? copyValue() : nullptr;
                added = AddTag(group, element, vr, length, tagOffset, valueOffset, data, level_);
                if (length == kUndefinedLength) {
                    if (verbose) log_->Print("            - Size: %d", static_cast<int>(length));
                    if (topPixelData) {
                        CheckViewPointAVI();
                        if (!fullScan) return 1;
                        if (FindItemEnd() == 0) {
                            endsInside(tagOffset, group, element, kUndefinedLength);
                            return 0;
                        }
                    } else if (FindItemEnd() == 0) {
                        endsInside(tagOffset, group, element, kUndefinedLength);
                        return 1;
                    }
                } else {
                    cursor += length;
                    if (topPixelData && !fullScan) pixelDataPassed = true;
                }
            } else if (vr == VR::SQ || asSequence) {
                added = AddTag(group, element, vr, length, tagOffset, valueOffset, nullptr, level_);
                if (level_ >= 0) {
                    const auto content = static_cast<std::size_t>(level_) + 1;
                    if (implicitContentAtLevel.size() <= content)
                        implicitContentAtLevel.resize(content + 1, false);
                    implicitContentAtLevel[content] =
                        asSequence || (implicitFallback && isImplicitContentAt(level_));
                }
                ++level_;
                if (length == 0) {
                    --level_;
                } else if (length != kUndefinedLength) {
                    Trace(__LINE__, "PushSequenceEnd");
                    PushSequenceEnd(StackOffset(static_cast<std::uint64_t>(valueOffset) + length));
                }
            } else {
                if (group == 2 && n == 0 && element == 0x0010) {
                    compression = 0;
                    char uid[80] = {};
                    const std::uint32_t take = std::min<std::uint32_t>(length, 64);
                    if (length >= 65 && log_ != nullptr)
                        log_->Print("Size (%d) of tag (%04X,%04X) is too large", static_cast<int>(length),
                                    group, element);
                    std::memcpy(uid, value, std::min<std::uint64_t>(take, inWindow));
                    const std::int32_t before = syntax_;
                    syntaxRead = !TrimmedText(std::string_view(uid)).empty();
                    SetTransferSyntax(uid);
                    if (syntax_ != before && log_ != nullptr)
                        log_->Print(" Changed transfer syntax to %w (%w)", GetTransferSyntaxName(syntax_),
                                    fileName_.c_str());
                }
                if (parseList != nullptr) {
                    const std::uint32_t key = static_cast<std::uint32_t>(group) << 16 | element;
                    if (parsePosition < parseListCount) {
                        DICOMTag& entry = parseList[parsePosition];
                        const std::uint32_t entryKey = entry.group << 16 | entry.element;
                        if (entryKey == key && entry.level == n && valueInWindow) {
                            ReleaseBlock(entry.data);
                            entry.data = copyValue();
                            entry.length = length;
                        }
                        if (entry.level == n && entryKey <= key) {
                            while (parsePosition < parseListCount &&
                                   (parseList[parsePosition].group << 16 |
                                    parseList[parsePosition].element) <= key) {
                                if (parseList[parsePosition].group == 2 &&
                                    parseList[parsePosition].element == 0xFFFF)
                                    parseList[parsePosition].tagOffset = tagOffset;
                                ++parsePosition;
                            }
                            if (parsePosition >= parseListCount) return 1;
                        }
                    }
                    if (length == kUndefinedLength) {
                        if (FindItemEnd() == 0) {
                            endsInside(tagOffset, group, element, kUndefinedLength);
                            return 1;
                        }
                    } else {
                        cursor += length;
                    }
                } else {
                    std::uint8_t* data = nullptr;
                    if (valueInWindow) data = copyValue();
                    added = AddTag(group, element, vr, length, tagOffset, valueOffset, data, level_);
                    if (length == kUndefinedLength) {
                        // Neither a sequence nor bulk data, yet of undefined length: skip it as bulk data.
                        if (FindItemEnd() == 0) {
                            endsInside(tagOffset, group, element, kUndefinedLength);
                            return 1;
                        }
                    } else {
                        cursor += length;
                    }
                }
            }
        }

        if (added == nullptr && parseList == nullptr && log_ != nullptr)
            log_->Print("ParseHeader, failed to add tag (%04X,%04X)", group, element);
        if (added != nullptr && asSequence) added->altVR = VR::SQ;
        if (added != nullptr && group == 8 && element == 5 && added->level == 0) {
            std::string text;
            if (added->data != nullptr)
                text.assign(reinterpret_cast<const char*>(added->data), added->length);
            characterSet.SetCharacterSet(WidenText(text));
        }
        previousGroup = group;
        previousElement = element;
        previousLevel = n;
        if (atEnd()) return 1;
    }
}
