#include "HeaderText.h"

#include "ConsoleText.h"
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DICOMPrivateDictionary.h"
#include "DICOMValueView.h"
#include "FileServices.h"
#include "MemoryBlocks.h"
#include "SafeFileWriter.h"
#include "TextFunctions.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uint32_t kItemDelimiter = 0xFFFEE00D;
constexpr std::uint32_t kSequenceDelimiter = 0xFFFEE0DD;
// Header text files are written in pieces of about this many bytes.
constexpr std::size_t kWritePiece = 1 << 16;

int ClampLevel(std::int32_t level) {
    return std::clamp<std::int32_t>(level, 0, HeaderMaxLevel);
}

// Writes four upper-case hexadecimal digits at to.
void PutHex4(char16_t* to, std::uint32_t value) {
    static constexpr char16_t digits[] = u"0123456789ABCDEF";
    for (int i = 0; i < 4; ++i) to[i] = digits[(value >> (12 - 4 * i)) & 0xF];
}

void AppendHex4(std::u16string& text, std::uint32_t value) {
    char16_t digits[4];
    PutHex4(digits, value);
    text.append(digits, 4);
}

template <typename Number> void AppendNumber(std::u16string& text, Number value) {
    char buffer[32];
    const auto done = std::to_chars(buffer, buffer + sizeof buffer, value);
    text.append(buffer, done.ptr);
}

// The platform's general floating format with a number of significant digits, "." as decimal point.
template <typename Real> void AppendGeneral(std::u16string& text, Real value, int precision) {
    char buffer[64];
    const auto done =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
    if (done.ec == std::errc()) text.append(buffer, done.ptr);
}

} // namespace

namespace {

// A value as the value column shows it: its element (tag and where its value lies in the file), the length
// of the value shown, and the bytes of it at hand (bytes nullptr when none were kept: lists read theirs from
// the file), with the VR it is shown by and the character set of its texts.
struct ShownValue {
    const DICOMTag& element;
    std::uint32_t length;
    DICOMValueView held;
    std::size_t limit = HeaderValueLimit; // the characters a list or text shows before it stops
};

// The bytes a value list reads: the bytes at hand, or else as many bytes from the file as the text can show
// within its limit, so that a long value is never read whole for the screen.
class ListBytes {
  public:
    ListBytes(DICOM& dicom, const ShownValue& value, std::uint32_t width) : view_(value.held) {
        if (width == 0) return;
        // A list stops after the value that takes it past the limit; every value with its backslash takes
        // at least 2 characters.
        const auto values = value.length == kUndefinedLength
                                ? 0
                                : std::min<std::uint64_t>(value.length / width, value.limit / 2 + 8);
        const auto take = static_cast<std::uint32_t>(values * width);
        // The screen's list shows the bytes at hand; a whole list needs all of them.
        if (view_.bytes != nullptr && (value.limit <= HeaderValueLimit || view_.size >= take)) return;
        view_.bytes = nullptr;
        view_.size = 0;
        if (take == 0) return;
        block_.reset(dicom.LoadData(value.element.valueOffset, take));
        if (!block_) return;
        view_.bytes = block_.get();
        view_.size = take;
        view_.order = FileOrder(dicom, value.element.group);
    }
    const DICOMValueView& view() const { return view_; }
    const std::uint8_t* data() const { return view_.bytes; }
    std::uint32_t size() const { return view_.bytes != nullptr ? view_.size : 0; }

  private:
    DICOMValueView view_;
    BlockPtr block_;
};

// A list of values: each value's text and a backslash, stopping once the text is longer than the limit; the
// last backslash is removed.
template <typename AppendValue>
std::u16string ValueList(std::uint32_t count, std::size_t limit, AppendValue appendValue) {
    std::u16string text;
    for (std::uint32_t i = 0; i < count; ++i) {
        appendValue(text, i);
        text += u'\\';
        if (text.size() > limit) break;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

bool IsBinaryGroup(std::uint32_t group) {
    return group > 0x7EFF || (group & 1) != 0;
}

// The number of values of width bytes in the value shown.
std::uint32_t ValueCount(const ShownValue& value, std::uint32_t width) {
    return value.length == kUndefinedLength ? 0 : value.length / width;
}

std::u16string BinaryList(DICOM& dicom, const ShownValue& value, std::uint32_t width) {
    const ListBytes bytes(dicom, value, width);
    return ValueList(ValueCount(value, width), value.limit, [&](std::u16string& text, std::uint32_t i) {
        AppendNumber(text, bytes.view().Bits(i, width));
    });
}

std::u16string FloatList(DICOM& dicom, const ShownValue& value, bool doubles) {
    const std::uint32_t width = doubles ? 8 : 4;
    const ListBytes bytes(dicom, value, width);
    return ValueList(ValueCount(value, width), value.limit, [&](std::u16string& text, std::uint32_t i) {
        const std::uint64_t bits = bytes.view().Bits(i, width);
        if (doubles) {
            const double number = std::bit_cast<double>(bits);
            AppendGeneral(text, number, number >= 1000 ? 15 : number >= 100 ? 14 : number >= 10 ? 13 : 12);
        } else {
            const float number = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
            AppendGeneral(text, number, number >= 1000 ? 10 : number >= 100 ? 9 : number >= 10 ? 8 : 7);
        }
    });
}

// FL and FD.
std::u16string DecimalList(DICOM& dicom, const ShownValue& value) {
    const std::uint32_t width = ValueWidth(value.held.vr);
    const ListBytes bytes(dicom, value, width);
    return ValueList(ValueCount(value, width), value.limit, [&](std::u16string& text, std::uint32_t i) {
        const std::uint64_t bits = bytes.view().Bits(i, width);
        const double number =
            width == 8 ? std::bit_cast<double>(bits) : std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        text += FormatDecimals(number, 4);
    });
}

std::u16string IntegerList(DICOM& dicom, const ShownValue& value) {
    if (value.length == kUndefinedLength) return {};
    const std::uint32_t width = std::min(ValueWidth(value.held.vr), value.length);
    if (width == 0) return {};
    const ListBytes bytes(dicom, value, width);
    bool isSigned = NumberKind(value.held.vr) == VRNumber::Signed;
    if (value.element.element == 0 && width == 4 && bytes.size() >= 4 &&
        std::all_of(bytes.data(), bytes.data() + 4, [](std::uint8_t b) { return b == 0xFF; }))
        isSigned = true; // a group length of all ones reads -1
    return ValueList(value.length / width, value.limit, [&](std::u16string& text, std::uint32_t i) {
        std::uint64_t number = 0;
        if (width == 2 || width == 4 || width == 8) {
            number = bytes.view().Bits(i, width);
            if (isSigned && width < 8 && (number >> (8 * width - 1)) != 0)
                number |= ~std::uint64_t{0} << (8 * width);
        }
        if (isSigned)
            AppendNumber(text, static_cast<std::int64_t>(number));
        else
            AppendNumber(text, number);
    });
}

// AT: each value a group and an element number.
std::u16string TagList(const DICOMValueView& value, std::size_t limit) {
    if (value.size < 4 || value.size % 4 != 0) return {};
    std::u16string text;
    for (std::uint32_t half = 0; half + 2 <= value.Count(2) && text.size() <= limit; half += 2) {
        if (!text.empty()) text += u',';
        text += u'(';
        AppendHex4(text, static_cast<std::uint32_t>(value.Bits(half, 2)));
        text += u',';
        AppendHex4(text, static_cast<std::uint32_t>(value.Bits(half + 1, 2)));
        text += u')';
    }
    return text;
}

// The texts, and UN, whose bytes are shown as they are.
bool ShownAsText(std::int32_t vr) {
    return IsTextVR(vr) || vr == VR::UN;
}

std::u16string TextValue(const ShownValue& value) {
    const DICOMValueView& held = value.held;
    const std::uint32_t size = held.bytes != nullptr ? held.size : 0;
    if (value.length == 0 || size == 0) return {};
    // A view without a character set reads in the default one.
    DICOMCharacterSet defaultSet;
    DICOMCharacterSet& set = held.characterSet != nullptr ? *held.characterSet : defaultSet;
    std::u16string text = set.DecodeValue(held.bytes, size, static_cast<std::uint16_t>(held.vr));
    if (text.size() > value.limit) text.resize(value.limit);
    return text;
}

// An implicit-VR value whose VR no dictionary gave: shown when it is plain text. Zero bytes at the end are
// padding.
std::u16string ImplicitValue(const ShownValue& value) {
    std::uint32_t size = std::min<std::uint32_t>(value.held.bytes != nullptr ? value.held.size : 0, 1023);
    if (value.length == 0 || size == 0) return {};
    const std::uint8_t* bytes = value.held.bytes;
    while (size > 0 && bytes[size - 1] == 0) --size;
    if (std::any_of(bytes, bytes + size, [](std::uint8_t b) { return b < 0x20 || b > 0x7F; }))
        return u"[Implicit: no VR, data not shown]";
    return std::u16string(bytes, bytes + size);
}

// The value shown by the VR of its view.
std::u16string FormatAs(DICOM& dicom, const ShownValue& value) {
    const std::int32_t vr = value.held.vr;
    const std::uint32_t group = value.element.group;
    if (vr == 0) {
        ShownValue guessed = value;
        guessed.held.vr = GuessVR(value.held.bytes, value.held.bytes != nullptr ? value.held.size : 0);
        return guessed.held.vr != 0 ? FormatAs(dicom, guessed) : std::u16string();
    }
    if (vr == kUnknownRawVR) return u"[CTN file: no VR, unknown type of data]";
    if (vr == kUnknownImplicitVR) return ImplicitValue(value);
    if (ShownAsText(vr)) return TextValue(value);
    if (vr == VR::SQ) return u"[sequence]";
    if (vr == VR::OB) return IsBinaryGroup(group) ? u"[binary 8-bit data]" : BinaryList(dicom, value, 1);
    if (vr == VR::OW) return IsBinaryGroup(group) ? u"[binary 16-bit data]" : BinaryList(dicom, value, 2);
    if (vr == VR::OL) return IsBinaryGroup(group) ? u"[binary 32-bit data]" : BinaryList(dicom, value, 4);
    if (vr == VR::OV) return IsBinaryGroup(group) ? u"[binary 64-bit data]" : BinaryList(dicom, value, 8);
    if (vr == VR::OF)
        return group > 0x7EFF ? u"[binary 32-bit floating points]" : FloatList(dicom, value, false);
    if (vr == VR::OD)
        return group > 0x7EFF ? u"[binary 64-bit floating points]" : FloatList(dicom, value, true);
    if (NumberKind(vr) == VRNumber::Real) return DecimalList(dicom, value);
    if (NumberKind(vr) != VRNumber::None) return IntegerList(dicom, value);
    if (vr == VR::AT) return TagList(value.held, value.limit);
    return {};
}

// An element's value shown by its own VR: the parser's copy, or what a list reads from the file.
std::u16string FormatOwn(DICOM& dicom, const DICOMTag& record, DICOMCharacterSet& characterSet,
                         std::size_t limit = HeaderValueLimit) {
    return FormatAs(dicom, {record, record.length, CopiedValue(dicom, record, &characterSet), limit});
}

// Bytes read of a value stored without its VR: more than the 1,024 characters of any text take, and than
// the values a list shows.
constexpr std::uint32_t kStoredValueBytes = 8192;

// The file's bytes around the values stored without a VR that a header shows: such elements lie one after
// the other (a file of them all has thousands), so one read serves many of them.
class StoredValueWindow {
  public:
    // A copy of the size bytes at offset, or nullptr when the file does not hold them.
    BlockPtr Read(DICOM& dicom, std::uint64_t offset, std::uint32_t size) {
        const std::uint64_t end = offset + size;
        if (offset < start_ || end > start_ + length_) {
            const std::uint64_t fileSize = dicom.GetFileSize();
            if (end > fileSize) return BlockPtr();
            length_ = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(std::max<std::uint32_t>(size, kWindowBytes), fileSize - offset));
            start_ = offset;
            window_.reset(dicom.LoadData(offset, length_));
            if (!window_) {
                length_ = 0;
                return BlockPtr();
            }
        }
        BlockPtr copy(AllocZeroBlock(static_cast<std::size_t>(size) + 8));
        if (copy) std::memcpy(copy.get(), window_.get() + (offset - start_), size);
        return copy;
    }

  private:
    static constexpr std::uint32_t kWindowBytes = 1 << 16;
    BlockPtr window_;
    std::uint64_t start_ = 0;
    std::uint32_t length_ = 0;
};

// The value of an element whose VR the file did not give (UN, or none), shown by vr: its first bytes, from
// the parser's copy or the file, read little endian (PS3.5 6.2.2).
std::u16string FormatStoredAs(DICOM& dicom, const DICOMTag& record, std::int32_t vr,
                              DICOMCharacterSet& characterSet, StoredValueWindow& window,
                              std::size_t limit = HeaderValueLimit) {
    const DICOMValueView none{nullptr, 0, vr, std::endian::little, &characterSet};
    if (record.length == 0 || record.length == kUndefinedLength)
        return FormatAs(dicom, {record, record.length, none, limit});
    const std::uint32_t length =
        limit > HeaderValueLimit ? record.length : std::min(record.length, kStoredValueBytes);
    BlockPtr bytes;
    if (CopiedBytes(record) >= length) {
        bytes.reset(AllocZeroBlock(static_cast<std::size_t>(length) + 8));
        if (bytes) std::memcpy(bytes.get(), record.data, length);
    } else {
        bytes = window.Read(dicom, record.valueOffset, length);
    }
    if (!bytes) return {};
    DICOMValueView held = none;
    held.bytes = bytes.get();
    held.size = KeptBytes(record.group, record.element, length);
    return FormatAs(dicom, {record, length, held, limit});
}

bool IsTextByte(std::uint8_t b) {
    return (b >= 0x20 && b <= 0x7E) || (b >= 0x80 && b <= 0xAF) || (b >= 0xE0 && b <= 0xFD) || b == 0x09 ||
           b == 0x0A || b == 0x0C || b == 0x0D || b == 0x1B;
}

// The name column of each tag met, padded or cut to its width, with the length of the name it shows: a header
// repeats few tags many times.
class NameColumns {
  public:
    struct Column {
        std::array<char16_t, HeaderNameColumn.width> text;
        std::uint8_t nameLength;
    };
    explicit NameColumns(const DICOMDataDictionary* dictionary) : dictionary_(dictionary) {}
    const Column& Of(std::uint32_t group, std::uint32_t element) {
        const std::uint32_t key = TagKey(group, element);
        auto found = columns_.find(key);
        if (found != columns_.end()) return found->second;
        return columns_
            .emplace(key, Make(ElementName(dictionary_, static_cast<std::uint16_t>(group),
                                           static_cast<std::uint16_t>(element))))
            .first->second;
    }
    // The column of a private element's name from the private dictionary.
    const Column& Of(const PrivateDictionaryEntry& entry) {
        auto found = privateColumns_.find(&entry);
        if (found != privateColumns_.end()) return found->second;
        return privateColumns_.emplace(&entry, Make(PrivateElementName(entry))).first->second;
    }

  private:
    static Column Make(const std::u16string& name) {
        Column column;
        column.text.fill(u' ');
        if (name.size() > column.text.size()) {
            std::copy_n(name.begin(), column.text.size() - 3, column.text.begin());
            std::copy_n(u"...", 3, column.text.end() - 3);
            column.nameLength = static_cast<std::uint8_t>(column.text.size());
        } else {
            std::copy(name.begin(), name.end(), column.text.begin());
            column.nameLength = static_cast<std::uint8_t>(name.size());
        }
        return column;
    }

    const DICOMDataDictionary* dictionary_;
    std::unordered_map<std::uint32_t, Column> columns_;
    std::unordered_map<const PrivateDictionaryEntry*, Column> privateColumns_;
};
static_assert(HeaderNameColumn.width <= 0xFF, "a name's length is kept in a byte");
static_assert(HeaderLineLimit <= 0xFFFF, "a column's start is kept in 16 bits");

// A byte of a VR as the system code page shows it (WidenText's table above 0x7F).
char16_t WidenByte(char byte) {
    if (static_cast<unsigned char>(byte) < 0x80) return static_cast<char16_t>(byte);
    return WidenText(std::string_view(&byte, 1))[0];
}

// One element's line without its level indentation, with its fields, made in line (whose text keeps its
// room from the line before, unless that was handed on). The columns before the value are put together in
// place and the line is made once, at its final length.
void ElementLine(DICOM& dicom, DICOMTag& record, DICOMCharacterSet& characterSet, NameColumns& names,
                 const PrivateDictionaryEntry* privateEntry, StoredValueWindow& storedValues,
                 HeaderLine& line) {
    std::u16string text = std::move(line.text);
    text.clear();
    line = HeaderLine();
    line.text = std::move(text);
    line.tag = TagKey(record);
    line.length = record.length;
    // The columns before the value, and one more character for a size of 11 ("-2147483648").
    char16_t head[HeaderValueColumn.start + 1];
    char16_t* at = head;
    const auto gap = [&at] { at = std::fill_n(at, HeaderColumnGap, u' '); };
    const auto column = [&at, &head] { return static_cast<std::uint16_t>(at - head); };

    at = std::copy_n(u"(GGGG,EEEE)", HeaderTagColumn.width, at);
    PutHex4(head + 1, record.group & 0xFFFF);
    PutHex4(head + 6, record.element & 0xFFFF);
    gap();

    const bool noVR = (dicom.IsImplicit() && record.group != 2) || dicom.GetFileKind() == 2 ||
                      record.vr == 0 || record.vr == kUnknownRawVR;
    char16_t vrField[HeaderVRColumn.width] = {u' ', u' '};
    if (!noVR) {
        line.vr = static_cast<std::uint16_t>(record.vr & 0xFFFF);
        vrField[0] = WidenByte(static_cast<char>(record.vr & 0xFF));
        vrField[1] = WidenByte(static_cast<char>((record.vr >> 8) & 0xFF));
    }
    // A VR holding a zero byte ends there, as the text it always was.
    const std::size_t vrLength = vrField[0] == 0 ? 0 : vrField[1] == 0 ? 1 : 2;
    at = std::copy_n(vrField, vrLength, at);
    gap();

    if (line.tag == kItemDelimiter || line.tag == kSequenceDelimiter) {
        at = std::copy_n(vrField, vrLength, at);
    } else {
        char size[16];
        const auto done = std::to_chars(size, size + sizeof size, static_cast<std::int32_t>(record.length));
        const std::ptrdiff_t digits = done.ptr - size;
        at = std::fill_n(at, std::max<std::ptrdiff_t>(0, std::ptrdiff_t{HeaderSizeColumn.width} - digits),
                         u' ');
        at = std::copy(size, done.ptr, at);
    }
    gap();

    const NameColumns::Column& name =
        privateEntry != nullptr ? names.Of(*privateEntry) : names.Of(record.group, record.element);
    line.nameStart = column();
    line.nameLength = name.nameLength;
    at = std::copy(name.text.begin(), name.text.end(), at);
    gap();
    const std::size_t headLength = column();

    const std::int32_t vr = ValueVR(dicom, record, privateEntry);
    const std::u16string value = vr == record.vr
                                     ? FormatOwn(dicom, record, characterSet)
                                     : FormatStoredAs(dicom, record, vr, characterSet, storedValues);
    if (headLength + value.size() < HeaderLineLimit) {
        line.text.reserve(headLength + value.size());
        line.text.append(head, headLength);
        line.text += value;
        line.valueStart = static_cast<std::uint16_t>(headLength);
    } else {
        // Too long: the first HeaderLineLimit - 3 characters and "...".
        constexpr std::size_t kept = HeaderLineLimit - 3;
        line.text.reserve(HeaderLineLimit);
        line.text.append(head, std::min(headLength, kept));
        line.text.append(value, 0, kept - std::min(headLength, kept));
        line.text += u"...";
        line.valueStart = static_cast<std::uint16_t>(std::min(headLength, kept));
    }
}

} // namespace

std::u16string HeaderCaption(std::u16string_view fileName) {
    return u"FILENAME  " + DisplayText(fileName);
}

namespace {

// The character set in force at each nesting level, followed from one record to the next before the
// record's value is read: a level entered (an item) starts in the set of the level around it, an item after
// another starts afresh (at its item record, whose level is its elements'), and a level left goes back to
// its own set.
template <std::size_t Levels>
void FollowLevelSet(std::array<int, Levels>& levelSets, int previousLevel, int level, bool newItem,
                    DICOMCharacterSet& characterSet) {
    for (int entered = previousLevel + 1; entered <= level; ++entered)
        levelSets[static_cast<std::size_t>(entered)] = levelSets[static_cast<std::size_t>(previousLevel)];
    if (newItem && level > 0)
        levelSets[static_cast<std::size_t>(level)] = levelSets[static_cast<std::size_t>(level - 1)];
    if (characterSet.GetCode() != levelSets[static_cast<std::size_t>(level)])
        characterSet.SetCode(levelSets[static_cast<std::size_t>(level)]);
}

} // namespace

bool BuildHeader(DICOM* dicom, std::u16string_view fileName, const DICOMDataDictionary* dictionary,
                 HeaderLines& lines, const HeaderProgress& progress, const HeaderOptions& options) {
    if (dicom == nullptr || dicom->GetHeader() == nullptr) return false;
    lines.clear();
    lines.reserve(static_cast<std::size_t>(dicom->GetTagCount()) + 4);
    return BuildHeader(
        dicom, fileName, dictionary, [&lines](HeaderLine&& line) { lines.push_back(std::move(line)); },
        progress, options);
}

bool BuildHeader(DICOM* dicom, std::u16string_view fileName, const DICOMDataDictionary* dictionary,
                 const HeaderLineSink& sink, const HeaderProgress& progress, const HeaderOptions& options) {
    if (dicom == nullptr) return false;
    DICOMTag* tags = dicom->GetHeader();
    const std::int32_t count = dicom->GetTagCount();
    if (tags == nullptr || count < 1) return false;

    // The character set in force, followed level by level; the object's own stays the one of the data set's
    // top level, as the parse set it.
    DICOMCharacterSet characterSet = dicom->characterSet;
    // The character set in force at each nesting level.
    std::array<int, HeaderMaxLevel + 2> levelSets{};
    characterSet.Clear();
    levelSets[0] = characterSet.GetCode();

    sink(HeaderLine(HeaderTitle, 0, 0, false));
    sink(HeaderLine(u"DICOM file: '" +
                        (fileName.empty() ? std::u16string(u"*filename unknown*") : DisplayText(fileName)) +
                        u"'",
                    0, 0, false));
    sink(HeaderLine(u"", 0, 0, false));
    sink(HeaderLine(std::u16string(HeaderHeading), 0, 0, true));

    NameColumns names(dictionary);
    StoredValueWindow storedValues;
    std::optional<PrivateCreatorTracker> privateCreators;
    if (options.privateNames) privateCreators.emplace(*dicom);
    HeaderLine line;
    using Clock = std::chrono::steady_clock;
    auto lastProgress = Clock::now();
    int previousLevel = ClampLevel(tags[0].level);
    for (std::int32_t i = 0; i < count; ++i) {
        if (progress && (i & 31) == 0 && Clock::now() - lastProgress > std::chrono::milliseconds(250)) {
            lastProgress = Clock::now();
            progress(i, count);
        }
        DICOMTag& record = tags[i];
        const int level = ClampLevel(record.level);
        const std::uint32_t key = TagKey(record);
        FollowLevelSet(levelSets, previousLevel, level, key == 0xFFFEE000, characterSet);
        if (key == 0x00080005) {
            std::string value;
            if (const std::uint32_t size = CopiedBytes(record); size > 0)
                value.assign(reinterpret_cast<const char*>(record.data), size);
            if (characterSet.SetCharacterSet(WidenText(value)) == 0) characterSet.Clear();
            levelSets[level] = characterSet.GetCode();
        }

        ElementLine(*dicom, record, characterSet, names,
                    privateCreators ? privateCreators->Next(record) : nullptr, storedValues, line);

        line.level = level;
        line.tagOffset = record.tagOffset;
        line.valueOffset = record.valueOffset;
        sink(std::move(line));
        previousLevel = level;
    }
    return true;
}

std::u16string ElementName(const DICOMDataDictionary* dictionary, std::uint16_t group,
                           std::uint16_t element) {
    if (element == 0) return u"Group size";
    if ((group & 1) != 0) return u"[private]";
    if (dictionary == nullptr || !dictionary->IsLoaded()) return u"[error]";
    const DictionaryEntry* entry = dictionary->FindEntry(group, element);
    if (entry == nullptr) return u"[unknown]";
    return WidenText(entry->Name);
}

std::u16string FormatValue(DICOM* dicom, DICOMTag* element, DICOMCharacterSet& characterSet) {
    if (dicom == nullptr || element == nullptr) return {};
    return FormatValueAs(dicom, element, ValueVR(*dicom, *element), characterSet);
}

std::int32_t ValueVR(const DICOM& dicom, const DICOMTag& element,
                     const PrivateDictionaryEntry* privateEntry) {
    const std::int32_t vr = element.vr;
    if (element.altVR != 0 || !(vr == VR::UN || IsUnknownVR(vr)) ||
        DICOM::GetDelimiterTag(element.group, element.element) != 0)
        return vr;
    std::int32_t known = 0;
    if (privateEntry != nullptr) {
        known = privateEntry->vr;
    } else if (vr == VR::UN && (element.group & 1) != 0 && element.element >= 0x10 &&
               element.element <= 0xFF) {
        known = VR::LO; // a private creator, whoever made it
    } else if (vr == VR::UN && dicom.GetDictionary() != nullptr) {
        known = dicom.GetDictionary()->GetVR(static_cast<std::uint16_t>(element.group),
                                             static_cast<std::uint16_t>(element.element));
    }
    return known == 0 || IsUnknownVR(known) || known == VR::UN || known == VR::SQ ? vr : known;
}

std::u16string FormatValueAs(DICOM* dicom, DICOMTag* element, std::int32_t vr,
                             DICOMCharacterSet& characterSet, std::size_t limit) {
    if (dicom == nullptr || element == nullptr) return {};
    if (vr == element->vr) return FormatOwn(*dicom, *element, characterSet, limit);
    StoredValueWindow window;
    return FormatStoredAs(*dicom, *element, vr, characterSet, window, limit);
}

std::u16string PrivateElementName(const PrivateDictionaryEntry& entry) {
    return WidenText(entry.name);
}

void AddHeaderLine(HeaderLines& lines, std::u16string text, int level, std::uint64_t tagOffset, bool isNode) {
    HeaderLine line;
    line.text = std::move(text);
    line.level = level;
    line.tagOffset = tagOffset;
    line.isNode = isNode;
    lines.push_back(std::move(line));
}

std::int32_t GuessVR(const std::uint8_t* bytes, std::uint32_t length) {
    if (bytes == nullptr || length < 2) return 0;
    const bool textLike = std::all_of(bytes, bytes + length, IsTextByte);
    const bool aligned = length == 2 || length == 4 || length % 4 == 0;
    if (!aligned) return textLike ? VR::LT : 0;
    if (!textLike) {
        if (length == 2) return VR::SS;
        if (length == 4) return VR::SL;
        return length <= 256 ? VR::SL : VR::OB;
    }
    if (length != 2 && length != 4) return VR::LT;
    if (IsNumericText(bytes, length)) return VR::DS;
    if (std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }))
        return VR::LT;
    return length == 2 ? VR::SS : VR::SL;
}

bool IsNumericText(const std::uint8_t* bytes, std::uint32_t length) {
    if (bytes == nullptr || length < 2) return false;
    return std::all_of(bytes, bytes + length, [](std::uint8_t b) {
        return (b >= '0' && b <= '9') || b == ' ' || b == '+' || b == '-' || b == '.' || b == 'E' ||
               b == 'e' || b == '\\';
    });
}

std::u16string HeaderTextOf(const HeaderLines& lines, std::u16string_view lineEnd) {
    std::size_t size = 0;
    for (const HeaderLine& line : lines)
        size += static_cast<std::size_t>(std::max(line.level, 0)) * 2 + line.text.size() + lineEnd.size();
    std::u16string text;
    text.reserve(size);
    for (const HeaderLine& line : lines) {
        text.append(static_cast<std::size_t>(std::max(line.level, 0)) * 2, u' ');
        text += line.text;
        text += lineEnd;
    }
    return text;
}

struct HeaderTextWriter::State {
    SafeFileWriter file;
    TextFileEncoding encoding = TextFileEncoding::Utf16CrLf;
    std::vector<char16_t> buffer; // UTF-16
    std::string utf8;             // UTF-8
    std::u16string error;
};

HeaderTextWriter::HeaderTextWriter(TextFileEncoding encoding) : state_(std::make_unique<State>()) {
    state_->encoding = encoding;
}

HeaderTextWriter::~HeaderTextWriter() = default;

bool HeaderTextWriter::Open(std::u16string_view path) {
    return Opened(state_->file.Open(LongPathIfNeeded(path), 0666));
}

bool HeaderTextWriter::OpenUserOutput(const OutputTarget& target) {
    return Opened(state_->file.OpenTarget(target, 0666));
}

// An ordinary file, as any text file the user saves (the umask applies); UTF-16 begins with its byte-order
// mark.
bool HeaderTextWriter::Opened(int opened) {
    state_->error.clear();
    state_->buffer.clear();
    state_->utf8.clear();
    if (opened == 0) {
        state_->error = state_->file.ErrorMessage();
        return false;
    }
    if (state_->encoding == TextFileEncoding::Utf8Lf) {
        state_->utf8.reserve(kWritePiece + 4096);
    } else {
        state_->buffer.reserve(kWritePiece / 2 + 1024);
        state_->buffer.push_back(0xFEFF);
    }
    return true;
}

void HeaderTextWriter::Add(const HeaderLine& line) {
    const std::size_t indent = static_cast<std::size_t>(std::max(line.level, 0)) * 2;
    if (state_->encoding == TextFileEncoding::Utf8Lf) {
        // As the console prints it: control characters as escapes, one line per element.
        std::string& utf8 = state_->utf8;
        utf8.append(indent, ' ');
        AppendConsoleText(utf8, line.text);
        utf8 += '\n';
        if (utf8.size() >= kWritePiece) Flush();
        return;
    }
    std::vector<char16_t>& buffer = state_->buffer;
    buffer.insert(buffer.end(), indent, u' ');
    buffer.insert(buffer.end(), line.text.begin(), line.text.end());
    buffer.push_back(u'\r');
    buffer.push_back(u'\n');
    if (buffer.size() * 2 >= kWritePiece) Flush();
}

void HeaderTextWriter::Flush() {
    // A failed write makes every later one and the commit fail: nothing more to do here.
    if (state_->encoding == TextFileEncoding::Utf8Lf) {
        if (state_->file.IsOpen())
            state_->file.Write(state_->utf8.data(), static_cast<std::int64_t>(state_->utf8.size()));
        state_->utf8.clear();
        return;
    }
    std::vector<char16_t>& buffer = state_->buffer;
    if constexpr (std::endian::native == std::endian::big)
        for (char16_t& c : buffer) c = static_cast<char16_t>(c << 8 | c >> 8);
    if (state_->file.IsOpen())
        state_->file.Write(buffer.data(), static_cast<std::int64_t>(buffer.size() * 2));
    buffer.clear();
}

bool HeaderTextWriter::Commit(CommitSync sync) {
    if (!state_->file.IsOpen()) {
        if (state_->error.empty()) state_->error = u"not open";
        return false;
    }
    Flush();
    if (state_->file.Commit(sync) != 0) return true;
    state_->error = state_->file.ErrorMessage();
    return false;
}

const std::u16string& HeaderTextWriter::Error() const {
    return state_->error;
}

int HeaderTextWriter::ErrorCode() const {
    return state_->file.ErrorCode();
}

bool SaveHeaderText(const HeaderLines& lines, std::u16string_view path, std::u16string* error,
                    const std::vector<FileIdentity>& inputs) {
    HeaderTextWriter writer;
    bool saved = writer.OpenUserOutput(ResolveOutputTarget(path, inputs));
    if (saved) {
        for (const HeaderLine& line : lines) writer.Add(line);
        saved = writer.Commit();
    }
    if (!saved && error != nullptr) *error = writer.Error();
    return saved;
}
