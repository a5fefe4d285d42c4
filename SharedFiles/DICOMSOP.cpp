// The UID registry: its rows and their index, the queries, the prefix search, the quick read of a file's
// SOP class UID, and the process-wide instance.
#include "DICOMSOP.h"

#include "DICOMSOPTable.h"
#include "FileStream.h"
#include "LogFile.h"
#include "TextFunctions.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr const char* kSourceFile = "DICOM_SOP";
constexpr std::u16string_view kPDFStorage = u"1.2.840.10008.5.1.4.1.1.104.1";
constexpr std::string_view kMediaStorageDirectory = "1.2.840.10008.1.3.10";
// (0002,0002) Media Storage SOP Class UID and (0008,0016) SOP Class UID, tag and VR "UI" in explicit VR
// little endian.
constexpr std::array<std::uint8_t, 6> kMediaStorageSOPClass = {0x02, 0x00, 0x02, 0x00, 0x55, 0x49};
constexpr std::array<std::uint8_t, 6> kSOPClass = {0x08, 0x00, 0x16, 0x00, 0x55, 0x49};

// The text as a zero-terminated text would hold it: up to its first zero.
std::u16string_view UpToZero(std::u16string_view text) {
    // find returns npos when the text holds no zero, and substr(0, npos) keeps the whole text, so
    // a view without a terminator passes through unchanged.
    return text.substr(0, text.find(u'\0'));
}

char16_t UpperASCII(char16_t c) {
    // Only a to z change; every other code unit, non-ASCII letters included, comes back as is, so
    // all comparisons here fold ASCII case only.
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

// The index key of a UID: ASCII letters in upper case. Texts longer than a row holds match no row.
bool MakeKey(std::u16string_view uid, std::array<char16_t, SOPEntry::TextCapacity>& buffer,
             std::u16string_view& key) {
    // The bound also keeps the transform inside buffer's 128 slots; a UID stored by CopyField has
    // at most 127 units and so always passes.
    if (uid.size() >= SOPEntry::TextCapacity) return false;
    std::transform(uid.begin(), uid.end(), buffer.begin(), UpperASCII);
    // key points into the caller's buffer and is valid only while that buffer lives, so Add copies
    // it and Lookup and IsWaveform use it at once.
    key = std::u16string_view(buffer.data(), uid.size());
    return true;
}

bool EqualIgnoringASCIICase(std::string_view a, std::string_view b) {
    // Sizes are compared first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Each char goes through unsigned char so that bytes above 127 do not turn negative
               // on the way to UpperASCII.
               return UpperASCII(static_cast<unsigned char>(x)) == UpperASCII(static_cast<unsigned char>(y));
           });
}

bool EqualIgnoringASCIICase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               return UpperASCII(x) == UpperASCII(y);
           });
}

// Copies text into a row's field, cut to the field's capacity, zero-terminated.
void CopyField(char16_t (&field)[SOPEntry::TextCapacity], std::u16string_view text) {
    // Example: a 200-unit text keeps its first 127 units and slot 127 gets the zero; an empty text
    // leaves only the zero.
    const std::size_t length = std::min(text.size(), SOPEntry::TextCapacity - 1);
    std::copy_n(text.begin(), length, field);
    field[length] = u'\0';
}

std::u16string_view FieldText(const char16_t (&field)[SOPEntry::TextCapacity]) {
    // The whole field is viewed and then cut at its first zero, which CopyField always writes.
    return UpToZero(std::u16string_view(field, SOPEntry::TextCapacity));
}

} // namespace

DICOMSOP::DICOMSOP(LogFile* log) : log_(log) {}

void DICOMSOP::Trace(unsigned line, const char* function) const {
    // Tracing happens only at log level exactly 4; a null log or any other level skips it.
    if (log_ != nullptr && log_->GetLevel() == 4) log_->Trace(line, kSourceFile, function);
}

void DICOMSOP::Clear() {
    table_.clear();
    // Asks the vector to give its memory back, which matters because Add calls Clear after a
    // failed allocation.
    table_.shrink_to_fit();
    index_.clear();
    waveforms_.clear();
}

const SOPEntry* DICOMSOP::GetEntry(std::int32_t index) const {
    // Negative indices, including the -1 that Lookup returns for no match, give nullptr, so
    // callers can chain GetEntry(Lookup(uid)) without a separate check.
    if (index < 0 || index >= GetCount()) return nullptr;
    return &table_[static_cast<std::size_t>(index)];
}

int DICOMSOP::Add(std::u16string_view uid, std::u16string_view name, std::int32_t type, std::int32_t group) {
    Trace(__LINE__, "Add");
    // Both texts are cut at an embedded zero first, so u"1.2\0x" counts as "1.2", and a text
    // starting with a zero counts as empty.
    uid = UpToZero(uid);
    name = UpToZero(name);
    if (uid.empty() || name.empty()) {
        Report(log_, "DICOMSOP::Add, empty string (%w - %w)", std::u16string(uid).c_str(),
               std::u16string(name).c_str());
        return 0;
    }
    try {
        // If a later step throws, Clear drops every row and key, so the table and the index never
        // disagree.
        SOPEntry& row = table_.emplace_back();
        CopyField(row.UID, uid);
        CopyField(row.Name, name);
        row.Type = type;
        row.Group = group;
        const auto at = static_cast<std::int32_t>(table_.size() - 1);
        std::array<char16_t, SOPEntry::TextCapacity> buffer;
        std::u16string_view key;
        // The key comes from the stored and possibly cut UID, so the index matches what the row
        // holds; the result goes unchecked because a stored UID always fits the buffer.
        MakeKey(FieldText(row.UID), buffer, key);
        // try_emplace leaves an existing key untouched, so when two rows share a UID, ignoring
        // ASCII case, the index keeps the earlier row's number.
        index_.try_emplace(std::u16string(key), at);
        // Waveform UIDs use the same key form in a set of their own, so IsWaveform needs one hash
        // lookup.
        if (type == SOPTypeWaveform) waveforms_.emplace(key);
    } catch (const std::bad_alloc&) {
        // The whole registry is emptied, not just this row, so GetCount becomes 0 and every lookup
        // then fails.
        Clear();
        Report(log_, "DICOMSOP::Add, cannot reallocate");
        return 0;
    }
    return 1;
}

int DICOMSOP::AddAllSOPs() {
    Trace(__LINE__, "AddAllSOPs");
    // all starts at 1 and is ANDed with each Add result, so one failed row makes the result 0
    // while the remaining rows are still tried.
    int all = 1;
    // Room for every row at once: a row is 520 bytes, and growing row by row would copy them many times.
    try {
        const std::size_t rows =
            std::size(kStandardUIDs) + std::size(kPrivateUIDs) + std::size(kNewerStandardUIDs);
        // Reservation is added to the current size, so rows added earlier keep their room.
        table_.reserve(table_.size() + rows);
        // Reserving the index as well lets all the keys go in without rehashing along the way.
        index_.reserve(index_.size() + rows);
    } catch (const std::bad_alloc&) {
        // Add reports it row by row.
    }
    // The table order fixes the row numbers: starting from an empty registry with no failures,
    // standard UIDs take rows 0 to 439, private ones 440 to 509 and newer ones 510 to 560.
    for (const SOPRow& row : kStandardUIDs) all &= Add(row.uid, row.name, row.type, row.group);
    for (const SOPRow& row : kPrivateUIDs) all &= Add(row.uid, row.name, row.type, row.group);
    for (const SOPRow& row : kNewerStandardUIDs) all &= Add(row.uid, row.name, row.type, row.group);
    return all;
}

std::int32_t DICOMSOP::Lookup(std::u16string_view uid) const {
    const std::u16string_view trimmed = TrimmedText(UpToZero(uid));
    std::array<char16_t, SOPEntry::TextCapacity> buffer;
    std::u16string_view key;
    // An empty or over-long text gives -1 before any hash lookup.
    if (trimmed.empty() || !MakeKey(trimmed, buffer, key)) return -1;
    // KeyHash is transparent and equal_to<> compares mixed types, so find takes the view directly
    // and no u16string is built per lookup.
    const auto found = index_.find(key);
    return found == index_.end() ? -1 : found->second;
}

std::int32_t DICOMSOP::FindUID(std::u16string_view uid) const {
    Trace(__LINE__, "FindUID");
    return Lookup(uid);
}

const SOPEntry* DICOMSOP::GetSOPClass(std::u16string_view uid) const {
    Trace(__LINE__, "GetSOPClass");
    return GetEntry(Lookup(uid));
}

std::u16string DICOMSOP::GetName(std::u16string_view uid) const {
    Trace(__LINE__, "GetName");
    const SOPEntry* row = GetEntry(Lookup(uid));
    // A missing UID reads as the text "0", not as an empty text.
    return row != nullptr ? std::u16string(FieldText(row->Name)) : std::u16string(u"0");
}

std::int32_t DICOMSOP::GetType(std::u16string_view uid) const {
    Trace(__LINE__, "GetType");
    const SOPEntry* row = GetEntry(Lookup(uid));
    // 0 is also SOPTypeNone, so an unknown UID looks the same as a row without a type.
    return row != nullptr ? row->Type : 0;
}

std::int32_t DICOMSOP::GetGroup(std::u16string_view uid) const {
    Trace(__LINE__, "GetGroup");
    const SOPEntry* row = GetEntry(Lookup(uid));
    // 0 is also SOPGroupNone, so an unknown UID looks the same as a row without a group.
    return row != nullptr ? row->Group : 0;
}

int DICOMSOP::IsWaveform(std::u16string_view uid) const {
    Trace(__LINE__, "IsWaveform");
    std::array<char16_t, SOPEntry::TextCapacity> buffer;
    std::u16string_view key;
    uid = UpToZero(uid);
    // Unlike Lookup, nothing is trimmed, so a UID with a trailing blank is not found.
    if (uid.empty() || !MakeKey(uid, buffer, key)) return 0;
    return waveforms_.find(key) != waveforms_.end() ? 1 : 0;
}

int DICOMSOP::IsPDF(std::u16string_view uid) const {
    Trace(__LINE__, "IsPDF");
    // No table row is consulted, so the answer does not depend on what the registry holds, even
    // when it is empty.
    return EqualIgnoringASCIICase(UpToZero(uid), kPDFStorage) ? 1 : 0;
}

int DICOMSOP::IsDICOMDIR(std::u16string_view fileName, int checkPreamble) const {
    Trace(__LINE__, "IsDICOMDIR");
    // Any read failure gives an empty text, which never equals the directory UID, so the result is
    // then 0.
    return EqualIgnoringASCIICase(ReadSOPClass(fileName, checkPreamble), kMediaStorageDirectory) ? 1 : 0;
}

// ---- prefix search ----

std::u16string DICOMSOP::FindFrom(std::u16string_view prefix, std::int32_t start) {
    // After the cut, an empty prefix matches every row, so the search walks all UIDs in table
    // order.
    prefix = UpToZero(prefix);
    // A negative start counts as 0.
    for (std::int32_t i = std::max(start, 0); i < GetCount(); ++i) {
        const std::u16string_view uid = FieldText(table_[static_cast<std::size_t>(i)].UID);
        // substr stops at the UID's length, so a prefix longer than the UID never matches; letters
        // must match in case.
        if (uid.substr(0, prefix.size()) != prefix) continue;
        searchCursor_ = i;
        // The prefix is set only when none is held, so a FindUID call with another prefix moves
        // the cursor while FindNextUID keeps the earlier prefix.
        if (searchPrefix_.empty()) searchPrefix_ = prefix;
        return std::u16string(uid);
    }
    // On a miss, the cursor and prefix stay as they were.
    return {};
}

std::u16string DICOMSOP::FindFirstUID(std::u16string_view prefix) {
    Trace(__LINE__, "FindFirstUID");
    const std::lock_guard lock(searchLock_);
    // The reset lets this prefix become the search prefix on a hit; on a miss the cursor stays -1
    // and FindNextUID returns the empty text.
    searchCursor_ = -1;
    searchPrefix_.clear();
    return FindFrom(prefix, 0);
}

std::u16string DICOMSOP::FindUID(std::u16string_view prefix, std::int32_t start) {
    Trace(__LINE__, "FindUID");
    // Each public search method takes searchLock_ and then calls FindFrom, which takes no lock
    // itself.
    const std::lock_guard lock(searchLock_);
    return FindFrom(prefix, start);
}

std::u16string DICOMSOP::FindNextUID() {
    Trace(__LINE__, "FindNextUID");
    const std::lock_guard lock(searchLock_);
    // Before any hit, or with no prefix held, there is no search to continue.
    if (searchCursor_ < 0 || searchPrefix_.empty()) return {};
    // Steps past the current hit, so after a hit at row 5 the scan resumes at row 6; the guard
    // keeps the increment from overflowing.
    if (searchCursor_ < INT32_MAX) ++searchCursor_;
    // The prefix is set, so FindFrom leaves it alone while it reads it.
    return FindFrom(searchPrefix_, searchCursor_);
}

// ---- quick read of a file's SOP class ----

std::string DICOMSOP::ReadSOPClass(std::u16string_view fileName, int checkPreamble) const {
    Trace(__LINE__, "ReadSOPClass");
    // The copy gives Report's %w a zero-terminated text.
    const std::u16string name(fileName);
    if (name.empty()) {
        Report(log_, "GetSOPClass, filename is empty");
        return {};
    }
    FileStream file;
    if (file.OpenRead(name) == 0) {
        Report(log_, "GetSOPClass, cannot read file '%w'", name.c_str());
        return {};
    }
    std::array<std::uint8_t, ReadSize> buffer;
    // bytes is how much the file held, up to ReadSize, and only that much is searched later.
    const std::size_t bytes = file.ReadFully(buffer.data(), buffer.size());
    // The file is closed before parsing, and everything after works on buffer alone.
    file.Close();

    const std::uint8_t* data = buffer.data();
    if (checkPreamble != 0) {
        // 132 is the 128-byte preamble plus "DICM" at offsets 128 to 131.
        if (bytes < 132) {
            Report(log_, "GetSOPClass, file is too short (%d, '%w')", bytes, name.c_str());
            // A failed check sets data to nullptr instead of returning, so the buffer overload
            // reports "no data" and the file name is printed below.
            data = nullptr;
        } else if (std::memcmp(buffer.data() + 128, "DICM", 4) != 0) {
            Report(log_, "GetSOPClass, file is not a DICOM file ('%w')", name.c_str());
            data = nullptr;
        }
    }
    // With checkPreamble 0 the search runs from byte 0, whether a preamble is present or not.
    std::string result = ReadSOPClass(data, bytes);
    // Any empty result also prints the file name, which the buffer overload does not know.
    if (result.empty() && log_ != nullptr) log_->Print("GetSOPClass, filename '%w'", name.c_str());
    return result;
}

std::string DICOMSOP::ReadSOPClass(const std::uint8_t* data, std::size_t size) const {
    Trace(__LINE__, "ReadSOPClass");
    if (data == nullptr) {
        Report(log_, "GetSOPClass, no data (%l)", size);
        return {};
    }
    const auto readPass = [&](const std::array<std::uint8_t, 6>& pattern) -> std::string {
        // Six pattern bytes do not fit in a buffer of five bytes or fewer.
        if (size <= 5) return {};
        const std::uint8_t* end = data + size;
        // The first place the six bytes occur anywhere in the buffer is taken.
        const std::uint8_t* match = std::search(data, end, pattern.begin(), pattern.end());
        if (match == end) return {};
        const auto k = static_cast<std::size_t>(match - data);
        // The two-byte length sits at k+6 and k+7; a match at k = 140 needs a size of at least
        // 148.
        if (k + 8 > size) {
            Report(log_, "GetSOPClass, cannot read tag-size (%l,%l)", k + 6, size);
            return {};
        }
        // Little-endian length: bytes 0x1A, 0x00 give 26.
        const std::size_t length = data[k + 6] | (data[k + 7] << 8);
        // The whole value must lie inside the bytes read, so a value that runs past the 4,096 read
        // bytes is not returned.
        if (k + 8 + length > size) {
            Report(log_, "GetSOPClass, not enough data to read SOP class (%l,%d,%l)", k + 8, length, size);
            return {};
        }
        const char* value = reinterpret_cast<const char*>(data + k + 8);
        try {
            // strnlen stops at the first zero within the length, so a zero padding byte is
            // dropped: length 26 ending in a zero gives 25 characters.
            return std::string(value, strnlen(value, length));
        } catch (const std::bad_alloc&) {
            Report(log_, "GetSOPClass, cannot allocate %d bytes", length);
            return {};
        }
    };
    std::string result = readPass(kMediaStorageSOPClass);
    // (0008,0016) is searched only when (0002,0002) gave nothing, whether it was absent or found
    // but unreadable.
    if (result.empty()) result = readPass(kSOPClass);
    return result;
}

// ---- the process-wide registry ----

namespace {

// registryLock guards only processRegistry; readers copy the shared_ptr and then use the registry
// without the lock.
std::mutex registryLock;
std::shared_ptr<DICOMSOP> processRegistry;

// Builds and fills a registry, reporting to log; it keeps log only when keepLog is set.
int CreateRegistry(LogFile* log, bool keepLog) {
    if (log != nullptr && log->GetLevel() == 4) log->Trace(__LINE__, kSourceFile, "CreateDICOM_SOP");
    // An existing registry is only noted; a new one is still built and replaces it below.
    if (GetDICOM_SOP() != nullptr && log != nullptr) log->Print("DICOMSops, already exists");
    std::shared_ptr<DICOMSOP> registry;
    try {
        // Building and filling happen outside registryLock, so GetDICOM_SOP keeps returning the
        // old registry, or nullptr, until the swap.
        registry = std::make_shared<DICOMSOP>(log);
    } catch (const std::bad_alloc&) {
        Report(log, "DICOMSops, cannot create");
    }
    if (registry != nullptr) {
        // The registry is installed whatever AddAllSOPs returns.
        registry->AddAllSOPs();
        // Without keepLog the registry drops the caller's log once it is filled.
        if (!keepLog) registry->SetLog(nullptr);
        Report(log, "Created DICOM SOPs");
    }
    std::shared_ptr<DICOMSOP> previous;
    {
        const std::lock_guard lock(registryLock);
        // A failed construction installs nullptr, so GetDICOM_SOP then returns nullptr even when a
        // registry existed before.
        previous = std::exchange(processRegistry, registry);
    }
    // previous goes here unless someone still holds it.
    return registry != nullptr ? 1 : 0;
}

} // namespace

int CreateDICOM_SOP(LogFile* log) {
    // keepLog is true, so the registry goes on reporting to log afterwards.
    return CreateRegistry(log, true);
}

void EnsureDICOM_SOP(LogFile* log) {
    static std::once_flag once;
    // The body runs at most once per process, whatever log later calls pass; callers that arrive
    // at the same time wait until it has finished.
    std::call_once(once, [log] {
        // A registry already made by CreateDICOM_SOP is kept.
        if (GetDICOM_SOP() == nullptr) CreateRegistry(log, false);
    });
}

std::shared_ptr<DICOMSOP> GetDICOM_SOP() {
    const std::lock_guard lock(registryLock);
    // The copy is taken under the lock, and it keeps that registry alive even after
    // CreateDICOM_SOP swaps in another.
    return processRegistry;
}
