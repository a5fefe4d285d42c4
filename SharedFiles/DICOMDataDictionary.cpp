/*
 * Loads a DICOM data dictionary and answers lookups by tag. A resource that was read into tables
 * at build time is indexed directly; any other resource, a file or a buffer is inflated from raw
 * deflate data and parsed as text. Each text line of six backslash-separated fields becomes an
 * entry whose strings view the kept text, and loaded_ keeps every text with its entries alive so
 * pointers into them stay valid. AddEntries merges new entries into a tag-sorted exact index, a
 * list of tags with x digits, and a case-insensitive sorted list of VRs, and FindEntry searches
 * the exact index before the masked entries. One process-wide dictionary lives in a function-local
 * static; LoadDICOMDictionary first releases the previous one, so pointers from GetDICOMDictionary
 * must not outlive the next load or release.
 */
#include "DICOMDataDictionary.h"

#include "EmbeddedResources.h"
#include "FileServices.h"
#include "FileStream.h"
#include "LogFile.h"
#include "MemoryBlocks.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

namespace {

// Input slices and output growth steps stay at most this size, which the casts to uInt in
// InflateBuffer rely on.
constexpr std::size_t InflateStep = 262144; // output growth and input slice size

bool IsX(char c) {
    return c == 'x' || c == 'X';
}

// The field read as a hexadecimal number after every x has become F, truncated to 16 bits; reading stops at
// the first character that is no hexadecimal digit.
std::uint16_t ParseHexField(std::string_view field) {
    std::uint32_t value = 0;
    for (char c : field) {
        int digit;
        if (IsX(c))
            digit = 15;
        else if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            break;
        // Example: "60xx" reads as 6, 0, F, F and gives 0x60FF; "12345" keeps only 0x2345, because
        // the mask drops each digit shifted past 16 bits.
        value = ((value << 4) | static_cast<std::uint32_t>(digit)) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(value);
}

// Appends the comma-separated items of field to items; an empty field gives none. The number appended.
std::size_t SplitAtCommas(std::string_view field, std::vector<std::string_view>& items) {
    if (field.empty()) return 0;
    std::size_t start = 0, count = 0;
    for (;;) {
        std::size_t comma = field.find(',', start);
        // A missing comma gives npos as the length, so substr takes the rest of the field; "AE,"
        // gives "AE" and an empty item.
        items.push_back(field.substr(start, comma == std::string_view::npos ? comma : comma - start));
        ++count;
        if (comma == std::string_view::npos) return count;
        start = comma + 1;
    }
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the decimal digits at pos (saturating at INT_MAX) and moves pos past them.
int ReadDecimal(std::string_view text, std::size_t& pos) {
    long long value = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
        // Clamping at each step keeps value at most INT_MAX, so value * 10 never overflows long
        // long.
        value = std::min<long long>(value * 10 + (text[pos] - '0'), INT_MAX);
        ++pos;
    }
    return static_cast<int>(value);
}

// Bounds of a VM list: "1-3" gives 1 and 3, "1-n" 1 and -1, "2-2n" 2 and -2; later items overwrite earlier
// ones, and a one-character item or an item without a second part ends the reading.
void ComputeVMBounds(DictionaryEntry& entry) {
    for (std::string_view item : entry.VMs) {
        if (item.size() == 1) {
            // A lone digit sets both bounds; a lone non-digit such as "n" leaves the bounds as
            // they were.
            if (IsDigit(item[0])) entry.VMMin = entry.VMMax = item[0] - '0';
            return;
        }
        std::size_t pos = 0;
        int first = ReadDecimal(item, pos);
        // An item without leading digits, such as "-3", gets the lower bound 1.
        if (first == 0) first = 1;
        entry.VMMin = entry.VMMax = first;
        while (pos < item.size() && !IsDigit(item[pos]) && item[pos] != 'n') ++pos;
        // Example "16": the digits fill the item, so both bounds stay 16 and reading ends.
        if (pos >= item.size()) return;
        int second = ReadDecimal(item, pos);
        // Trace "2-2n": first is 2, the dash is skipped, second reads 2 and stops at n, so VMMax
        // becomes -2; in "1-n" no digit precedes n, second is 0 and VMMax becomes -1.
        if (pos < item.size() && item[pos] == 'n')
            entry.VMMax = second > 0 ? -second : -1;
        else if (second > 0)
            entry.VMMax = second;
    }
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Only a to z change case, so bytes above 127 compare as they are.
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

bool LessIgnoringCase(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto up = [](char c) { return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
        return up(x) < up(y);
    });
}

// The static is created on the first call; being in an unnamed namespace, it is reached only
// through the functions at the end of this file.
std::unique_ptr<DICOMDataDictionary>& ProcessDictionary() {
    static std::unique_ptr<DICOMDataDictionary> dictionary;
    return dictionary;
}

} // namespace

// One parsed text: entries and items are views into text, and each entry's VRs and VMs spans point
// into items, so the three must live and die together.
struct DICOMDataDictionary::Loaded {
    BlockPtr text;
    std::vector<DictionaryEntry> entries;
    std::vector<std::string_view> items; // the VRs and VMs of the entries
};

DICOMDataDictionary::DICOMDataDictionary() = default;
DICOMDataDictionary::~DICOMDataDictionary() = default;

int DICOMDataDictionary::ReadResource(const std::u16string& name) {
    errorText_.clear();
    // The resources are linked into the library, so there is no module to find, load or lock; a missing
    // name and an empty resource remain possible. No system error code stands behind either, so the texts
    // end with their blank.
    std::span<const std::uint8_t> resource = FindResource(name);
    // A null data pointer means the name is not linked in; a found but empty resource fails
    // separately below.
    if (!resource.data()) {
        errorText_ = u"Dictionary, cannot find resource. ";
        Report(log_, "DICOMDataDictionary::ReadResource, cannot find resource");
        return 0;
    }
    if (resource.empty()) {
        errorText_ = u"Dictionary, cannot get size of resource. ";
        Report(log_, "DICOMDataDictionary::ReadResource, cannot get size of resource");
        return 0;
    }
    // The resource of the dictionary was read into tables at build time: the same entries, nothing to
    // inflate.
    if (const CompiledDictionary* compiled = FindCompiledDictionary(name)) {
        // Compiled tables already carry their tag index and VR list, so AddEntries builds no index
        // of its own.
        try {
            AddEntries(compiled->entries, compiled->index, compiled->vrs);
        } catch (const std::bad_alloc&) {
            // Clear empties the lookup tables, so a failed load answers no tags rather than some.
            Clear();
            errorText_ = u"Dictionary, cannot read and/or decode dictionary. ";
            Report(log_, "DICOMDataDictionary::ReadResource, cannot read and/or decode dictionary");
            return 0;
        }
        return 1;
    }
    // Any other resource is taken as raw deflate data, as ReadBuffer expects.
    if (!ReadBuffer(resource.data(), static_cast<std::int64_t>(resource.size()))) {
        errorText_ = u"Dictionary, cannot read and/or decode dictionary. ";
        Report(log_, "DICOMDataDictionary::ReadResource, cannot read and/or decode dictionary");
        return 0;
    }
    return 1;
}

int DICOMDataDictionary::ReadFile(const std::u16string& fileName) {
    if (!FileExists(fileName)) {
        Report(log_, "DICOMDataDictionary::ReadFile, file '%w' does not exist", fileName.c_str());
        return 0;
    }
    FileStream stream;
    if (!stream.OpenRead(LongPathIfNeeded(fileName))) {
        Report(log_, "DICOMDataDictionary::ReadFile, creating stream of file '%w'", fileName.c_str());
        Report(log_, " %w", stream.ErrorMessage().c_str());
        Report(log_, "DICOMDataDictionary::ReadFile, no stream");
        return 0;
    }
    std::int64_t size = stream.Size();
    BlockPtr buffer;
    // A stream that could inflate to the largest accepted text is far smaller than this; refusing larger
    // files keeps a wrong file from taking all memory.
    if (size >= 0 && static_cast<std::uint64_t>(size) <= 2 * MaxTextSize) buffer.reset(AllocBlock(size));
    // A negative size, one over twice MaxTextSize, or a failed allocation leaves buffer empty and
    // ends in the failure below, after the stream is closed.
    if (!buffer) {
        Report(log_, "DICOMDataDictionary::ReadFile, cannot allocate buffer (%l)", size);
    } else {
        std::int64_t read = stream.Read(buffer.get(), size);
        if (read < 0) {
            Report(log_, "DICOMDataDictionary::ReadFile, error reading file '%w'", fileName.c_str());
            Report(log_, " %w", stream.ErrorMessage().c_str());
            // A read error counts as zero bytes read, so the size check below also drops the
            // buffer.
            read = 0;
        }
        if (read != size) {
            Report(log_, "DICOMDataDictionary::ReadFile, read %l bytes, expected %l", read, size);
            buffer.reset();
        }
    }
    // Both the failure and the success path close the stream before ReadBuffer runs.
    stream.Close();
    if (!buffer) {
        Report(log_, "DICOMDataDictionary::ReadFile, could not load file '%w'", fileName.c_str());
        return 0;
    }
    // ReadBuffer inflates these bytes into a new block; this file buffer is freed when the method
    // returns.
    return ReadBuffer(buffer.get(), size);
}

int DICOMDataDictionary::ReadBuffer(const void* data, std::int64_t size) {
    if (!data) {
        Report(log_, "DICOMDataDictionary::ReadBuffer, no buffer pointer");
        return 0;
    }
    if (size < 1) {
        Report(log_, "DICOMDataDictionary::ReadBuffer, size incorrect (%l)", size);
        return 0;
    }
    std::int64_t textSize = size;
    // textSize goes in as the compressed length and comes back as the inflated length, 0 when
    // nothing was produced.
    char* text = Inflate(data, textSize);
    if (!text) {
        Report(log_, "DICOMDataDictionary::ReadBuffer, no raw buffer");
        return 0;
    }
    // ParseText takes ownership of the inflated block and frees it on every path.
    return ParseText(text, static_cast<std::size_t>(textSize));
}

char* DICOMDataDictionary::Inflate(const void* data, std::int64_t& size) {
    if (!data) {
        Report(log_, "DICOMDataDictionary::Inflate, no buffer");
        size = 0;
        return nullptr;
    }
    if (size < 1) {
        Report(log_, "DICOMDataDictionary::Inflate, size incorrect (%l)", size);
        size = 0;
        return nullptr;
    }
    void* output = nullptr;
    std::size_t outputLength = 0;
    // Only output and outputLength are used; a block handed back holds at most MaxTextSize bytes.
    InflateBuffer(data, size, &output, &outputLength, MaxTextSize);
    size = output ? static_cast<std::int64_t>(outputLength) : 0;
    return static_cast<char*>(output);
}

int DICOMDataDictionary::ParseText(void* block, std::size_t size) {
    // Ownership is taken first so that the block is freed even when it is rejected or parsing runs
    // out of memory.
    BlockPtr owned(block);
    if (!owned || size == 0) return 0;
    try {
        // The entries view the text, so it is kept; no line costs an allocation of its own.
        auto loaded = std::make_unique<Loaded>();
        loaded->text = std::move(owned);
        const char* text = loaded->text.chars();
        // Where each entry's VRs and VMs lie in items; the spans are made once items no longer moves.
        struct ItemRange {
            std::size_t first, vrs, vms;
        };
        std::vector<ItemRange> ranges;
        std::size_t lineStart = 0;
        bool sawCR = false;
        for (std::size_t i = 0; i < size; ++i) {
            // A line ends at a line feed only once a carriage return has been seen since the line
            // began; text after the last such line feed is never parsed.
            if (text[i] == '\r') {
                sawCR = true;
                continue;
            }
            if (text[i] != '\n' || !sawCR) continue;
            // The line ends here; its content is all before its last two characters.
            std::string_view line(text + lineStart, i - 1 - lineStart);
            lineStart = i + 1;
            sawCR = false;

            // Fields are group, element, name, keyword, VRs and VMs; "0010\0010\Patient's
            // Name\PatientName\PN\1" gives tag (0010,0010), VRs {PN} and VMs {1}, and lines with
            // fewer fields are skipped.
            std::string_view fields[6];
            std::size_t count = 0, start = 0;
            bool tooMany = false;
            for (;;) {
                std::size_t slash = line.find('\\', start);
                std::string_view field =
                    line.substr(start, slash == std::string_view::npos ? slash : slash - start);
                // A seventh field stops the split at once, so its line is skipped.
                if (count == 6) {
                    tooMany = true;
                    break;
                }
                fields[count++] = field;
                if (slash == std::string_view::npos) break;
                start = slash + 1;
            }
            if (tooMany || count != 6) continue;

            DictionaryEntry entry;
            // Any x marks the field as a mask and keeps its text; ParseHexField still reads x as
            // F, so "60xx" also stores Group 0x60FF.
            if (std::any_of(fields[0].begin(), fields[0].end(), IsX)) {
                entry.Masked = 1;
                entry.GroupMask = fields[0];
            }
            if (std::any_of(fields[1].begin(), fields[1].end(), IsX)) {
                entry.Masked = 1;
                entry.ElementMask = fields[1];
            }
            entry.Group = ParseHexField(fields[0]);
            entry.Element = ParseHexField(fields[1]);
            entry.Name = fields[2];
            entry.Keyword = fields[3];
            // Only offsets are stored now, because push_back may move items and leave earlier
            // views into its buffer dangling.
            ItemRange range{loaded->items.size(), 0, 0};
            range.vrs = SplitAtCommas(fields[4], loaded->items);
            range.vms = SplitAtCommas(fields[5], loaded->items);
            ranges.push_back(range);
            loaded->entries.push_back(entry);
        }
        // items no longer grows, so spans taken from its buffer stay valid for as long as loaded
        // lives.
        for (std::size_t e = 0; e < loaded->entries.size(); ++e) {
            DictionaryEntry& entry = loaded->entries[e];
            const std::string_view* first = loaded->items.data() + ranges[e].first;
            entry.VRs = {first, ranges[e].vrs};
            entry.VMs = {first + ranges[e].vrs, ranges[e].vms};
            ComputeVMBounds(entry);
        }
        // The Loaded object moves into loaded_ before AddEntries stores pointers to its entries;
        // holding it by unique_ptr keeps those entries at their address when loaded_ grows.
        loaded_.push_back(std::move(loaded));
        AddEntries(loaded_.back()->entries, {}, {});
    } catch (const std::bad_alloc&) {
        // Out of memory: the table cannot hold the dictionary; leave it empty rather than half built.
        Clear();
        return 0;
    }
    return 1;
}

void DICOMDataDictionary::Clear() {
    // Only the lookup tables are emptied; loaded texts and vrList_ stay as they are.
    entries_.clear();
    exact_.clear();
    masked_.clear();
}

void DICOMDataDictionary::AddEntries(std::span<const DictionaryEntry> entries,
                                     std::span<const DictionaryIndexEntry> index,
                                     std::span<const std::string_view> vrs) {
    // entries_ lists every entry in load order, duplicate tags included; GetEntry indexes into it.
    entries_.reserve(entries_.size() + entries.size());
    for (const DictionaryEntry& entry : entries) entries_.push_back(&entry);

    // The first entry of each tag among the new ones, ordered by tag.
    std::vector<IndexEntry> added;
    // A compiled index already holds one key and entry position per tag in tag order; otherwise
    // the keys are built below.
    added.reserve(index.empty() ? entries.size() : index.size());
    if (!index.empty()) {
        for (const DictionaryIndexEntry& first : index)
            added.emplace_back(first.key, &entries[first.position]);
    } else {
        for (const DictionaryEntry& entry : entries)
            added.emplace_back(std::uint32_t{entry.Group} << 16 | entry.Element, &entry);
        // Keys pack group over element, e.g. (0028,0010) gives 0x00280010; the stable sort keeps
        // equal tags in text order, so unique keeps the first of them.
        std::stable_sort(added.begin(), added.end(),
                         [](const IndexEntry& a, const IndexEntry& b) { return a.first < b.first; });
        added.erase(std::unique(added.begin(), added.end(),
                                [](const IndexEntry& a, const IndexEntry& b) { return a.first == b.first; }),
                    added.end());
    }
    // Tags already known keep their earlier entry.
    if (exact_.empty()) {
        exact_ = std::move(added);
    } else {
        // Both lists are sorted by key, so one linear merge keeps the result sorted.
        std::vector<IndexEntry> merged;
        merged.reserve(exact_.size() + added.size());
        auto older = exact_.begin(), newer = added.begin();
        while (older != exact_.end() || newer != added.end()) {
            if (newer == added.end() || (older != exact_.end() && older->first <= newer->first)) {
                // On equal keys the newer entry is skipped and the older one kept, so a later load
                // cannot replace a known tag.
                if (newer != added.end() && newer->first == older->first) ++newer;
                merged.push_back(*older++);
            } else {
                merged.push_back(*newer++);
            }
        }
        exact_ = std::move(merged);
    }

    // A field without x gets an exact mask from its number: group "60xx" with element "3000" gives
    // group care 0xFF00 value 0x6000 and element care 0xFFFF value 0x3000, matching (6000,3000)
    // through (60FF,3000).
    for (const DictionaryEntry& entry : entries)
        if (entry.Masked)
            masked_.push_back({&entry, CompileMask(entry.GroupMask, entry.Group),
                               CompileMask(entry.ElementMask, entry.Element)});
    // VRs come from the compiled list when one is given, else from every entry; the whole list is
    // sorted again after each load.
    if (!vrs.empty()) {
        for (std::string_view vr : vrs) AddVR(vr);
    } else {
        for (const DictionaryEntry& entry : entries)
            for (std::string_view vr : entry.VRs) AddVR(vr);
    }
    std::sort(vrList_.begin(), vrList_.end(), LessIgnoringCase);
}

void DICOMDataDictionary::AddVR(std::string_view vr) {
    // The linear search keeps one spelling per VR regardless of case; the first spelling seen
    // stays.
    const bool known = std::any_of(vrList_.begin(), vrList_.end(),
                                   [&](const std::string& other) { return EqualIgnoringCase(vr, other); });
    if (!known) vrList_.emplace_back(vr);
}

DICOMDataDictionary::MaskedField DICOMDataDictionary::CompileMask(std::string_view mask,
                                                                  std::uint16_t number) {
    MaskedField field;
    // A field without x must equal the parsed number in all 16 bits.
    if (mask.empty()) {
        field.care = 0xFFFF;
        field.value = number;
        return field;
    }
    // A tag is written as four upper-case hexadecimal digits, so a mask of another length, or one with a
    // lower-case or foreign digit, can match no tag.
    if (mask.size() != 4) {
        field.never = true;
        return field;
    }
    // Trace "60xx": '6' at shift 12 gives care 0xF000 and value 0x6000, '0' at shift 8 widens care
    // to 0xFF00, and both x digits stay free.
    for (int i = 0; i < 4; ++i) {
        char c = mask[static_cast<std::size_t>(i)];
        int shift = (3 - i) * 4, digit;
        if (IsX(c)) continue;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else {
            field.never = true;
            return field;
        }
        field.care = static_cast<std::uint16_t>(field.care | (0xF << shift));
        field.value = static_cast<std::uint16_t>(field.value | (digit << shift));
    }
    return field;
}

const DictionaryEntry* DICOMDataDictionary::FindEntry(std::uint16_t group, std::uint16_t element) const {
    const std::uint32_t key = std::uint32_t{group} << 16 | element;
    auto found = std::lower_bound(exact_.begin(), exact_.end(), key,
                                  [](const IndexEntry& entry, std::uint32_t k) { return entry.first < k; });
    if (found != exact_.end() && found->first == key) return found->second;
    // Masks are tried in load order and the first match wins; tags found in the exact index never
    // reach them.
    for (const MaskedEntry& masked : masked_) {
        // A field that can match no tag excludes its whole entry.
        if (masked.group.never || masked.element.never) continue;
        if ((group & masked.group.care) == masked.group.value &&
            (element & masked.element.care) == masked.element.value)
            return masked.entry;
    }
    return nullptr;
}

std::uint16_t DICOMDataDictionary::GetVR(std::uint16_t group, std::uint16_t element) const {
    const DictionaryEntry* entry = FindEntry(group, element);
    if (entry && !entry->VRs.empty()) {
        const std::string_view vr = entry->VRs.front();
        // The first character goes in the low byte, e.g. "PN" gives 0x4E50; a VR shorter than two
        // characters pads with zero.
        unsigned char first = vr.size() > 0 ? static_cast<unsigned char>(vr[0]) : 0;
        unsigned char second = vr.size() > 1 ? static_cast<unsigned char>(vr[1]) : 0;
        return static_cast<std::uint16_t>(first | (second << 8));
    }
    // An unknown tag with element 0000 is taken as a group length: 0x4C55 packs "UL" in the same
    // layout; any other unknown tag gives 0.
    return element == 0 ? 0x4C55 : 0;
}

const DictionaryEntry* DICOMDataDictionary::GetEntry(int index) const {
    if (index < 0 || index >= GetEntryCount()) return nullptr;
    return entries_[static_cast<std::size_t>(index)];
}

DICOMDataDictionary* LoadDICOMDictionary(const std::u16string& resourceName, LogFile* log) {
    // The old dictionary goes first, so a failed load leaves none, and any pointer to the old one
    // dangles from here on.
    ReleaseDICOMDictionary();
    // An allocation failure takes the same null path as a failed read.
    std::unique_ptr<DICOMDataDictionary> dictionary(new (std::nothrow) DICOMDataDictionary);
    if (dictionary) {
        dictionary->SetLog(log);
        if (!dictionary->ReadResource(resourceName)) dictionary.reset();
    }
    if (!dictionary) {
        Report(log, "LoadDICOMDictionary, could not load resource '%w'", resourceName.c_str());
        return nullptr;
    }
    ProcessDictionary() = std::move(dictionary);
    return ProcessDictionary().get();
}

void ReleaseDICOMDictionary() {
    ProcessDictionary().reset();
}

DICOMDataDictionary* GetDICOMDictionary() {
    return ProcessDictionary().get();
}

int InflateBuffer(const void* input, std::int64_t inputLength, void** output, std::size_t* outputLength,
                  std::size_t limit) {
    // Returns 0 for a complete stream, -8 or -12 for bad arguments, the zlib status when init
    // fails, -1 when growth fails or the limit is passed, -4 when zlib runs out of memory, -3 for
    // bad data or a stream that does not end.
    if (!input || inputLength < 1) return -8;
    if (!output || !outputLength) return -12;
    *output = nullptr;
    *outputLength = 0;

    z_stream stream{};
    // Window bits -15 select raw deflate data, with no zlib or gzip header or checksum.
    int status = inflateInit2(&stream, -15);
    if (status != Z_OK) return status;
    // The destructor runs inflateEnd on every return below.
    struct End {
        z_stream& stream;
        ~End() { inflateEnd(&stream); }
    } end{stream};

    // The output may hold limit bytes; one more would prove the stream longer than allowed.
    const std::size_t ceiling = limit < SIZE_MAX ? limit + 1 : limit;
    BlockPtr out;
    std::size_t length = 0;
    const auto* next = static_cast<const std::uint8_t*>(input);
    auto remaining = static_cast<std::uint64_t>(inputLength);
    bool ended = false;
    while (remaining > 0 && !ended) {
        // Example, 600000 input bytes: slices of 262144, 262144 and 75712, each advanced only by
        // what inflate consumed.
        auto slice = static_cast<uInt>(std::min<std::uint64_t>(remaining, InflateStep));
        stream.next_in = const_cast<Bytef*>(next);
        stream.avail_in = slice;
        // inflate is called again while it fills all the room it was given, since more output may
        // be pending for this slice.
        do {
            // Growth stops at ceiling: with limit 10 the block grows to 11 bytes, and an eleventh
            // byte written ends the call with -1 at the check below.
            std::size_t capacity = ceiling - length < InflateStep ? ceiling : length + InflateStep;
            if (capacity <= length) return -1;
            void* grown = ResizeBlock(out.get(), capacity);
            if (!grown) return -1;
            // out gives up the old pointer without freeing it because the grown block takes its
            // place; when growth fails out still holds the old block.
            out.release();
            out.reset(grown);
            stream.next_out = out.get() + length;
            stream.avail_out = static_cast<uInt>(capacity - length);
            int result = inflate(&stream, Z_NO_FLUSH);
            // avail_out counts unused room, so length is everything written so far.
            length = capacity - stream.avail_out;
            if (result == Z_MEM_ERROR) return -4;
            if (result == Z_DATA_ERROR || result == Z_NEED_DICT) return -3;
            if (length > limit) return -1;
            if (result == Z_STREAM_END) ended = true;
        } while (!ended && stream.avail_out == 0);
        // Input inflate did not consume is offered again at the start of the next slice.
        std::uint64_t used = slice - stream.avail_in;
        if (used == 0 && !ended) break; // no progress possible: treat as the end of the input
        next += used;
        remaining -= used;
    }
    *output = out.release();
    *outputLength = length;
    // The output goes back to the caller even when the stream did not end, paired with -3; bytes
    // after the end of the stream are ignored.
    return ended ? 0 : -3;
}
