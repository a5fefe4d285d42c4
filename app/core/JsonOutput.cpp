#include "JsonOutput.h"

#include "ConsoleText.h"
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DICOMValueView.h"
#include "HeaderText.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::uint32_t kItem = 0xFFFEE000;
constexpr std::uint32_t kItemDelimiter = 0xFFFEE00D;
constexpr std::uint32_t kSequenceDelimiter = 0xFFFEE0DD;
// Long values are read from the file in pieces of this many bytes (a multiple of 3 and of 8, so that base64
// and numbers never straddle two pieces).
constexpr std::uint32_t kReadPiece = 3 << 16;
// Texts up to this size are decoded whole; longer ones (no real header has them) in pieces of kReadPiece.
// (A text value's bytes are read whole first, so that ISO 2022 escapes keep their meaning to its end.)
constexpr std::uint32_t kWholeText = 16u << 20;

// ---- reading a value ----

// Where a value's bytes are read from, the byte order the file holds them in and the character set of its
// texts.
struct ValueSource {
    DICOM& dicom;
    const DICOMTag& record;
    std::endian order;
    DICOMCharacterSet& characterSet;
};

// The length of an undefined-length value that is not a sequence (encapsulated pixel data): its items up to
// the sequence delimitation item, or up to the end of the file when that is missing.
std::uint64_t EncapsulatedLength(DICOM& dicom, std::uint64_t start) {
    const std::uint64_t fileSize = dicom.GetFileSize();
    std::uint64_t at = start;
    while (at + 8 <= fileSize) {
        BlockPtr header(dicom.LoadData(at, 8));
        if (!header) break;
        const std::uint8_t* b = header.get();
        const std::uint32_t tag = static_cast<std::uint32_t>(b[0] | b[1] << 8) << 16 | (b[2] | b[3] << 8);
        const std::uint32_t length = b[4] | b[5] << 8 | b[6] << 16 | static_cast<std::uint32_t>(b[7]) << 24;
        if (tag == kSequenceDelimiter || tag != kItem || length == kUndefinedLength) break;
        at += 8 + std::uint64_t{length};
    }
    return std::min(at, fileSize) - start;
}

// The bytes of a value, piece by piece: the parser's copy when it holds the whole value (FL and FD in the
// machine's byte order), else read from the file. Stops when a read fails (a damaged file) or visit returns
// false; the bytes given so far stand.
template <typename Visit> void ForEachPiece(const ValueSource& source, Visit visit) {
    const DICOMTag& record = source.record;
    // Encapsulated pixel data may run past 4 GiB: its length is the file's, 64 bits wide.
    std::uint64_t length = record.length == kUndefinedLength
                               ? EncapsulatedLength(source.dicom, record.valueOffset)
                               : std::uint64_t{record.length};
    // A value the file ends inside: the bytes there are.
    const std::uint64_t fileSize = source.dicom.GetFileSize();
    length =
        std::min<std::uint64_t>(length, fileSize > record.valueOffset ? fileSize - record.valueOffset : 0);
    if (length == 0) return;
    DICOMValueView view{nullptr, 0, record.vr, source.order, &source.characterSet};
    if (record.length != kUndefinedLength && CopiedBytes(record) >= length) {
        view.bytes = record.data;
        view.size = static_cast<std::uint32_t>(length);
        if (HostOrderCopy(record.vr)) view.order = std::endian::native;
        visit(view);
        return;
    }
    for (std::uint64_t at = 0; at < length;) {
        const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(kReadPiece, length - at));
        BlockPtr piece(source.dicom.LoadData(record.valueOffset + at, take));
        if (!piece) return;
        view.bytes = piece.get();
        view.size = take;
        if (!visit(view)) return;
        at += take;
    }
}

// Each value's width in bytes for the VRs whose bytes are numbers.
std::uint32_t NumberWidth(std::int32_t vr) {
    if (vr == VR::AT) return 2; // by its halves
    return std::max<std::uint32_t>(ValueWidth(vr), 1);
}

// Puts the bytes of a view in bytes, its numbers of width bytes in little-endian order.
void AssignLittleEndian(std::vector<std::uint8_t>& bytes, const DICOMValueView& view, std::uint32_t width) {
    bytes.assign(view.bytes, view.bytes + view.size);
    if (view.order == std::endian::little || width < 2) return;
    for (std::size_t i = 0; i + width <= bytes.size(); i += width)
        std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                     bytes.begin() + static_cast<std::ptrdiff_t>(i + width));
}

// ---- JSON text ----

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendHexDigits(std::string& out, std::uint32_t value, int digits) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) out += hex[(value >> (4 * i)) & 0xF];
}

void AppendBase64(std::string& out, const std::uint8_t* bytes, std::size_t count) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        const char quad[4] = {table[n >> 18], table[(n >> 12) & 63], table[(n >> 6) & 63], table[n & 63]};
        out.append(quad, 4);
    }
    if (i + 1 == count) {
        const std::uint32_t n = bytes[i] << 16;
        out += table[n >> 18];
        out += table[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == count) {
        const std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8;
        out += table[n >> 18];
        out += table[(n >> 12) & 63];
        out += table[(n >> 6) & 63];
        out += '=';
    }
}

// Appends a floating-point value as its shortest exact JSON number; NaN and the infinities, which JSON
// lacks, as strings.
template <typename Real> void AppendReal(std::string& out, Real value) {
    if (std::isnan(value)) {
        out += "\"NaN\"";
    } else if (std::isinf(value)) {
        out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else if (value == 0 && std::signbit(value)) {
        // "-0" reads as the integer 0 in most JSON readers, which have no negative integer zero.
        out += "-0.0";
    } else {
        char buffer[64];
        const auto done = std::to_chars(buffer, buffer + sizeof buffer, value);
        out.append(buffer, done.ptr);
    }
}

// ---- texts ----

// A text value's bytes decoded as the header text decodes them. Zero bytes are kept as U+0000 (the
// decoder stops at one).
std::u16string DecodeText(DICOMCharacterSet& set, const std::uint8_t* bytes, std::size_t size,
                          std::int32_t vr) {
    std::u16string text;
    for (std::size_t at = 0; at <= size;) {
        const auto* end = std::find(bytes + at, bytes + size, std::uint8_t{0});
        const std::size_t count = static_cast<std::size_t>(end - (bytes + at));
        text += set.DecodeValue(bytes + at, count, static_cast<std::uint16_t>(vr));
        if (end == bytes + size) break;
        text += u'\0';
        at += count + 1;
    }
    return text;
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\0';
}

// A value without its trailing blanks (and zero bytes, the padding of UIs), and for the VRs whose leading
// blanks mean nothing, without those.
std::u16string_view Trimmed(std::u16string_view value, std::int32_t vr) {
    while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
    if (const VRFacts* facts = FindVR(vr); facts != nullptr && facts->leadingBlanks)
        while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    return value;
}

// The VRs that hold one value, backslashes and all.
bool IsSingleTextVR(std::int32_t vr) {
    const VRFacts* facts = FindVR(vr);
    return facts != nullptr && facts->oneValue;
}

// Calls visit with each value of a text (the whole text for the VRs of one value), trimmed, without
// keeping them: a value of millions of backslashes costs its text, not a list of its values.
template <typename Visit> void ForEachValue(std::u16string_view text, std::int32_t vr, Visit visit) {
    if (IsSingleTextVR(vr)) {
        visit(Trimmed(text, vr));
        return;
    }
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(u'\\', at);
        visit(Trimmed(text.substr(at, end == std::u16string_view::npos ? end : end - at), vr));
        if (end == std::u16string_view::npos) break;
        at = end + 1;
    }
}

std::vector<std::u16string_view> SplitValues(std::u16string_view text, char16_t separator) {
    std::vector<std::u16string_view> values;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(separator, at);
        values.push_back(text.substr(at, end == std::u16string_view::npos ? end : end - at));
        if (end == std::u16string_view::npos) break;
        at = end + 1;
    }
    return values;
}

// Where bytes may be cut without splitting a UTF-8 character: before a last character whose bytes are not
// all there yet. (Cutting there costs a text of a single-byte set nothing: the rest waits for the next
// piece.)
std::size_t CharacterEnd(const std::vector<std::uint8_t>& bytes) {
    std::size_t start = bytes.size();
    while (start > 0 && bytes.size() - start < 3 && (bytes[start - 1] & 0xC0) == 0x80) --start;
    if (start == 0) return bytes.size();
    const std::uint8_t lead = bytes[start - 1];
    const std::size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return bytes.size() - (start - 1) < needed ? start - 1 : bytes.size();
}

// ---- the writer ----

class JsonWriter {
  public:
    JsonWriter(DICOM& dicom, const JsonOptions& options, OutputPieces& out)
        : dicom_(dicom), options_(options), out_(out), characterSet_(dicom.characterSet) {}
    void DataSet();
    JsonLosses TakeLosses() { return std::move(losses_); }

  private:
    // An open sequence: its level, the character set around it, whether an item is open and whether one
    // was written, and whether its items are implicit little endian (a UN read as items).
    struct Open {
        int level;
        int parentSet;
        bool itemOpen = false;
        bool anyItem = false;
        bool implicitInside = false;
    };
    void CloseTo(int level);
    void CloseItem(Open& open);
    void OpenItem(Open& open);
    void Element(DICOMTag& record, int level);
    void Value(DICOMTag& record, std::int32_t vr);
    void TextValue(const ValueSource& source, std::int32_t vr);
    void LongTextValue(const ValueSource& source, std::int32_t vr);
    void NumberValue(const ValueSource& source, std::int32_t vr);
    void TagValue(const ValueSource& source);
    void BinaryValue(const ValueSource& source, std::int32_t vr);
    bool BigEndian(const DICOMTag& record) const;
    void Loss(const DICOMTag& record, const std::string& what);
    void PartialValueLoss(const DICOMTag& record, std::uint32_t width);
    bool SecondOfItsTag(const DICOMTag& record);

    DICOM& dicom_;
    const JsonOptions& options_;
    OutputPieces& out_;
    // The character set in force, followed level by level; the object's own stays the one of the data
    // set's top level, as the parse set it.
    DICOMCharacterSet characterSet_;
    std::vector<Open> open_;
    std::size_t implicitOpen_ = 0; // open sequences whose items are implicit little endian
    bool firstInObject_ = true;
    // The tags written in each open object, the data set's first: JSON keys are unique.
    std::vector<std::unordered_set<std::uint32_t>> keys_;
    int skipDeeperThan_ = -1; // the level of a sequence left out, whose items are left out with it
    JsonLosses losses_;
};

// A value the JSON cannot hold whole: one damage line, the first kMaxLosses of them kept.
constexpr std::size_t kMaxLosses = 100;

void JsonWriter::Loss(const DICOMTag& record, const std::string& what) {
    if (losses_.size() > kMaxLosses) return;
    std::string line = "element (";
    AppendHexDigits(line, static_cast<std::uint32_t>(record.group), 4);
    line += ',';
    AppendHexDigits(line, static_cast<std::uint32_t>(record.element), 4);
    line += ") at offset " + std::to_string(record.tagOffset) + ": " + what;
    losses_.push_back(losses_.size() == kMaxLosses ? "more values could not be written whole" : line);
}

// Numbers of width bytes: bytes after the last whole number cannot be written.
void JsonWriter::PartialValueLoss(const DICOMTag& record, std::uint32_t width) {
    if (record.length % width == 0) return;
    Loss(record, "its value of " + std::to_string(record.length) + " bytes is not a whole number of " +
                     std::to_string(width) + "-byte values: the last " +
                     std::to_string(record.length % width) + " bytes are left out");
}

// An element whose tag its object already has (a damaged file): left out, with its items, and said.
bool JsonWriter::SecondOfItsTag(const DICOMTag& record) {
    if (keys_.empty() || keys_.back().insert(TagKey(record)).second) return false;
    Loss(record, "a second element of its tag in the same data set is left out");
    return true;
}

void JsonWriter::DataSet() {
    DICOMTag* tags = dicom_.GetHeader();
    const std::int32_t count = dicom_.GetTagCount();
    characterSet_.Clear();
    out_.Text() += '{';
    firstInObject_ = true;
    keys_.assign(1, {});
    for (std::int32_t i = 0; tags != nullptr && i < count; ++i) {
        DICOMTag& record = tags[i];
        // A damaged file may leave levels that no sequence opened: they count as the next level down.
        int level = std::max(record.level, 0);
        if (skipDeeperThan_ >= 0) {
            if (level > skipDeeperThan_) continue;
            skipDeeperThan_ = -1;
        }
        CloseTo(level);
        const int deepest = open_.empty() ? 0 : open_.back().level + 1;
        level = std::min(level, deepest);
        const std::uint32_t tag = TagKey(record);
        if (tag == kItem) {
            if (!open_.empty()) {
                CloseItem(open_.back());
                OpenItem(open_.back());
            }
            continue;
        }
        if (tag == kItemDelimiter || tag == kSequenceDelimiter) {
            if (!open_.empty()) CloseItem(open_.back());
            continue;
        }
        if (record.group == 2 && !options_.meta) continue;
        if (!open_.empty() && !open_.back().itemOpen) OpenItem(open_.back());
        if (SecondOfItsTag(record)) {
            skipDeeperThan_ = std::max(record.level, 0);
            continue;
        }
        Element(record, level);
        out_.Written();
    }
    CloseTo(0);
    out_.Text() += '}';
}

// Closes the sequences at level or deeper.
void JsonWriter::CloseTo(int level) {
    while (!open_.empty() && open_.back().level >= level) {
        CloseItem(open_.back());
        characterSet_.SetCode(open_.back().parentSet);
        out_.Text() += "]}";
        if (open_.back().implicitInside) --implicitOpen_;
        open_.pop_back();
        firstInObject_ = false;
    }
}

void JsonWriter::CloseItem(Open& open) {
    if (!open.itemOpen) return;
    out_.Text() += '}';
    open.itemOpen = false;
    if (keys_.size() > 1) keys_.pop_back();
}

// An item starts in the character set of the data set around its sequence.
void JsonWriter::OpenItem(Open& open) {
    if (open.anyItem) out_.Text() += ',';
    out_.Text() += '{';
    open.itemOpen = true;
    open.anyItem = true;
    firstInObject_ = true;
    keys_.emplace_back();
    characterSet_.SetCode(open.parentSet);
}

bool JsonWriter::BigEndian(const DICOMTag& record) const {
    // A value stored as UN is little endian in every transfer syntax (PS3.5 6.2.2).
    if (dicom_.GetSyntax() != ExplicitBigEndian || record.group == 2 || record.vr == VR::UN) return false;
    return implicitOpen_ == 0;
}

void JsonWriter::Element(DICOMTag& record, int level) {
    std::string& text = out_.Text();
    if (!firstInObject_) text += ',';
    firstInObject_ = false;
    text += '"';
    AppendHexDigits(text, TagKey(record), 8);
    text += "\":{\"vr\":\"";
    const std::int32_t vr = OutputVR(dicom_, record);
    text += static_cast<char>(vr & 0xFF);
    text += static_cast<char>((vr >> 8) & 0xFF);
    text += '"';
    if (TagKey(record) == 0x00080005) {
        std::string value;
        if (const std::uint32_t size = CopiedBytes(record); size > 0)
            value.assign(reinterpret_cast<const char*>(record.data), size);
        if (characterSet_.SetCharacterSet(WidenText(value)) == 0) characterSet_.Clear();
    }
    if (vr == VR::SQ) {
        text += ",\"Value\":[";
        open_.push_back({level, characterSet_.GetCode()});
        open_.back().implicitInside = record.vr == VR::UN || IsUnknownVR(record.vr) || dicom_.IsImplicit();
        if (open_.back().implicitInside) ++implicitOpen_;
        return;
    }
    Value(record, vr);
    out_.Text() += '}';
}

void JsonWriter::Value(DICOMTag& record, std::int32_t vr) {
    const ValueSource source{dicom_, record, BigEndian(record) ? std::endian::big : std::endian::little,
                             characterSet_};
    if (IsTextVR(vr))
        TextValue(source, vr);
    else if (vr == VR::AT)
        TagValue(source);
    else if (NumberKind(vr) != VRNumber::None)
        NumberValue(source, vr);
    else
        BinaryValue(source, vr);
}

// A text too long to hold (no real header has one): decoded and written a piece at a time, each piece cut
// after a blank, a backslash or a line end near its end where it has one; blanks are held back until a
// character follows them, so that the value's padding is dropped. Empty values among several are "" here.
void JsonWriter::LongTextValue(const ValueSource& source, std::int32_t vr) {
    std::string& out = out_.Text();
    out += ",\"Value\":[\"";
    std::vector<std::uint8_t> bytes;
    std::u16string blanks;
    const auto write = [&](std::size_t count) {
        const std::u16string text = DecodeText(source.characterSet, bytes.data(), count, vr);
        std::size_t run = 0;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            const bool end = i == text.size();
            const char16_t c = end ? u'\0' : text[i];
            const bool separator = !end && c == u'\\' && !IsSingleTextVR(vr);
            if (!end && !separator && !IsBlank(c)) continue;
            if (i > run) {
                AppendJsonText(out, blanks);
                blanks.clear();
                AppendJsonText(out, std::u16string_view(text).substr(run, i - run));
            }
            if (separator) {
                blanks.clear();
                out += "\",\"";
            } else if (!end) {
                blanks += c;
                // A long run of blanks or zero bytes is no padding: it is written rather than held.
                if (blanks.size() >= kReadPiece) {
                    AppendJsonText(out, blanks);
                    blanks.clear();
                }
            }
            run = i + 1;
        }
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
        out_.Written();
    };
    ForEachPiece(source, [&](const DICOMValueView& piece) {
        bytes.insert(bytes.end(), piece.bytes, piece.bytes + piece.size);
        std::size_t cut = CharacterEnd(bytes);
        for (std::size_t back = 0; back < 4096 && back < bytes.size(); ++back) {
            const std::uint8_t b = bytes[bytes.size() - 1 - back];
            if (b == ' ' || b == '\\' || b == '\n') {
                cut = bytes.size() - back;
                break;
            }
        }
        write(cut);
        return true;
    });
    write(bytes.size());
    out_.Text() += "\"]";
}

void JsonWriter::TextValue(const ValueSource& source, std::int32_t vr) {
    if (source.record.length != kUndefinedLength && source.record.length > kWholeText) {
        LongTextValue(source, vr);
        return;
    }
    std::vector<std::uint8_t> bytes;
    ForEachPiece(source, [&](const DICOMValueView& piece) {
        bytes.insert(bytes.end(), piece.bytes, piece.bytes + piece.size);
        return true;
    });
    const std::u16string text = DecodeText(source.characterSet, bytes.data(), bytes.size(), vr);
    bytes = {};

    bool anyValue = false;
    ForEachValue(text, vr, [&anyValue](std::u16string_view value) { anyValue = anyValue || !value.empty(); });
    if (!anyValue) return;

    std::string& out = out_.Text();
    out += ",\"Value\":[";
    bool first = true;
    ForEachValue(text, vr, [&](std::u16string_view value) {
        if (!first) out += ',';
        first = false;
        if (value.empty()) {
            out += "null";
        } else if (vr == VR::PN) {
            static constexpr const char* groups[] = {"Alphabetic", "Ideographic", "Phonetic"};
            std::vector<std::u16string_view> parts = SplitValues(value, u'=');
            // Empty groups at the end are padding.
            while (parts.size() > 1 && Trimmed(parts.back(), vr).empty()) parts.pop_back();
            if (parts.size() > 3)
                Loss(source.record, "a person name of " + std::to_string(parts.size()) +
                                        " component groups: those after the third are left out");
            out += '{';
            for (std::size_t g = 0; g < parts.size() && g < 3; ++g) {
                if (g > 0) out += ',';
                out += '"';
                out += groups[g];
                out += "\":";
                AppendJsonString(out, parts[g]);
            }
            out += '}';
        } else if (vr == VR::IS || vr == VR::DS) {
            const std::string number = JsonNumber(TextToUtf8(value), vr == VR::IS);
            if (number.empty())
                AppendJsonString(out, value);
            else
                out += number;
        } else {
            AppendJsonString(out, value);
        }
        out_.Written();
    });
    out += ']';
}

void JsonWriter::NumberValue(const ValueSource& source, std::int32_t vr) {
    const std::uint32_t width = NumberWidth(vr);
    if (source.record.length == kUndefinedLength) return;
    PartialValueLoss(source.record, width);
    if (source.record.length < width) return;
    std::string& out = out_.Text();
    out += ",\"Value\":[";
    bool first = true;
    ForEachPiece(source, [&](const DICOMValueView& piece) {
        for (std::uint32_t i = 0; i < piece.Count(width); ++i) {
            const std::uint64_t bits = piece.Bits(i, width);
            if (!first) out += ',';
            first = false;
            char buffer[32];
            char* end = buffer;
            if (vr == VR::FL) {
                AppendReal(out, std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
            } else if (vr == VR::FD) {
                AppendReal(out, std::bit_cast<double>(bits));
            } else if (NumberKind(vr) == VRNumber::Signed) {
                const int shift = 64 - 8 * static_cast<int>(width);
                const std::int64_t value = static_cast<std::int64_t>(bits << shift) >> shift;
                end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
            } else {
                end = std::to_chars(buffer, buffer + sizeof buffer, bits).ptr;
            }
            out.append(buffer, end);
            out_.Written();
        }
        return true;
    });
    out += ']';
}

// AT: each value a group and an element number, "GGGGEEEE".
void JsonWriter::TagValue(const ValueSource& source) {
    if (source.record.length == kUndefinedLength) return;
    PartialValueLoss(source.record, 4);
    if (source.record.length < 4) return;
    std::string& out = out_.Text();
    out += ",\"Value\":[";
    bool first = true;
    ForEachPiece(source, [&](const DICOMValueView& piece) {
        for (std::uint32_t half = 0; half + 2 <= piece.Count(2); half += 2) {
            if (!first) out += ',';
            first = false;
            out += '"';
            AppendHexDigits(
                out, static_cast<std::uint32_t>(piece.Bits(half, 2) << 16 | piece.Bits(half + 1, 2)), 8);
            out += '"';
        }
        out_.Written();
        return true;
    });
    out += ']';
}

// The bytes as they would be in explicit VR little endian, base64.
void JsonWriter::BinaryValue(const ValueSource& source, std::int32_t vr) {
    if (!options_.bulk || source.record.length == 0) return;
    const std::uint32_t width = NumberWidth(vr);
    std::vector<std::uint8_t> bytes;
    bool opened = false;
    ForEachPiece(source, [&](const DICOMValueView& piece) {
        if (!opened) out_.Text() += ",\"InlineBinary\":\"";
        opened = true;
        AssignLittleEndian(bytes, piece, width);
        AppendBase64(out_.Text(), bytes.data(), bytes.size());
        out_.Written();
        return true;
    });
    if (opened) out_.Text() += '"';
}

} // namespace

OutputPieces::OutputPieces(std::function<void(std::string_view)> flush) : flush_(std::move(flush)) {
    text_.reserve(kPiece + 4096);
}

OutputPieces::~OutputPieces() {
    Flush();
}

void OutputPieces::Flush() {
    if (!text_.empty() && flush_) flush_(text_);
    text_.clear();
}

namespace {

// The VR of an element read without one whose dictionary entry allows two: pixel data and the like are OW
// (OB needs an explicit VR), US or SS goes by the pixel representation (1: signed).
std::int32_t ResolveImplicitVR(const DICOM& dicom, const DICOMTag& record, std::int32_t vr) {
    const DICOMDataDictionary* dictionary = dicom.GetDictionary();
    const DictionaryEntry* entry = dictionary != nullptr
                                       ? dictionary->FindEntry(static_cast<std::uint16_t>(record.group),
                                                               static_cast<std::uint16_t>(record.element))
                                       : nullptr;
    if (entry == nullptr || entry->VRs.size() < 2) return vr;
    const auto allows = [entry](std::string_view letters) {
        return std::find(entry->VRs.begin(), entry->VRs.end(), letters) != entry->VRs.end();
    };
    if (allows("OW") && allows("OB")) return VR::OW;
    if (allows("US") && allows("SS")) {
        const std::int32_t index = dicom.GetHeaderNr(0x0028, 0x0103, 0);
        const DICOMTag* representation = index >= 0 ? dicom.GetHeader(index) : nullptr;
        const bool isSigned = representation != nullptr && CopiedBytes(*representation) >= 2 &&
                              (representation->data[0] | representation->data[1]) == 1;
        return isSigned ? VR::SS : VR::US;
    }
    return vr;
}

} // namespace

std::int32_t OutputVR(const DICOM& dicom, const DICOMTag& record) {
    if (record.vr == VR::SQ || record.altVR == VR::SQ) return VR::SQ;
    // A value stored as UN whose tag the dictionary knows goes by the dictionary's VR, as in the header text.
    if (record.vr == VR::UN) {
        const std::int32_t known = ValueVR(dicom, record);
        return known == VR::UN ? VR::UN : ResolveImplicitVR(dicom, record, known);
    }
    const bool implicit = (dicom.IsImplicit() || dicom.GetFileKind() == 2) && record.group != 2;
    if (DICOM::IsVRLetters(record.vr))
        return implicit ? ResolveImplicitVR(dicom, record, record.vr) : record.vr;
    // A private creator is a LO wherever it stands.
    if ((record.group & 1) != 0 && record.element >= 0x10 && record.element <= 0xFF) return VR::LO;
    if (const DICOMDataDictionary* dictionary = dicom.GetDictionary(); dictionary != nullptr) {
        const std::int32_t vr = dictionary->GetVR(static_cast<std::uint16_t>(record.group),
                                                  static_cast<std::uint16_t>(record.element));
        if (DICOM::IsVRLetters(vr)) return ResolveImplicitVR(dicom, record, vr);
    }
    return VR::UN;
}

JsonLosses WriteJsonDataSet(DICOM& dicom, const JsonOptions& options, OutputPieces& out) {
    JsonWriter writer(dicom, options, out);
    writer.DataSet();
    return writer.TakeLosses();
}

JsonLosses WriteJsonRecord(DICOM& dicom, std::u16string_view path, const JsonOptions& options,
                           OutputPieces& out) {
    out.Text() += "{\"path\":";
    AppendJsonString(out.Text(), path);
    // A name that is not UTF-8 shows U+FFFD in "path"; its bytes, which name the file, follow as well.
    if (const std::string bytes = TextToUtf8(path); bytes != TextToUtf8(DisplayText(path))) {
        out.Text() += ",\"path_bytes\":\"";
        AppendBase64(out.Text(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        out.Text() += '"';
    }
    out.Text() += ",\"dataset\":";
    JsonLosses losses = WriteJsonDataSet(dicom, options, out);
    out.Text() += '}';
    return losses;
}

void AppendJsonString(std::string& out, std::u16string_view text) {
    out += '"';
    AppendJsonText(out, text);
    out += '"';
}

void AppendJsonText(std::string& out, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                AppendHexDigits(out, c, 2);
            } else {
                AppendUtf8(out, c);
            }
        }
    }
}

std::string JsonNumber(std::string_view text, bool integer) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\0')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
    std::string number;
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        if (text[at] == '-') number += '-';
        ++at;
    }
    const auto digits = [&text](std::size_t from) {
        std::size_t end = from;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        return end;
    };
    const std::size_t wholeEnd = digits(at);
    std::string_view whole = text.substr(at, wholeEnd - at);
    at = wholeEnd;
    std::string_view fraction;
    bool point = false;
    if (!integer && at < text.size() && text[at] == '.') {
        point = true;
        const std::size_t fractionEnd = digits(at + 1);
        fraction = text.substr(at + 1, fractionEnd - at - 1);
        at = fractionEnd;
    }
    if (whole.empty() && fraction.empty()) return {};
    std::string exponent;
    if (!integer && at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        std::size_t from = at + 1;
        exponent = "e";
        if (from < text.size() && (text[from] == '+' || text[from] == '-')) exponent += text[from++];
        const std::size_t end = digits(from);
        if (end == from) return {};
        exponent += text.substr(from, end - from);
        at = end;
    }
    if (at != text.size()) return {};
    while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
    number += whole.empty() ? std::string_view("0") : whole;
    if (point && !fraction.empty()) {
        number += '.';
        number += fraction;
    }
    number += exponent;
    return number;
}
