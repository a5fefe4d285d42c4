/*
 * Resolves private DICOM tags to dictionary entries through the creator that reserved their block.
 * FindPrivateCreator binary-searches the sorted creator table for a trimmed creator text and gives
 * its index. FindPrivateEntry scans only that creator's rows of the entry table.
 * PrivateCreatorTracker::Next takes records in file order and keeps, for each nesting level, a map
 * from group and block to creator index. Creator elements fill the map, and leaving a level drops
 * its map, so a later block element is looked up under the creator in scope.
 */
#include "DICOMPrivateDictionary.h"

#include "DICOM.h"
#include "MemoryBlocks.h"

#include <algorithm>

namespace {

// Nesting levels are kept up to this depth; deeper ones share the last (as the header text shows them).
constexpr int kDeepestLevel = 1022;
// A creator is an LO value of at most 64 characters; more bytes than this hold no creator the dictionary
// knows, whatever their padding.
constexpr std::uint32_t kMostCreatorBytes = 256;

// LO values may be padded with spaces or NULs at either end, so both ends are stripped before
// comparing.
std::string_view Trimmed(std::string_view text) {
    const auto padding = [](char c) { return c == ' ' || c == '\0'; };
    while (!text.empty() && padding(text.front())) text.remove_prefix(1);
    while (!text.empty() && padding(text.back())) text.remove_suffix(1);
    return text;
}

bool Matches(const PrivateDictionaryEntry& entry, std::uint16_t group, std::uint16_t element) {
    // Private tags live only in odd groups; an even group never matches.
    if (group < entry.firstGroup || group > entry.lastGroup || (group & 1) == 0) return false;
    if (entry.fixedElement) return element == entry.firstElement;
    // Outside fixed entries only the element's low byte counts, e.g. 0x1005 gives 0x05, so an
    // entry holds whichever block number the creator received.
    const std::uint16_t low = element & 0xFF;
    return low >= entry.firstElement && low <= entry.lastElement;
}

} // namespace

const PrivateDictionaryEntry kPrivateCreatorElement{"",    0x0009, 0xFFFF, 0x0010,          0x00FF,
                                                    false, VR::LO, "1",    "PrivateCreator"};

std::int32_t FindPrivateCreator(std::string_view creator) {
    creator = Trimmed(creator);
    // The comparison needs kPrivateCreators sorted by creator text; an unsorted table would miss
    // creators.
    const auto found = std::lower_bound(
        kPrivateCreators.begin(), kPrivateCreators.end(), creator,
        [](const PrivateCreatorRows& rows, std::string_view text) { return rows.creator < text; });
    if (found == kPrivateCreators.end() || found->creator != creator) return -1;
    return static_cast<std::int32_t>(found - kPrivateCreators.begin());
}

const PrivateDictionaryEntry* FindPrivateEntry(std::int32_t creatorIndex, std::uint16_t group,
                                               std::uint16_t element) {
    if (creatorIndex < 0 || static_cast<std::size_t>(creatorIndex) >= kPrivateCreators.size() ||
        !IsPrivateBlockTag(group, element))
        return nullptr;
    const PrivateCreatorRows& rows = kPrivateCreators[static_cast<std::size_t>(creatorIndex)];
    // The creator's rows are the contiguous run of `count` entries starting at `first`.
    for (const PrivateDictionaryEntry& entry : kPrivateDictionaryEntries.subspan(rows.first, rows.count))
        if (Matches(entry, group, element)) return &entry;
    return nullptr;
}

const PrivateDictionaryEntry* PrivateCreatorTracker::Next(const DICOMTag& record) {
    // Clamping keeps a damaged level from sizing levels_ without bound or indexing it negatively.
    const int level = std::clamp(record.level, 0, kDeepestLevel);
    const auto group = static_cast<std::uint16_t>(record.group);
    const auto element = static_cast<std::uint16_t>(record.element);
    // An item starts a data set of its own at its level; anything at a level ends the deeper ones.
    ForgetFrom(group == 0xFFFE && element == 0xE000 ? level : level + 1);
    if (IsPrivateCreatorTag(group, element)) {
        if (levels_.size() <= static_cast<std::size_t>(level))
            levels_.resize(static_cast<std::size_t>(level) + 1);
        // A creator (gggg,00bb) is keyed as group << 8 | bb, e.g. (0019,0010) gives 0x1910.
        const std::uint32_t key = static_cast<std::uint32_t>(group) << 8 | element;
        const std::int32_t creator = CreatorOf(record);
        // A block reserved again by a creator the dictionary does not know names nothing any more.
        if (creator >= 0)
            levels_[static_cast<std::size_t>(level)][key] = creator;
        else
            levels_[static_cast<std::size_t>(level)].erase(key);
        // The creator element itself always gets the generic entry, known creator or not.
        return &kPrivateCreatorElement;
    }
    if (!IsPrivateBlockTag(group, element) || levels_.size() <= static_cast<std::size_t>(level))
        return nullptr;
    const auto& creators = levels_[static_cast<std::size_t>(level)];
    // Element >> 8 takes the block byte, so (0019,1005) gives 0x1910, the key its creator stored.
    const auto found = creators.find(static_cast<std::uint32_t>(group) << 8 | element >> 8);
    return found == creators.end() ? nullptr : FindPrivateEntry(found->second, group, element);
}

std::int32_t PrivateCreatorTracker::CreatorOf(const DICOMTag& record) {
    // Undefined, empty or overlong values name no known creator and give -1 without reading the
    // file.
    if (record.length == kUndefinedLength || record.length == 0 || record.length > kMostCreatorBytes)
        return -1;
    if (const std::uint32_t copied = CopiedBytes(record); copied >= record.length)
        return FindPrivateCreator(
            std::string_view(reinterpret_cast<const char*>(record.data), record.length));
    // The bytes not copied into the record are loaded from the file at the value's offset.
    const BlockPtr value(dicom_.LoadData(record.valueOffset, record.length));
    if (!value) return -1;
    return FindPrivateCreator(std::string_view(value.chars(), record.length));
}

void PrivateCreatorTracker::ForgetFrom(int level) {
    // Keeps levels below `level` and discards it and all deeper ones; nothing changes when fewer
    // are held.
    if (levels_.size() > static_cast<std::size_t>(level)) levels_.resize(static_cast<std::size_t>(level));
}
