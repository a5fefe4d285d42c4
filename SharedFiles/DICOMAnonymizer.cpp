// The anonymiser: copies a parsed file element by element, overwriting identifying values in place with
// bytes of the same length, replacing identifying sequences by a filler of the same size and UIDs by
// replacements from the UID store, and leaving some elements out at the top level only. Nothing below the
// top level changes its size, so every defined length of an enclosing sequence or item stays valid.
#include "DICOM.h"
#include "DICOMBytes.h"

#include "DICOMDataDictionary.h"
#include "DICOMItems.h"

#include "FileServices.h"
#include "LogFile.h"
#include "MemoryBlocks.h"
#include "ReplaceUID.h"
#include "SafeFileWriter.h"
#include "TextFunctions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "0"
#endif

namespace {

// The source is copied in chunks of this size through one block with a little room to spare.
constexpr std::uint32_t kChunk = 65536;
constexpr std::uint32_t kBlockSize = kChunk + 16;
// Fillers up to this length are written as LT: the LT maximum of 10,240 bytes less 240.
constexpr std::uint32_t kLongestTextFiller = 10240 - 240;
// The filler is a private block of its own: the creator (4001,0010) reserves (4001,10xx), and the filler
// element is (4001,1001).
constexpr std::uint16_t kFillerGroup = 0x4001, kFillerCreatorElement = 0x0010, kFillerElement = 0x1001;
constexpr std::string_view kFillerCreator = "ORVANE FILLER ";
// The dummy of a text the profile replaces by one (D): a value for the attributes that must have one.
constexpr std::string_view kDummyText = "ANONYMIZED";

constexpr const char16_t* kImplicitSyntax = u"1.2.840.10008.1.2";
constexpr const char16_t* kExplicitSyntax = u"1.2.840.10008.1.2.1";
constexpr const char16_t* kBigEndianSyntax = u"1.2.840.10008.1.2.2";

// Empty and Dummy: a top-level value written anew with zero length, or with a dummy text.
enum class Action { Copy, LeaveOut, PatientID, NewUID, KeepUID, Blank, Empty, Dummy, GroupLength };

// Whether a byte of a number, age, date or time keeps its place when the value is blanked: the separators
// its VR allows. Digits become zeros, and so does anything else, so that a name written into such a value
// (a damaged or hostile file) does not survive.
bool KeepsItsPlace(std::int32_t vr, std::uint8_t c) {
    if (c == ' ' || c == '\\') return true;
    if (vr == VR::AS) return c == 'D' || c == 'W' || c == 'M' || c == 'Y';
    if (vr == VR::DS) return c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
    if (vr == VR::IS) return c == '+' || c == '-';
    if (vr == VR::TM) return c == '.' || c == ':';
    return c == '+' || c == '-' || c == '.'; // DA (old dates with dots), DT (fraction and offset)
}

bool IsOverlayGroup(std::uint32_t group) {
    return group >= 0x6000 && group <= 0x60FF;
}

bool IsCurveGroup(std::uint32_t group) {
    return group >= 0x5000 && group <= 0x50FF;
}

// The directory record offsets of a DICOMDIR (PS3.3 F.3.2.1, F.3.2.2): file positions of items in the
// Directory Record Sequence. The Record In-use Flag (0004,1410) between them is a number, not an offset.
bool IsDirectoryOffsetTag(std::uint32_t group, std::uint32_t element) {
    if (group != 0x0004) return false;
    switch (element) {
    case 0x1200: // first record of the root directory
    case 0x1202: // last record of the root directory
    case 0x1400: // next record
    case 0x1420: // lower-level directory
    case 0x1504: // multi-referenced file record
        return true;
    default:
        return false;
    }
}

// The VR a record's value is blanked or replaced by. A value stored as UN, or read without a VR (the items
// of a UN element are implicit VR, PS3.5 6.2.2), goes by the dictionary's VR of its tag, so that a UID or a
// name stored so is treated as one. A UN element read as a sequence stays one.
std::int32_t ValueVR(const DICOMTag& record, const DICOMDataDictionary* dictionary) {
    const std::int32_t vr = record.vr;
    if (record.altVR != 0 || dictionary == nullptr || !(vr == VR::UN || IsUnknownVR(vr)) ||
        DICOM::GetDelimiterTag(record.group, record.element) != 0)
        return vr;
    const std::int32_t known = dictionary->GetVR(static_cast<std::uint16_t>(record.group),
                                                 static_cast<std::uint16_t>(record.element));
    return IsUnknownVR(known) || known == VR::UN || known == VR::SQ ? vr : known;
}

// Whether the record whose bytes (from its tag on) are given is stored big endian: in a big endian file
// every group but 0002 is, except the content of UN elements, which is little endian (PS3.5 6.2.2). The
// tag as stored tells which.
bool StoredBigEndian(const DICOMTag& record, const std::uint8_t* bytes, bool bigEndianFile) {
    if (!bigEndianFile || record.group == 2) return false;
    const bool little = Read16(bytes) == record.group && Read16(bytes + 2) == record.element;
    const bool big = Swap16(Read16(bytes)) == record.group && Swap16(Read16(bytes + 2)) == record.element;
    return big || !little;
}

// Where each byte of the source lands in the copy: the copy's position of every top-level record that is
// written. Only top-level records change their size (or are left out), so a position inside one moves with
// its start.
class CopyLayout {
  public:
    void Add(std::int64_t source, std::int64_t copy) { starts_.push_back({source, copy}); }
    bool Empty() const { return starts_.empty(); }
    std::int64_t Map(std::int64_t source) const {
        auto after =
            std::upper_bound(starts_.begin(), starts_.end(), source,
                             [](std::int64_t value, const Start& start) { return value < start.source; });
        if (after == starts_.begin()) return source - starts_.front().source + starts_.front().copy;
        --after;
        return after->copy + (source - after->source);
    }

  private:
    struct Start {
        std::int64_t source, copy;
    };
    std::vector<Start> starts_;
};

// A UID as stored, without its padding (a blank before it, as some writers put, or the zero or blank that
// pads it to an even length).
template <typename Text> Text TrimUID(const Text& uid) {
    return Text(UIDWithoutPadding(uid));
}

// The texts between backslashes.
std::vector<std::string> SplitValues(const std::string& text) {
    std::vector<std::string> values;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('\\', start);
        values.push_back(text.substr(start, slash - start));
        if (slash == std::string::npos) return values;
        start = slash + 1;
    }
}

void Put16(std::uint8_t* p, std::uint32_t value, bool big) {
    p[big ? 1 : 0] = static_cast<std::uint8_t>(value);
    p[big ? 0 : 1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::uint8_t* p, std::uint32_t value, bool big) {
    for (int i = 0; i < 4; ++i) p[big ? 3 - i : i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t Get32(const std::uint8_t* p, bool big) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(p[big ? 3 - i : i]) << (8 * i);
    return value;
}

// Moves the directory record offsets of a record held whole in bytes (chunk bytes from its tag on) to where
// the records they point at land in the copy; 0 (no record) stays.
void ShiftOffsets(const DICOMTag& record, std::uint8_t* bytes, std::uint32_t chunk, bool bigEndianFile,
                  const CopyLayout& layout) {
    const auto header = static_cast<std::uint32_t>(record.valueOffset - record.tagOffset);
    if (record.length == kUndefinedLength || header > chunk || record.length > chunk - header) return;
    const bool big = StoredBigEndian(record, bytes, bigEndianFile);
    for (std::uint32_t at = header; at + 4 <= header + record.length; at += 4) {
        std::uint8_t* value = bytes + at;
        const std::uint32_t offset = Get32(value, big);
        if (offset == 0) continue;
        const std::int64_t moved = layout.Map(offset);
        if (moved < 0 || moved > 0xFFFFFFFFLL) continue;
        Put32(value, static_cast<std::uint32_t>(moved), big);
    }
}

// An element header in the explicit (VR letters) or implicit form: its size in bytes.
std::uint32_t PutHeader(std::uint8_t* p, std::uint16_t group, std::uint16_t element, std::int32_t vr,
                        std::uint32_t length, bool explicitForm, bool big) {
    Put16(p, group, big);
    Put16(p + 2, element, big);
    if (!explicitForm) {
        Put32(p + 4, length, big);
        return 8;
    }
    if (IsUnknownVR(vr)) vr = VR::UN;
    p[4] = static_cast<std::uint8_t>(vr & 0xFF);
    p[5] = static_cast<std::uint8_t>(vr >> 8);
    if (!DICOM::IsLongLengthVR(vr)) {
        Put16(p + 6, length, big);
        return 8;
    }
    p[6] = p[7] = 0;
    Put32(p + 8, length, big);
    return 12;
}

// The content of a filler item of room bytes (the first 64 at most written; the rest stays zero): a private
// block, its creator (4001,0010) "ORVANE FILLER" and the filler element (4001,1001), LT while a text could
// hold it, else OB, which has no limit (a filler is never cut). An item too small for both holds the
// creator alone, cut to fit.
void PutFiller(std::uint8_t* p, std::uint32_t room, bool explicitForm, bool big) {
    constexpr std::uint32_t kCreatorHeader = 8; // LO: a short length in either form
    if (room < kCreatorHeader) return;
    const std::uint32_t creator =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(kFillerCreator.size()), room - kCreatorHeader);
    const std::uint32_t afterCreator = room - kCreatorHeader - creator;
    const bool fillerFits = afterCreator >= 8;
    // Without room for the filler element, the creator's value takes all the room (blanks after the name).
    const std::uint32_t creatorLength = fillerFits ? creator : room - kCreatorHeader;
    p += PutHeader(p, kFillerGroup, kFillerCreatorElement, VR::LO, creatorLength, explicitForm, big);
    std::memset(p, ' ', creatorLength);
    std::memcpy(p, kFillerCreator.data(), creator);
    if (!fillerFits) return;
    p += creatorLength;
    std::int32_t fillerVR = VR::LT;
    std::uint32_t fillerHeader = 8;
    if (afterCreator - fillerHeader > kLongestTextFiller) {
        fillerVR = VR::OB;
        fillerHeader = explicitForm ? 12 : 8;
    }
    if (afterCreator >= fillerHeader)
        PutHeader(p, kFillerGroup, kFillerElement, fillerVR, afterCreator - fillerHeader, explicitForm, big);
}

// Reads the source through a window of its own, so that records lying next to each other cost no system
// call each.
class SourceReader {
  public:
    // The window holds at most 1 MB, and no more than the file.
    SourceReader(FileStream& file, std::int64_t fileSize)
        : file_(file), windowSize_(std::clamp<std::int64_t>(fileSize, 1, 1 << 20)) {}
    void Seek(std::int64_t position) { position_ = position; }
    // Up to count bytes from the position (fewer only at the end of the file), or -1 on a read failure.
    std::int64_t Read(std::uint8_t* target, std::int64_t count) {
        std::int64_t total = 0;
        while (count > 0) {
            if (position_ < windowStart_ || position_ >= windowStart_ + windowBytes_) {
                if (window_.empty()) window_.resize(static_cast<std::size_t>(windowSize_));
                if (file_.Seek(position_) != position_) return -1;
                const std::int64_t got = file_.Read(window_.data(), windowSize_);
                if (got < 0) return -1;
                windowStart_ = position_;
                windowBytes_ = got;
                if (got == 0) break;
            }
            const std::int64_t take = std::min(count, windowStart_ + windowBytes_ - position_);
            std::memcpy(target, window_.data() + (position_ - windowStart_), static_cast<std::size_t>(take));
            target += take;
            position_ += take;
            count -= take;
            total += take;
        }
        return total;
    }

  private:
    FileStream& file_;
    std::int64_t windowSize_;
    std::vector<std::uint8_t> window_;
    std::int64_t windowStart_ = 0, windowBytes_ = 0, position_ = 0;
};

// Collects the copy's bytes and hands them to the file in large writes.
class CopyWriter {
  public:
    explicit CopyWriter(SafeFileWriter& file) : file_(file) {}
    bool Write(const void* data, std::int64_t count) {
        if (static_cast<std::int64_t>(buffer_.size()) + count > kBuffer && !Flush()) return false;
        if (count >= kBuffer) return file_.Write(data, count) != 0;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        buffer_.insert(buffer_.end(), bytes, bytes + count);
        return true;
    }
    bool Flush() {
        const bool written =
            buffer_.empty() || file_.Write(buffer_.data(), static_cast<std::int64_t>(buffer_.size())) != 0;
        buffer_.clear();
        return written;
    }

  private:
    static constexpr std::int64_t kBuffer = 1 << 20;
    SafeFileWriter& file_;
    std::vector<std::uint8_t> buffer_;
};

// What the copy does with a record.
struct AnonymousOptions {
    bool removePrivateGroups = false;
    bool removeCurves = false;
    bool replacePatientID = false;
    bool replaceUIDs = false;
    bool basicProfile = false;
    bool retainUIDs = false;
    const DICOMDataDictionary* dictionary = nullptr;
    bool allowBurnedIn = false;
};

// Whether the record holds a UID: a value of VR UI, or of another VR (a file's wrong VR) under a tag the
// dictionary knows as UI. Sequences and values of undefined length are never taken for one.
bool HoldsUID(const DICOMTag& record, const AnonymousOptions& options) {
    if ((record.altVR != 0 ? record.altVR : record.vr) == VR::UI) return true;
    if (record.vr == VR::SQ || record.altVR == VR::SQ || record.length == kUndefinedLength) return false;
    return options.dictionary != nullptr &&
           options.dictionary->GetVR(static_cast<std::uint16_t>(record.group),
                                     static_cast<std::uint16_t>(record.element)) == VR::UI;
}

constexpr std::uint32_t kIdentityRemoved = TagKey(0x0012, 0x0062);
constexpr std::uint32_t kDeidentificationMethod = TagKey(0x0012, 0x0063);
constexpr std::uint32_t kDeidentificationCodes = TagKey(0x0012, 0x0064);

bool IsSequence(const DICOMTag& record) {
    return record.vr == VR::SQ || record.altVR == VR::SQ;
}

// A text VR whose blank is no value at all: blanks, or zeros (AE), where a dummy text can stand.
bool HasDummyText(std::int32_t vr) {
    const VRFacts* facts = FindVR(vr);
    return facts != nullptr && facts->text &&
           (facts->blank == VRBlank::Spaces || facts->blank == VRBlank::Zeros);
}

// Under the profile, a top-level value it does not keep in the form its table gives, so that the copy
// conforms whatever the attribute's type: removed (X), zero length (Z), a dummy text (D; dates, numbers and
// UIDs blanked are dummies already; a sequence is left without items). Nothing when the other rules decide.
std::optional<Action> TopLevelForm(const DICOMTag& record) {
    switch (DICOM::BasicProfileForm(record.group, record.element)) {
    case DICOM::ProfileForm::Remove:
        return Action::LeaveOut;
    case DICOM::ProfileForm::Empty:
        return Action::Empty;
    case DICOM::ProfileForm::Dummy:
        if (IsSequence(record)) return Action::Empty;
        return HasDummyText(record.vr) ? Action::Dummy : Action::Blank;
    case DICOM::ProfileForm::References:
    case DICOM::ProfileForm::None:
        break;
    }
    return std::nullopt;
}

// What the copy does with an element of the profile's rows that no designed rule has decided.
Action ProfileRowAction(DICOM::ProfileAction action, const AnonymousOptions& options) {
    switch (action) {
    case DICOM::ProfileAction::Remove:
    case DICOM::ProfileAction::Blank:
        return Action::Blank;
    case DICOM::ProfileAction::ReplaceUID:
    case DICOM::ProfileAction::RemoveReferences:
        return options.retainUIDs ? Action::Copy : Action::Blank;
    case DICOM::ProfileAction::None:
        break;
    }
    return Action::Copy;
}

Action DecideAction(const DICOMTag& record, const AnonymousOptions& options) {
    const std::uint32_t group = record.group, element = record.element;
    const bool privateGroup = options.removePrivateGroups && (group & 1) != 0;
    const bool curve = options.removeCurves && IsCurveGroup(group);
    const DICOM::ProfileAction profile =
        options.basicProfile ? DICOM::BasicProfileAction(group, element) : DICOM::ProfileAction::None;
    if (record.level <= 0) {
        if ((group == 0x0008 && element == 0x0001) || IsOverlayGroup(group) || element == 0 || privateGroup ||
            curve)
            return Action::LeaveOut;
        // The profile's removals, and the file's own de-identification mark, which the copy's replaces.
        const std::uint32_t key = TagKey(group, element);
        const bool keptIdentityMark = key == kIdentityRemoved && options.allowBurnedIn;
        if (options.basicProfile && !keptIdentityMark &&
            (key == kIdentityRemoved || key == kDeidentificationMethod || key == kDeidentificationCodes))
            return Action::LeaveOut;
        if (profile == DICOM::ProfileAction::RemoveReferences && !options.retainUIDs) return Action::LeaveOut;
        // A Patient ID parsed as a sequence (a damaged file) is blanked with its content instead.
        const bool patientID = group == 0x0010 && element == 0x0020 && options.replacePatientID &&
                               !IsSequence(record) && record.length != kUndefinedLength;
        if (patientID) return Action::PatientID;
        const bool newUID = options.replaceUIDs && (record.altVR != 0 ? record.altVR : record.vr) == VR::UI;
        const bool notKept = DICOM::IsBlankedTag(group, element) || profile == DICOM::ProfileAction::Remove ||
                             profile == DICOM::ProfileAction::Blank;
        const bool keptUID = options.retainUIDs && HoldsUID(record, options);
        if (options.basicProfile && notKept && !newUID && !keptUID)
            if (const std::optional<Action> form = TopLevelForm(record)) return *form;
        if (profile == DICOM::ProfileAction::Remove) return Action::LeaveOut;
    }
    // A group length below the top level stays, for the enclosing lengths; its value is worked out anew.
    if (record.level > 0 && element == 0 && record.vr != VR::SQ && record.altVR != VR::SQ)
        return Action::GroupLength;
    if (options.replaceUIDs && (record.altVR != 0 ? record.altVR : record.vr) == VR::UI)
        return Action::NewUID;
    // The Retain UIDs Option keeps every UID where the store would have replaced it.
    if (options.retainUIDs && HoldsUID(record, options)) return Action::KeepUID;
    if (DICOM::IsBlankedTag(group, element)) return Action::Blank;
    if (record.level > 0 && (IsOverlayGroup(group) || privateGroup || curve)) return Action::Blank;
    return ProfileRowAction(profile, options);
}

// The text of De-identification Method (0012,0063): the profile and the program, then each part of the
// profile the settings relaxed, as further values.
constexpr const char* kProfileAndProgram =
    "Basic Application Level Confidentiality Profile; Orvane " ORVANE_VERSION;
static_assert(std::char_traits<char>::length(kProfileAndProgram) <= 64, "an LO value holds 64 characters");

std::string DeidentificationMethod(const AnonymousOptions& options) {
    std::string text = kProfileAndProgram;
    if (options.retainUIDs) text += "\\Retain UIDs Option";
    if (!options.replaceUIDs && !options.retainUIDs) text += "\\UIDs blanked";
    if (!options.removePrivateGroups) text += "\\private attributes kept";
    if (!options.removeCurves) text += "\\curves kept";
    return text;
}

// The codes of De-identification Method Code Sequence (0012,0064) (PS3.16 CID 7050) for what a copy does,
// with their meanings: the profile, and the options it keeps to.
struct MethodCode {
    const char* value;
    const char* meaning;
};
constexpr MethodCode kBasicProfileCode = {"113100", "Basic Application Confidentiality Profile"};
constexpr MethodCode kRetainUIDsCode = {"113110", "Retain UIDs Option"};

std::vector<MethodCode> MethodCodes(const AnonymousOptions& options) {
    std::vector<MethodCode> codes = {kBasicProfileCode};
    if (options.retainUIDs) codes.push_back(kRetainUIDsCode);
    return codes;
}

// What the file's top-level element of this tag holds as text, without its padding; empty when it has none
// (or none the parse copied).
std::string TopLevelText(const DICOMTag* tags, std::int32_t count, std::uint32_t key) {
    for (std::int32_t i = 0; i < count; ++i) {
        if (tags[i].level > 0 || TagKey(tags[i]) != key) continue;
        if (CopiedBytes(tags[i]) == 0) return {};
        std::string text(reinterpret_cast<const char*>(tags[i].data), CopiedBytes(tags[i]));
        while (!text.empty() && (text.back() == ' ' || text.back() == 0)) text.pop_back();
        while (!text.empty() && text.front() == ' ') text.erase(0, 1);
        return text;
    }
    return {};
}

// The elements that tell what was done to the copy: Patient Identity Removed (0012,0062) "YES" (unless the
// source's is kept), De-identification Method (0012,0063), the source's values followed by the copy's, and
// De-identification Method Code Sequence (0012,0064) with the codes of what was done, in the data set's
// encoding, written at the top level before the first element that follows them in tag order (at the end
// when none does). Elements of these tags that the file holds at the top level are left out: the mark takes
// their place.
class DeidentificationMark {
  public:
    DeidentificationMark() = default;
    DeidentificationMark(const DICOMTag* tags, std::int32_t first, std::int32_t count, std::int64_t fileSize,
                         bool explicitForm, bool big, const AnonymousOptions& options)
        : index_(count), sourceOffset_(fileSize), explicit_(explicitForm), big_(big) {
        for (std::int32_t i = first; i < count; ++i) {
            if (tags[i].level <= 0 && TagKey(tags[i]) > kDeidentificationCodes) {
                index_ = i;
                sourceOffset_ =
                    std::min<std::int64_t>(static_cast<std::int64_t>(tags[i].tagOffset), fileSize);
                break;
            }
        }
        if (!options.allowBurnedIn) Append(bytes_, 0x0012, 0x0062, VR::CS, "YES");
        Append(bytes_, 0x0012, 0x0063, VR::LO, Method(tags, count, options));
        AppendCodes(MethodCodes(options));
    }
    // The record the mark is written before: the record count when it goes at the end.
    std::int32_t Index() const { return index_; }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    // The bytes the mark adds to the copy before a source offset: all of it for an offset at or past the
    // place where it goes, else none. With the change of the meta group's size and the bytes of the elements
    // left out before it, this is how far the data at that source offset moves in the copy.
    std::int64_t AddedBefore(std::int64_t sourceOffset) const {
        return sourceOffset >= sourceOffset_ ? static_cast<std::int64_t>(bytes_.size()) : 0;
    }

  private:
    // The source's methods, each kept (cut to an LO value's 64 characters), then the copy's; the whole
    // within what a short explicit length holds.
    static std::string Method(const DICOMTag* tags, std::int32_t count, const AnonymousOptions& options) {
        const std::string ours = DeidentificationMethod(options);
        std::string text;
        const std::string source = TopLevelText(tags, count, kDeidentificationMethod);
        if (!source.empty())
            for (std::string value : SplitValues(source)) {
                if (value.size() > 64) value.resize(64);
                if (text.size() + value.size() + ours.size() + 2 > 0xFFF0) break;
                text += value + '\\';
            }
        return text + ours;
    }

    void Append(std::vector<std::uint8_t>& into, std::uint16_t group, std::uint16_t element, std::int32_t vr,
                std::string value) const {
        if (value.size() % 2 != 0) value += ' ';
        std::uint8_t header[12];
        const std::uint32_t size =
            PutHeader(header, group, element, vr, static_cast<std::uint32_t>(value.size()), explicit_, big_);
        into.insert(into.end(), header, header + size);
        into.insert(into.end(), value.begin(), value.end());
    }

    // One item of defined length per code: Code Value, Coding Scheme Designator "DCM", Code Meaning.
    void AppendCodes(const std::vector<MethodCode>& codes) {
        std::vector<std::uint8_t> items;
        for (const MethodCode& code : codes) {
            std::vector<std::uint8_t> item;
            Append(item, 0x0008, 0x0100, VR::SH, code.value);
            Append(item, 0x0008, 0x0102, VR::SH, "DCM");
            Append(item, 0x0008, 0x0104, VR::LO, code.meaning);
            std::uint8_t header[kItemHeaderBytes];
            EncodeItemHeader(header, DICOMItemKind::Item, static_cast<std::uint32_t>(item.size()), big_);
            items.insert(items.end(), header, header + kItemHeaderBytes);
            items.insert(items.end(), item.begin(), item.end());
        }
        std::uint8_t header[12];
        const std::uint32_t size = PutHeader(header, 0x0012, 0x0064, VR::SQ,
                                             static_cast<std::uint32_t>(items.size()), explicit_, big_);
        bytes_.insert(bytes_.end(), header, header + size);
        bytes_.insert(bytes_.end(), items.begin(), items.end());
    }

    std::int32_t index_ = -1;
    std::int64_t sourceOffset_ = 0;
    bool explicit_ = true, big_ = false;
    std::vector<std::uint8_t> bytes_;
};

// A UID overwritten as the blank list does: every character but the dots becomes the digit 1.
std::u16string BlankedUID(std::u16string uid) {
    for (char16_t& c : uid)
        if (c != u'.') c = u'1';
    return uid;
}

// Blanks the value bytes of one chunk of a record: the first chunk holds the record from its tag on, the
// later ones the rest of its value. A value whose VR has no blank form is zeroed, never copied as it was.
void BlankChunk(DICOM& dicom, const DICOMTag& record, std::uint8_t* bytes, std::uint32_t chunk, bool first) {
    LogFile* log = dicom.GetLog();
    const auto header = static_cast<std::uint32_t>(record.valueOffset - record.tagOffset);
    if (!first) {
        if (dicom.AnonymizeData(&record, bytes, chunk, 1) == 0) {
            Report(log, "AnonymizeData, error [3]. [%d, %d, %d]", record.group, record.element, chunk);
            std::memset(bytes, 0, chunk);
        }
        return;
    }
    if (header > chunk) {
        Report(log, "AnonymizeData, error [2]. [%d, %d, %d, %d]", record.group, record.element, chunk,
               header);
        return;
    }
    // Never past the bytes read: a damaged length may claim more than the record holds.
    const std::uint32_t length = std::min(record.length, chunk - header);
    if (dicom.AnonymizeData(&record, bytes, length, 0) == 0) {
        Report(log, "AnonymizeData, error [1]. [%d, %d, %d]", record.group, record.element, record.length);
        std::memset(bytes + header, 0, length);
    }
}

// Whether a record held whole in bytes (chunk bytes from its tag on) holds nothing but UIDs: digits and dots,
// backslashes between values, blanks and zero bytes as padding. A kept UID element that holds anything else
// (a name put where a UID belongs) is blanked instead.
bool ValueReadsAsUIDs(const DICOMTag& record, const std::uint8_t* bytes, std::uint32_t chunk) {
    const auto header = static_cast<std::uint32_t>(record.valueOffset - record.tagOffset);
    if (record.length == kUndefinedLength || header > chunk || record.length > chunk - header) return false;
    return std::all_of(bytes + header, bytes + header + record.length, [](std::uint8_t c) {
        return (c >= '0' && c <= '9') || c == '.' || c == '\\' || c == ' ' || c == 0;
    });
}

// Under the profile, a text it replaces by a dummy (D) and that keeps its size (below the top level): as
// much of the dummy as the value holds, blanks after it.
void PutDummyText(const DICOMTag& record, std::uint8_t* bytes, std::uint32_t chunk) {
    if (DICOM::BasicProfileForm(record.group, record.element) != DICOM::ProfileForm::Dummy ||
        !HasDummyText(record.vr) || record.length == kUndefinedLength)
        return;
    const auto header = static_cast<std::uint32_t>(record.valueOffset - record.tagOffset);
    if (header > chunk) return;
    const std::uint32_t length = std::min(record.length, chunk - header);
    const std::uint32_t dummy =
        std::min<std::uint32_t>(length, static_cast<std::uint32_t>(kDummyText.size()));
    std::memset(bytes + header, ' ', length);
    std::memcpy(bytes + header, kDummyText.data(), dummy);
}

// What became of a record written anew (the Patient ID, a UID).
enum class RewriteOutcome { Rewritten, NotRewritten, DoesNotFit };

// Replaces the UIDs of a record held whole in bytes (chunk bytes from its tag on). At the top level the
// element is written anew with the store's replacement; below it every value is overwritten in place by the
// store's replacement, padded with zero bytes to the value's length, so that no enclosing length changes.
// out receives the bytes to write. NotRewritten: the value cannot be replaced (it is then blanked);
// DoesNotFit: a stored replacement is longer than the value it replaces below the top level (described in
// why).
RewriteOutcome ReplaceUIDValue(DICOM& dicom, const DICOMTag& record, std::uint8_t* bytes, std::uint32_t chunk,
                               ReplaceUID& store, std::int64_t* out, std::u16string& why) {
    const auto header = static_cast<std::uint32_t>(record.valueOffset - record.tagOffset);
    if (record.length == kUndefinedLength || header > chunk || record.length > chunk - header)
        return RewriteOutcome::NotRewritten;
    const std::string original =
        TrimUID(std::string(reinterpret_cast<const char*>(bytes + header), record.length));
    if (original.empty()) return RewriteOutcome::NotRewritten;
    // Every value goes through the store, whatever its length (a UID made up here and not stored would differ
    // from the one the next copy gets), as it reads: without the blanks around it.
    std::string replaced;
    for (const std::string& value : SplitValues(original)) {
        const std::string_view uid = UIDWithoutPadding(value);
        if (!uid.empty()) {
            const std::u16string replacement = store.Replace(WidenText(uid), 1);
            if (replacement.empty()) return RewriteOutcome::NotRewritten;
            replaced += NarrowText(replacement);
        }
        replaced += '\\';
    }
    replaced.pop_back();
    if (record.level <= 0) {
        if (replaced.size() + 16 > kBlockSize) return RewriteOutcome::NotRewritten;
        std::int64_t offset = 0;
        if (dicom.WriteGroupS(static_cast<std::uint16_t>(record.group),
                              static_cast<std::uint16_t>(record.element), VR::UI, replaced.data(),
                              static_cast<std::uint32_t>(replaced.size()), bytes, &offset) == 0)
            return RewriteOutcome::NotRewritten;
        *out = offset;
        return RewriteOutcome::Rewritten;
    }
    if (replaced.size() > record.length) {
        why = u"the UID '" + WidenText(original) + u"' in " +
              WidenText(FormatNarrow("(%04X,%04X)", record.group, record.element)) +
              u" inside a sequence cannot take its stored replacement '" + WidenText(replaced) +
              u"', which is longer";
        return RewriteOutcome::DoesNotFit;
    }
    std::memcpy(bytes + header, replaced.data(), replaced.size());
    std::memset(bytes + header + replaced.size(), 0, record.length - replaced.size());
    *out = chunk;
    return RewriteOutcome::Rewritten;
}

// A top-level record (its header in bytes, chunk bytes read) written anew with its own header and the value
// given: its length field set, in the byte order and form it was stored in. out receives its new size.
RewriteOutcome RewriteHeaderAndValue(const DICOMTag& record, std::uint8_t* bytes, std::uint32_t chunk,
                                     std::string_view value, bool explicitFile, bool bigEndianFile,
                                     std::int64_t* out) {
    const auto header = static_cast<std::uint32_t>(record.valueOffset - record.tagOffset);
    if (header > chunk || (header != 8 && header != 12) || header + value.size() > kBlockSize)
        return RewriteOutcome::NotRewritten;
    const bool big = StoredBigEndian(record, bytes, bigEndianFile);
    if (header == 12)
        Put32(bytes + 8, static_cast<std::uint32_t>(value.size()), big);
    else if (explicitFile)
        Put16(bytes + 6, static_cast<std::uint32_t>(value.size()), big);
    else
        Put32(bytes + 4, static_cast<std::uint32_t>(value.size()), big);
    if (!value.empty()) std::memcpy(bytes + header, value.data(), value.size());
    *out = header + static_cast<std::int64_t>(value.size());
    return RewriteOutcome::Rewritten;
}

// The meta group is read in its own encoding and replaced in the copy, so it must stand whole at the file's
// start: a top-level element of group 0002 after one of another group means an element among the meta
// group's that the copy would carry into its data set in the wrong encoding (or meta elements inside the
// data set). The text names both elements; empty when the meta group is whole.
std::string DescribeBrokenMetaGroup(const DICOMTag* tags, std::int32_t count) {
    const DICOMTag* other = nullptr;
    for (std::int32_t i = 0; i < count; ++i) {
        const DICOMTag& record = tags[i];
        if (record.level != 0) continue;
        if (record.group != 2 && other == nullptr) other = &record;
        if (record.group == 2 && other != nullptr)
            return FormatNarrow(
                "element (0002,%04X) follows element (%04X,%04X): the meta group is not whole at "
                "the start of the file",
                record.element, other->group, other->element);
    }
    return {};
}

// Burned In Annotation (0028,0301) "YES" at the top level.
bool HasBurnedInAnnotation(const DICOMTag* tags, std::int32_t count) {
    std::string text = TopLevelText(tags, count, TagKey(0x0028, 0x0301));
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    return text == "YES";
}

// Transfer syntaxes of the standard whose pixel data is encapsulated (fragments in items): JPEG, JPEG-LS,
// JPEG 2000, HTJ2K, MPEG, HEVC (1.2.840.10008.1.2.4.*, but for the JPIP ones, which reference their pixel
// data), RLE and Encapsulated Uncompressed.
bool IsEncapsulatedSyntax(const std::u16string& uid) {
    static constexpr std::u16string_view kFamily = u"1.2.840.10008.1.2.4.";
    static constexpr std::u16string_view kReferenced[] = {
        u"1.2.840.10008.1.2.4.94", u"1.2.840.10008.1.2.4.95", u"1.2.840.10008.1.2.4.204",
        u"1.2.840.10008.1.2.4.205"};
    if (uid == u"1.2.840.10008.1.2.5" || uid == u"1.2.840.10008.1.2.1.98") return true;
    return uid.compare(0, kFamily.size(), kFamily) == 0 &&
           std::find(std::begin(kReferenced), std::end(kReferenced), uid) == std::end(kReferenced);
}

// Why no reader could decode the copy when its meta names syntaxUID over the data set as it was read
// (syntax) with its pixel data (7FE0,0010): encapsulated pixel data needs an encapsulated syntax, which is
// explicit VR little endian; native pixel data needs a native one. Empty when the copy is sound, and for
// syntaxes outside the standard's, which this cannot judge.
std::string DescribeSyntaxMismatch(const DICOMTag* tags, std::int32_t count, std::int32_t syntax,
                                   const std::u16string& syntaxUID, const std::string& syntaxNote) {
    const auto pixels = std::find_if(tags, tags + count, [](const DICOMTag& record) {
        return record.level <= 0 && TagKey(record) == TagKey(0x7FE0, 0x0010);
    });
    if (pixels == tags + count || syntaxUID.rfind(u"1.2.840.10008.", 0) != 0) return {};
    const bool encapsulated = pixels->length == kUndefinedLength;
    const std::string named = "the transfer syntax " + NarrowText(syntaxUID) +
                              (syntaxNote.empty() ? std::string() : " (the data set was " + syntaxNote + ")");
    if (encapsulated && syntax != ExplicitLittleEndian)
        return "the pixel data is encapsulated, which only explicit VR little endian syntaxes hold, but the "
               "data set is not explicit VR little endian: " +
               named;
    if (encapsulated && !IsEncapsulatedSyntax(syntaxUID))
        return "the pixel data is encapsulated, but " + named + " is not an encapsulated one";
    if (!encapsulated && IsEncapsulatedSyntax(syntaxUID))
        return "the pixel data is not encapsulated, as " + named + " needs";
    return {};
}

// The meta group's length (0002,0000) tells readers where the data set starts (PS3.10 7.1): one that
// disagrees with the meta group's elements makes them read the data set's first elements as meta elements,
// or meta elements as the data set. The text tells both sizes; empty when they agree (or there is none).
std::string DescribeWrongMetaLength(const DICOMTag* tags, std::int32_t count, std::uint64_t fileSize) {
    const DICOMTag* length = nullptr;
    for (std::int32_t i = 0; i < count; ++i) {
        const DICOMTag& record = tags[i];
        if (record.level != 0) continue;
        if (record.group == 2 && record.element == 0 && length == nullptr) length = &record;
        if (record.group == 2 || length == nullptr) continue;
        fileSize = record.tagOffset;
        break;
    }
    if (length == nullptr || length->length != 4 || CopiedBytes(*length) < 4) return {};
    const std::uint32_t said = Read32(length->data);
    const std::uint64_t start = length->valueOffset + 4;
    const std::uint64_t taken = fileSize > start ? fileSize - start : 0;
    if (said == taken) return {};
    return FormatNarrow("the meta group's length (0002,0000) is %u bytes, but its elements take %llu", said,
                        static_cast<unsigned long long>(taken));
}

} // namespace

const char16_t* DICOM::OrvaneUIDRoot() {
    return ReplaceUID::OrganisationRoot;
}

std::u16string DICOM::OrvaneBuildString() {
    return u"_" + WidenText(ORVANE_VERSION);
}

DICOM::AnonymizeSettings DICOM::OrvaneAnonymizeSettings() {
    AnonymizeSettings settings;
    settings.implementationClassUID = OrvaneUIDRoot();
    settings.implementationName = OrvaneImplementationName;
    settings.buildString = OrvaneBuildString();
    return settings;
}

void DICOM::ClearAnonymous() {
    anonymize_ = AnonymizeSettings{};
    lastMessage.clear();
}

std::u16string DICOM::MetaImplementationClassUID() const {
    return anonymize_.implementationClassUID.empty() ? std::u16string(OrvaneUIDRoot())
                                                     : anonymize_.implementationClassUID;
}

std::u16string DICOM::MetaImplementationVersionName() const {
    if (anonymize_.implementationName.empty() && anonymize_.buildString.empty())
        return OrvaneImplementationName + OrvaneBuildString();
    return anonymize_.implementationName + anonymize_.buildString;
}

int DICOM::FailAnonymous(int code, const std::u16string& message) {
    lastMessage = message;
    Report("SaveFileAnonymous, %w", lastMessage.c_str());
    return code;
}

int DICOM::AnonymizeData(const DICOMTag* record, std::uint8_t* block, std::uint32_t length, int continued) {
    Trace(__LINE__, "AnonymizeData");
    if (record == nullptr || block == nullptr) return 0;
    std::uint8_t* value = continued != 0 ? block : block + (record->valueOffset - record->tagOffset);
    const auto each = [&](auto change) {
        for (std::uint32_t i = 0; i < length; ++i) value[i] = change(value[i]);
    };
    const std::int32_t vr = record->vr;
    const VRFacts* facts = FindVR(vr);
    // A value whose VR nobody knew is blanked as bytes.
    const bool unknown = vr == kUnknownImplicitVR || vr == kUnknownRawVR;
    const VRBlank blank = facts != nullptr ? facts->blank : unknown ? VRBlank::ZeroBytes : VRBlank::None;
    switch (blank) {
    case VRBlank::Zeros:
        each([](std::uint8_t) { return std::uint8_t{'0'}; });
        break;
    case VRBlank::Separators:
        each([vr](std::uint8_t c) { return KeepsItsPlace(vr, c) ? c : std::uint8_t{'0'}; });
        break;
    case VRBlank::Date:
        if (continued == 0 && length < 8) {
            each([](std::uint8_t) { return std::uint8_t{'0'}; });
        } else {
            each([vr](std::uint8_t c) { return KeepsItsPlace(vr, c) ? c : std::uint8_t{'0'}; });
            if (continued == 0) std::memcpy(value, "19700101", 8);
        }
        break;
    case VRBlank::UIDOnes:
        each([](std::uint8_t c) { return c == '.' ? c : std::uint8_t{'1'}; });
        break;
    case VRBlank::Spaces:
        each([](std::uint8_t) { return std::uint8_t{' '}; });
        break;
    case VRBlank::TagOnes:
        each([](std::uint8_t) { return std::uint8_t{1}; });
        break;
    case VRBlank::ZeroBytes:
        std::memset(value, 0, length);
        break;
    case VRBlank::None:
        return 0;
    }
    return 1;
}

int DICOM::AnonymizeData_Sequence(std::int32_t* index, std::uint8_t* block, std::uint32_t blockSize,
                                  std::int64_t* size, std::int64_t fileSize) {
    Trace(__LINE__, "AnonymizeData_Sequence");
    if (index == nullptr || size == nullptr || *index < 0 || *index >= tagCount || block == nullptr ||
        blockSize < 64)
        return 0;
    const DICOMTag& sequence = tags[*index];
    std::int32_t last = *index;
    while (last + 1 < tagCount && tags[last + 1].level > sequence.level) ++last;
    std::int64_t end = last + 1 < tagCount ? static_cast<std::int64_t>(tags[last + 1].tagOffset) : fileSize;
    end = std::min(end, fileSize);
    const std::int64_t total = end - static_cast<std::int64_t>(sequence.tagOffset);

    const auto group = static_cast<std::uint16_t>(sequence.group);
    const auto element = static_cast<std::uint16_t>(sequence.element);
    std::uint32_t header = (IsExplicit() || group == 2) ? 12 : 8;
    const auto actual = static_cast<std::uint32_t>(sequence.valueOffset - sequence.tagOffset);
    if (actual != header) {
        Report("AnonymizeData_Sequence, inconsistency in size calculation. [%04x,%04x]", group, element);
        Report(" Size 1: %d. Size2: %d", header, actual);
        // An element written without VR inside an explicit file (the content of a UN sequence) keeps
        // that form, so that its neighbours still read it.
        if (actual == 8 || actual == 12) header = actual;
    }
    if (total < header || total - header >= kUndefinedLength) return 0;
    // Items stored under a VR with a 16-bit length (read as the sequence the dictionary knows) keep that
    // header: their size fits it.
    const bool shortForm = actual == 8 && IsShortLengthVR(sequence.vr) && (IsExplicit() || group == 2);
    const bool explicitForm = header == 12 || shortForm;
    const bool big = StoredBigEndian(sequence, block, NeedsSwap(group));

    std::memset(block, 0, static_cast<std::size_t>(std::min<std::int64_t>(total, blockSize)));
    const auto contentLength = static_cast<std::uint32_t>(total - header);
    std::int32_t vr = sequence.vr;
    if (explicitForm && !shortForm && !IsLongLengthVR(vr)) vr = VR::SQ;
    std::uint32_t offset = PutHeader(block, group, element, vr, contentLength, explicitForm, big);
    // What a sequence stored as UN holds is implicit VR little endian whatever the file's syntax: its
    // item and filler are written so, for readers to find the item where the UN value says.
    const bool unContent = explicitForm && sequence.vr == VR::UN;
    const bool contentExplicit = explicitForm && !unContent;
    const bool contentBig = big && !unContent;
    if (contentLength >= 8) {
        offset += EncodeItemHeader(block + offset, DICOMItemKind::Item, contentLength - kItemHeaderBytes,
                                   contentBig);
        PutFiller(block + offset, contentLength - kItemHeaderBytes, contentExplicit, contentBig);
    }
    *size = total;
    *index = last;
    return 1;
}

int DICOM::SaveFileAnonymous(const std::u16string& saveFileName) {
    return SaveFileAnonymous(saveFileName, nullptr, nullptr);
}

int DICOM::SaveFileAnonymous(const std::u16string& saveFileName, std::int64_t* progress) {
    return SaveFileAnonymous(saveFileName, nullptr, progress);
}

// One anonymised copy in the making: the source read a second time, the copy written whole or not at all,
// and what the settings and the file decide for each record. SaveFileAnonymous runs its steps in order; the
// first that does not give AnonymizeOK ends the copy with its result.
class DICOM::AnonymousCopy {
  public:
    AnonymousCopy(DICOM& dicom, const std::u16string& saveFileName, const std::atomic<int>* cancelFlag,
                  std::int64_t* progress, CommitGroup* group)
        : dicom_(dicom), saveFileName_(saveFileName), cancelFlag_(cancelFlag), progress_(progress),
          group_(group) {}

    int Make() {
        for (const auto step :
             {&AnonymousCopy::OpenSource, &AnonymousCopy::RefuseUnsafeSource, &AnonymousCopy::OpenCopy,
              &AnonymousCopy::ChooseMetaUIDs, &AnonymousCopy::RefuseInvalidCopy, &AnonymousCopy::WriteMeta,
              &AnonymousCopy::PlanRecords, &AnonymousCopy::MapDirectoryOffsets, &AnonymousCopy::CopyRecords,
              &AnonymousCopy::Finish})
            if (const int result = (this->*step)(); result != AnonymizeOK) return result;
        return AnonymizeOK;
    }

  private:
    // ---- the steps ----
    int OpenSource();
    int RefuseUnsafeSource();
    int OpenCopy();
    int ChooseMetaUIDs();
    int RefuseInvalidCopy();
    int WriteMeta();
    int PlanRecords();
    int MapDirectoryOffsets();
    int CopyRecords();
    int Finish();

    // ---- what they share ----
    bool TargetIsSource();
    int CopyRecord();
    bool WriteFiller(std::int64_t size);
    bool WriteGroupLength(const DICOMTag& record, std::uint32_t chunk);
    RewriteOutcome Rewrite(const DICOMTag& record, Action action, std::uint32_t chunk, std::int64_t remaining,
                           std::int64_t* out, std::u16string& why);
    RewriteOutcome RewriteValue(const DICOMTag& record, std::string_view value, std::uint32_t chunk,
                                std::int64_t* out) {
        return RewriteHeaderAndValue(record, block_.get(), chunk, value, dicom_.IsExplicit(),
                                     dicom_.syntax_ == ExplicitBigEndian, out);
    }
    std::int32_t LastOfContent(std::int32_t at) const;
    DICOMTag TypedRecord(std::int32_t at) const;
    std::pair<std::int64_t, std::int64_t> Extent(std::int32_t at) const;
    bool Cancelled() const { return cancelFlag_ != nullptr && cancelFlag_->load() != 0; }
    bool Write(const void* data, std::int64_t count);
    bool WriteMark(std::int32_t at);
    bool ReadChunk(std::uint32_t chunk);
    void ReportWriteFailure();
    int WriteFailed() {
        return dicom_.FailAnonymous(AnonymizeWriteError, u"cannot write file '" + saveFileName_ + u"'");
    }
    int ReadFailed() {
        return dicom_.FailAnonymous(AnonymizeReadError, u"cannot read file '" + dicom_.fileName_ + u"'");
    }
    int StoreFailed() { return dicom_.FailAnonymous(AnonymizeStoreFailed, StoreFailure(*store_)); }
    static std::u16string StoreFailure(const ReplaceUID& store) {
        return u"the UID store cannot keep its replacements: " + store.GetStoreError();
    }
    bool SourceChanged() {
        return dicom_.inflated_ == 0 && dicom_.versionKnown_ && source_.Version() != dicom_.version_;
    }
    int JoinGroup();

    DICOM& dicom_;
    const std::u16string& saveFileName_;
    const std::atomic<int>* cancelFlag_;
    std::int64_t* progress_;
    CommitGroup* group_; // names the copy when it commits; nullptr: the copy is committed alone

    FileStream source_;
    SafeFileWriter copy_;
    std::int64_t sourceSize_ = 0;
    BlockPtr block_;
    std::optional<SourceReader> reader_;
    std::optional<CopyWriter> output_;
    std::int64_t written_ = 0;
    ReplaceUID* store_ = nullptr;                     // the UID store when UIDs are replaced
    std::u16string instance_, sopClass_, metaSyntax_; // the UIDs of the new meta
    std::int32_t index_ = 0;                          // the record being copied
    AnonymousOptions options_;
    DeidentificationMark mark_;
    const DICOMDataDictionary* dictionary_ = nullptr;
    CopyLayout layout_;
};

// The file that was parsed (or its inflated copy, which has no name any more) is opened through the
// descriptor the object holds: another file put at its name meanwhile is not the one parsed.
int DICOM::AnonymousCopy::OpenSource() {
    if (source_.OpenRead(LongPathIfNeeded(dicom_.GetReadablePath())) != 0) return AnonymizeOK;
    const int code = dicom_.FailAnonymous(AnonymizeCannotOpenSource,
                                          u"exception opening file '" + dicom_.fileName_ + u"'");
    dicom_.ReportText(source_.ErrorMessage());
    return code;
}

// The copy replaces its target only by a rename; a target that is the file being read (or the file the
// inflated copy came from) would be lost.
bool DICOM::AnonymousCopy::TargetIsSource() {
    struct stat sourceInfo {};
    struct stat targetInfo {};
    const auto sameFile = [&](const std::u16string& name) {
        return ::lstat(TextToUtf8(name).c_str(), &targetInfo) == 0 &&
               targetInfo.st_dev == sourceInfo.st_dev && targetInfo.st_ino == sourceInfo.st_ino;
    };
    if (::fstat(source_.Descriptor(), &sourceInfo) == 0 && sameFile(saveFileName_)) return true;
    return dicom_.displayName_ != dicom_.fileName_ &&
           ::stat(TextToUtf8(dicom_.displayName_).c_str(), &sourceInfo) == 0 && sameFile(saveFileName_);
}

// A target that is the source, and files the records do not describe whole, are never copied: bytes the
// records do not describe (damage, or what a parse that stopped early did not read) would go into the copy
// unread, identifying data and all.
int DICOM::AnonymousCopy::RefuseUnsafeSource() {
    if (TargetIsSource())
        return dicom_.FailAnonymous(AnonymizeTargetIsSource,
                                    u"cannot write over the source file '" + saveFileName_ + u"'");
    if (!dicom_.IsParsedWhole())
        return dicom_.FailAnonymous(AnonymizeDamaged, WidenText(dicom_.DescribeUnparsed()));
    if (const std::string broken = DescribeBrokenMetaGroup(dicom_.tags, dicom_.tagCount); !broken.empty())
        return dicom_.FailAnonymous(AnonymizeDamaged, WidenText(broken));
    if (const std::string wrong = DescribeWrongMetaLength(dicom_.tags, dicom_.tagCount, dicom_.fileSize_);
        !wrong.empty())
        return dicom_.FailAnonymous(AnonymizeDamaged, WidenText(wrong));
    return AnonymizeOK;
}

// The copy is a private file without a name until it is committed; the element table describes the file as
// it was parsed, to its end, so a file that changed since cannot be copied by it.
int DICOM::AnonymousCopy::OpenCopy() {
    if (copy_.Open(LongPathIfNeeded(saveFileName_), 0600) == 0) {
        const int code =
            dicom_.FailAnonymous(AnonymizeCannotCreate, u"cannot create file '" + saveFileName_ + u"'");
        dicom_.ReportText(copy_.ErrorMessage());
        return code;
    }
    sourceSize_ = std::max<std::int64_t>(source_.Size(), 0);
    if (sourceSize_ != static_cast<std::int64_t>(dicom_.parsedEnd_)) {
        dicom_.Report("SaveFileAnonymous, the file has %l bytes, %l when it was parsed", sourceSize_,
                      static_cast<std::int64_t>(dicom_.parsedEnd_));
        return ReadFailed();
    }
    block_.reset(AllocBlock(kBlockSize));
    if (!block_) return dicom_.FailAnonymous(AnonymizeNoMemory, u"cannot allocate read buffer");
    return AnonymizeOK;
}

// The store, when UIDs are replaced, and the UIDs of the new meta group: the instance (replaced through the
// store, made up when the file has none, blanked as the data set's is under the profile without a store),
// the SOP class and the transfer syntax.
int DICOM::AnonymousCopy::ChooseMetaUIDs() {
    const AnonymizeSettings& settings = dicom_.anonymize_;
    if (settings.replaceUIDs) {
        if (settings.replaceStore != nullptr) {
            store_ = settings.replaceStore;
            store_->SetRoot(settings.implementationClassUID);
        } else {
            dicom_.Report("SaveFileAnonymous, no ReplaceUID class");
        }
    }

    instance_ = TrimUID(dicom_.ValueW(0x0002, 0x0003));
    bool instanceMade = false;
    if (instance_.empty()) {
        dicom_.Report("SaveFileAnonymous, no Media Storage SOP Instance UID");
        instance_ = TrimUID(dicom_.ValueW(0x0008, 0x0018));
        if (instance_.empty()) {
            dicom_.Report("SaveFileAnonymous, no SOP Instance UID");
            instance_ = CreateUID(settings.implementationClassUID);
            instanceMade = true;
        } else if (store_ != nullptr) {
            instance_ = store_->Replace(instance_, 1);
        }
    } else if (store_ != nullptr) {
        instance_ = store_->Replace(instance_, 1);
    }
    if (store_ != nullptr && !store_->GetStoreError().empty()) return StoreFailed();
    // Under the profile without a store the data set's SOP Instance UID is blanked: the file's in the meta
    // goes alike.
    if (settings.basicProfile && !settings.retainUIDs && store_ == nullptr && !instanceMade)
        instance_ = BlankedUID(instance_);
    sopClass_ = TrimUID(dicom_.ValueW(0x0002, 0x0002));
    if (sopClass_.empty()) sopClass_ = TrimUID(dicom_.ValueW(0x0008, 0x0016));
    if (sopClass_.empty() && dicom_.log_ != nullptr) dicom_.log_->Print("SaveFileAnonymous, no SOP class");
    // Without a transfer syntax in the meta group, or with one the data set's bytes belie, the copy names the
    // one the data set was read in.
    metaSyntax_ = TrimUID(dicom_.ValueW(0x0002, 0x0010));
    if (metaSyntax_.empty() || !dicom_.syntaxNote_.empty())
        metaSyntax_ = dicom_.syntax_ == ImplicitLittleEndian ? kImplicitSyntax
                      : dicom_.syntax_ == ExplicitBigEndian  ? kBigEndianSyntax
                                                             : kExplicitSyntax;
    return AnonymizeOK;
}

// A copy is refused when it could not be what its mark says or what its meta names: under the profile, a
// file whose pixels carry burned-in text (unless the settings allow it), and a data set whose pixel data
// the transfer syntax of the copy cannot describe.
int DICOM::AnonymousCopy::RefuseInvalidCopy() {
    if (dicom_.anonymize_.basicProfile && !dicom_.anonymize_.allowBurnedIn &&
        HasBurnedInAnnotation(dicom_.tags, dicom_.tagCount))
        return dicom_.FailAnonymous(AnonymizeBurnedIn, u"Burned In Annotation (0028,0301) is \"YES\": the "
                                                       u"pixels may show what the header no longer does");
    const std::string mismatch =
        DescribeSyntaxMismatch(dicom_.tags, dicom_.tagCount, dicom_.syntax_, metaSyntax_, dicom_.syntaxNote_);
    if (!mismatch.empty()) return dicom_.FailAnonymous(AnonymizeSyntaxMismatch, WidenText(mismatch));
    return AnonymizeOK;
}

// Every copy is a Part 10 file: a raw data set without meta group gets one too, so that any reader takes the
// copy; without a SOP class the meta cannot be made and the file is refused.
int DICOM::AnonymousCopy::WriteMeta() {
    output_.emplace(copy_);
    reader_.emplace(source_, sourceSize_);
    {
        std::int64_t metaSize = 0;
        BlockPtr meta(dicom_.WriteNewMeta(
            &metaSize, sopClass_, instance_, metaSyntax_, dicom_.anonymize_.implementationClassUID,
            dicom_.anonymize_.implementationName + dicom_.anonymize_.buildString));
        if (!meta) {
            dicom_.Report("SaveFileAnonymous, cannot create meta data");
            return AnonymizeNoMeta;
        }
        if (!Write(meta.get(), metaSize)) return WriteFailed();
    }
    if (progress_ != nullptr) *progress_ = written_;
    return AnonymizeOK;
}

// Where the copy of the data set starts, what the settings ask of each record, and the de-identification
// mark under the profile.
int DICOM::AnonymousCopy::PlanRecords() {
    const DICOMTag* tags = dicom_.tags;
    const std::int32_t tagCount = dicom_.tagCount;
    // The meta group, with whatever is nested in it, is never copied: the copy has a new one. A top-level
    // element of a lower group after it (0000, 0001) is part of the data set.
    while (index_ < tagCount && (tags[index_].group == 2 || tags[index_].level > 0)) ++index_;

    const AnonymizeSettings& settings = dicom_.anonymize_;
    options_.removePrivateGroups = settings.removePrivateGroups;
    options_.removeCurves = settings.removeCurves;
    options_.replacePatientID = !settings.patientIDText.empty();
    options_.replaceUIDs = store_ != nullptr;
    options_.basicProfile = settings.basicProfile;
    options_.retainUIDs = settings.retainUIDs;
    options_.allowBurnedIn = settings.allowBurnedIn;
    if (options_.basicProfile)
        mark_ = DeidentificationMark(tags, index_, tagCount, sourceSize_, dicom_.IsExplicit(),
                                     dicom_.NeedsSwap(0x0012), options_);
    dictionary_ = dicom_.dictionary_ != nullptr ? dicom_.dictionary_ : GetDICOMDictionary();
    options_.dictionary = dictionary_;
    return AnonymizeOK;
}

// A DICOMDIR's record offsets are file positions: the copy's new meta group and the top-level elements left
// out or written anew move them. Where each top-level record lands is worked out first.
int DICOM::AnonymousCopy::MapDirectoryOffsets() {
    const DICOMTag* tags = dicom_.tags;
    const std::int32_t tagCount = dicom_.tagCount;
    if (std::none_of(tags + index_, tags + tagCount, [](const DICOMTag& record) {
            return IsDirectoryOffsetTag(record.group, record.element);
        }))
        return AnonymizeOK;
    std::int64_t position = written_;
    for (std::int32_t at = index_; at < tagCount; ++at) {
        if (at == mark_.Index()) position += static_cast<std::int64_t>(mark_.Bytes().size());
        const DICOMTag record = TypedRecord(at);
        const Action action = DecideAction(record, options_);
        if (action == Action::LeaveOut) {
            if (record.vr == VR::SQ || record.altVR == VR::SQ)
                while (at + 1 < tagCount && tags[at + 1].level > record.level) ++at;
            continue;
        }
        const auto [start, end] = Extent(at);
        std::int64_t size = end - start;
        if (record.level <= 0) {
            layout_.Add(start, position);
            const bool rewritten = action == Action::PatientID || action == Action::NewUID ||
                                   action == Action::Empty || action == Action::Dummy;
            if (size > 0 && rewritten) {
                const auto chunk = static_cast<std::uint32_t>(std::min<std::int64_t>(size, kChunk));
                reader_->Seek(start);
                if (!ReadChunk(chunk)) return ReadFailed();
                std::int64_t out = chunk;
                std::u16string why;
                if (Rewrite(record, action, chunk, size, &out, why) == RewriteOutcome::Rewritten) {
                    size = out;
                    if (action == Action::Empty || action == Action::Dummy) {
                        position += size;
                        at = LastOfContent(at);
                        continue;
                    }
                }
            }
        }
        position += size;
    }
    return AnonymizeOK;
}

// The records of the data set, one after the other, until the last or a cancellation.
int DICOM::AnonymousCopy::CopyRecords() {
    for (; index_ < dicom_.tagCount; ++index_) {
        if (Cancelled()) break;
        if (!WriteMark(index_)) return WriteFailed();
        if (const int result = CopyRecord(); result != AnonymizeOK) return result;
    }
    return AnonymizeOK;
}

// The record at index_, read in chunks: left out, written anew, blanked, replaced by a filler of the same
// size, or copied (a DICOMDIR's offsets moved). index_ ends at the last record it took in.
int DICOM::AnonymousCopy::CopyRecord() {
    const DICOMTag* tags = dicom_.tags;
    const std::int32_t tagCount = dicom_.tagCount;
    const DICOMTag record = TypedRecord(index_);
    const Action action = DecideAction(record, options_);
    const bool sequence = record.vr == VR::SQ || record.altVR == VR::SQ;
    if (action == Action::LeaveOut) {
        // A sequence goes with all its content.
        if (sequence)
            while (index_ + 1 < tagCount && tags[index_ + 1].level > record.level) ++index_;
        return AnonymizeOK;
    }
    std::uint8_t* const bytes = block_.get();
    const auto [start, end] = Extent(index_);
    std::int64_t remaining = end - start;
    reader_->Seek(start);
    bool first = true;
    while (remaining > 0) {
        if (Cancelled()) break;
        const auto chunk = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, kChunk));
        if (!ReadChunk(chunk)) return ReadFailed();
        std::int64_t out = chunk;
        bool finished = false;
        std::u16string why;
        const RewriteOutcome rewritten =
            first ? Rewrite(record, action, chunk, remaining, &out, why) : RewriteOutcome::NotRewritten;
        if (rewritten == RewriteOutcome::DoesNotFit) {
            copy_.Abandon();
            return dicom_.FailAnonymous(AnonymizeUIDDoesNotFit, why);
        }
        if (rewritten == RewriteOutcome::Rewritten) {
            finished = true;
            // A value written anew without its items: they are not copied.
            if (action == Action::Empty || action == Action::Dummy) index_ = LastOfContent(index_);
        } else if (first && action != Action::Copy && (sequence || record.length == kUndefinedLength)) {
            // Blanked sequences (and values of undefined length) become a filler of the same size.
            std::int64_t size = 0;
            std::int32_t last = index_;
            if (dicom_.AnonymizeData_Sequence(&last, bytes, kBlockSize, &size, sourceSize_) == 0) {
                // Its bytes may hold identifying items: no copy rather than one that carries them.
                dicom_.Report("AnonymizeData_Sequence, error. [%d, %d, %d]", index_, chunk, sourceSize_);
                copy_.Abandon();
                return dicom_.FailAnonymous(
                    AnonymizeCannotComplete,
                    u"the sequence " + WidenText(FormatNarrow("(%04X,%04X)", record.group, record.element)) +
                        u" is too long to be replaced by a filler");
            }
            if (!WriteFiller(size)) return WriteFailed();
            index_ = last;
            return AnonymizeOK;
        } else if (action == Action::GroupLength) {
            if (!first || !WriteGroupLength(record, chunk)) BlankChunk(dicom_, record, bytes, chunk, first);
        } else if (action == Action::KeepUID) {
            if (!first || !ValueReadsAsUIDs(record, bytes, chunk))
                BlankChunk(dicom_, record, bytes, chunk, first);
        } else if (action != Action::Copy && action != Action::PatientID) {
            BlankChunk(dicom_, record, bytes, chunk, first);
            if (first && options_.basicProfile) PutDummyText(record, bytes, chunk);
        } else if (first && !layout_.Empty() && IsDirectoryOffsetTag(record.group, record.element)) {
            ShiftOffsets(record, bytes, chunk, dicom_.syntax_ == ExplicitBigEndian, layout_);
        }
        if (!Write(bytes, out)) return WriteFailed();
        remaining = finished ? 0 : remaining - chunk;
        first = false;
    }
    return AnonymizeOK;
}

// A group length inside an item, held whole in the block (chunk bytes from its tag on), gets the size its
// group has in the source, which the copy keeps below the top level: the bytes of the elements of its group
// that follow it at its level (PS3.5 7.2). False when it is not one 32-bit number; it is then blanked.
bool DICOM::AnonymousCopy::WriteGroupLength(const DICOMTag& record, std::uint32_t chunk) {
    const auto header = static_cast<std::uint32_t>(record.valueOffset - record.tagOffset);
    if (record.length != 4 || header > chunk || chunk - header < 4) return false;
    const DICOMTag* tags = dicom_.tags;
    const std::int32_t first = index_ + 1;
    std::int32_t next = first;
    while (next < dicom_.tagCount && (tags[next].level > record.level ||
                                      (tags[next].level == record.level && tags[next].group == record.group &&
                                       DICOM::GetDelimiterTag(tags[next].group, tags[next].element) == 0)))
        ++next;
    const std::int64_t start = Extent(index_).second;
    const std::int64_t end = next < dicom_.tagCount ? Extent(next).first : sourceSize_;
    const std::int64_t size = std::max<std::int64_t>(end - start, 0);
    if (size > 0xFFFFFFFFLL) return false;
    std::uint8_t* const bytes = block_.get();
    Put32(bytes + header, static_cast<std::uint32_t>(size),
          StoredBigEndian(record, bytes, dicom_.syntax_ == ExplicitBigEndian));
    return true;
}

// The filler AnonymizeData_Sequence put at the start of the block, and zeros for the rest of its size.
bool DICOM::AnonymousCopy::WriteFiller(std::int64_t size) {
    std::uint8_t* const bytes = block_.get();
    if (!Write(bytes, std::min<std::int64_t>(size, kBlockSize))) return false;
    std::memset(bytes, 0, kBlockSize);
    for (std::int64_t left = size - kBlockSize; left > 0; left -= kBlockSize)
        if (!Write(bytes, std::min<std::int64_t>(left, kBlockSize))) return false;
    return true;
}

// The mark at the end, then the copy takes its name: only once every replacement it holds is on the disk in
// the store, and only when the source did not change while it was copied.
int DICOM::AnonymousCopy::Finish() {
    if (!Cancelled() && !WriteMark(dicom_.tagCount)) return WriteFailed();
    if (Cancelled()) {
        copy_.Abandon();
        return dicom_.FailAnonymous(AnonymizeCancelled, u"user cancellation");
    }
    if (!output_->Flush()) {
        ReportWriteFailure();
        return WriteFailed();
    }
    if (group_ != nullptr) return JoinGroup();
    // The store and the copy are flushed at the same time, so that the file system can write both in one go.
    std::future<int> storeSynced;
    if (store_ != nullptr) {
        const auto sync = [store = store_] { return store->Sync(); };
        try {
            storeSynced = std::async(std::launch::async, sync);
        } catch (const std::system_error&) {
            storeSynced = std::async(std::launch::deferred, sync); // no thread to be had: one after the other
        }
    }
    const int flushed = copy_.Flush();
    // A file rewritten while it was copied: the copy may hold bytes the parse never saw.
    if (SourceChanged()) {
        if (store_ != nullptr) storeSynced.wait();
        copy_.Abandon();
        return dicom_.FailAnonymous(AnonymizeDamaged, u"the file changed while it was copied");
    }
    if (store_ != nullptr && storeSynced.get() == 0) {
        copy_.Abandon();
        return StoreFailed();
    }
    if (flushed == 0 || copy_.Commit() == 0) {
        const int code =
            dicom_.FailAnonymous(AnonymizeCannotComplete, u"cannot complete file '" + saveFileName_ + u"'");
        dicom_.ReportText(copy_.ErrorMessage());
        return code;
    }
    return AnonymizeOK;
}

// The copy waits in the group for the others: it takes its name after the group's flush of the copies and
// of the store, which holds every replacement in it.
int DICOM::AnonymousCopy::JoinGroup() {
    if (SourceChanged()) {
        copy_.Abandon();
        return dicom_.FailAnonymous(AnonymizeDamaged, u"the file changed while it was copied");
    }
    CommitGroup::BeforeNaming storeOnDisk;
    if (store_ != nullptr) {
        storeOnDisk = [store = store_](std::u16string& why) {
            if (store->Sync() != 0) return 1;
            why = StoreFailure(*store);
            return 0;
        };
    }
    group_->Add(std::move(copy_), std::move(storeOnDisk));
    return AnonymizeOK;
}

// A record's first chunk written anew: the Patient ID, or a UID replaced. out receives its new size; why
// tells why a stored replacement does not fit.
RewriteOutcome DICOM::AnonymousCopy::Rewrite(const DICOMTag& record, Action action, std::uint32_t chunk,
                                             std::int64_t remaining, std::int64_t* out, std::u16string& why) {
    std::uint8_t* const bytes = block_.get();
    if (action == Action::PatientID) {
        std::int64_t offset = 0;
        dicom_.WriteGroupS(0x0010, 0x0020, VR::LO, dicom_.anonymize_.patientIDText, bytes, &offset);
        *out = offset;
        return RewriteOutcome::Rewritten;
    }
    if (action == Action::Empty || action == Action::Dummy)
        return RewriteValue(record, action == Action::Dummy ? kDummyText : std::string_view(), chunk, out);
    if (action != Action::NewUID || remaining > kChunk) return RewriteOutcome::NotRewritten;
    return ReplaceUIDValue(dicom_, record, bytes, chunk, *store_, out, why);
}

// The last record of the content of the record at (its items and theirs), or at itself when it has none.
std::int32_t DICOM::AnonymousCopy::LastOfContent(std::int32_t at) const {
    const std::int32_t level = dicom_.tags[at].level;
    while (at + 1 < dicom_.tagCount && dicom_.tags[at + 1].level > level) ++at;
    return at;
}

DICOMTag DICOM::AnonymousCopy::TypedRecord(std::int32_t at) const {
    DICOMTag typed = dicom_.tags[at];
    typed.vr = ValueVR(typed, dictionary_);
    return typed;
}

// The bytes of the record at: from its tag to the next record's tag, within the file.
std::pair<std::int64_t, std::int64_t> DICOM::AnonymousCopy::Extent(std::int32_t at) const {
    const DICOMTag* tags = dicom_.tags;
    const std::int64_t start =
        std::min<std::int64_t>(static_cast<std::int64_t>(tags[at].tagOffset), sourceSize_);
    const std::int64_t end =
        at + 1 < dicom_.tagCount ? static_cast<std::int64_t>(tags[at + 1].tagOffset) : sourceSize_;
    return {start, std::clamp(end, start, sourceSize_)};
}

bool DICOM::AnonymousCopy::Write(const void* data, std::int64_t count) {
    if (count <= 0) return true;
    if (!output_->Write(data, count)) {
        ReportWriteFailure();
        return false;
    }
    written_ += count;
    if (progress_ != nullptr) *progress_ = written_;
    return true;
}

// The de-identification mark when it goes before the record at.
bool DICOM::AnonymousCopy::WriteMark(std::int32_t at) {
    return at != mark_.Index() ||
           Write(mark_.Bytes().data(), static_cast<std::int64_t>(mark_.Bytes().size()));
}

bool DICOM::AnonymousCopy::ReadChunk(std::uint32_t chunk) {
    const std::int64_t got = reader_->Read(block_.get(), chunk);
    if (got == chunk) return true;
    if (got < 0)
        dicom_.ReportWithError(source_.ErrorMessage(), "SaveFileAnonymous, read exception [%d bytes]", chunk);
    else
        dicom_.Report("SaveFileAnonymous, tried to read '%d' bytes, read only '%d' bytes", chunk, got);
    return false;
}

void DICOM::AnonymousCopy::ReportWriteFailure() {
    dicom_.ReportWithError(copy_.ErrorMessage(), "SaveFileAnonymous, write exception");
}

int DICOM::SaveFileAnonymous(const std::u16string& saveFileName, const std::atomic<int>* cancelFlag,
                             std::int64_t* progress) {
    return MakeAnonymousCopy(saveFileName, cancelFlag, progress, nullptr);
}

int DICOM::SaveFileAnonymous(const std::u16string& saveFileName, CommitGroup& group) {
    return MakeAnonymousCopy(saveFileName, nullptr, nullptr, &group);
}

int DICOM::MakeAnonymousCopy(const std::u16string& saveFileName, const std::atomic<int>* cancelFlag,
                             std::int64_t* progress, CommitGroup* group) {
    Trace(__LINE__, "SaveFileAnonymous");
    lastMessage.clear();
    if (saveFileName.empty()) return FailAnonymous(AnonymizeNoSaveName, u"saveFilename is empty");
    if (fileName_.empty()) return FailAnonymous(AnonymizeNoFileName, u"currentFilename is empty");
    if (anonymize_.implementationClassUID.empty())
        return FailAnonymous(AnonymizeNoImplementationClassUID, u"Implementation Class UID is empty");
    if (anonymize_.implementationName.empty())
        return FailAnonymous(AnonymizeNoImplementationName, u"Implementation Name is empty");
    if (anonymize_.buildString.empty())
        return FailAnonymous(AnonymizeNoBuildString, u"build string is empty");
    if ((anonymize_.patientIDText.size() & 1) != 0) anonymize_.patientIDText += u' ';
    return AnonymousCopy(*this, saveFileName, cancelFlag, progress, group).Make();
}
