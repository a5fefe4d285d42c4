#include "CsvOutput.h"

#include "ConsoleText.h"
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "Extraction.h"
#include "HeaderText.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr std::uint32_t kItem = 0xFFFEE000;

bool IsHex(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Splits text at separator where it is outside braces.
std::vector<std::string_view> SplitOutsideBraces(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}' && depth > 0) --depth;
        if (text[i] == separator && depth == 0) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The tag of a keyword; a keyword of a repeating group ("60xx") takes its first group.
bool KeywordTag(const DICOMDataDictionary* dictionary, std::string_view keyword, CsvStep& step) {
    if (dictionary == nullptr) return false;
    for (int i = 0; i < dictionary->GetEntryCount(); ++i) {
        const DictionaryEntry* entry = dictionary->GetEntry(i);
        if (entry == nullptr || entry->Keyword != keyword) continue;
        step.group = entry->Group;
        step.element = entry->Element;
        if (entry->Masked != 0) {
            const auto unmasked = [](std::string_view mask, std::uint16_t number) {
                if (mask.empty()) return number;
                std::string digits(mask);
                std::replace(digits.begin(), digits.end(), 'x', '0');
                return static_cast<std::uint16_t>(HexToInt(digits));
            };
            step.group = unmasked(entry->GroupMask, entry->Group);
            step.element = unmasked(entry->ElementMask, entry->Element);
        }
        return true;
    }
    return false;
}

// The edit distance of two texts (insertions, deletions and replacements of one character each), counted
// only up to limit: limit + 1 when it is more.
std::size_t EditDistance(std::string_view a, std::string_view b, std::size_t limit) {
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        std::size_t best = row[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
            best = std::min(best, row[j]);
        }
        if (best > limit) return limit + 1;
    }
    return std::min(row[b.size()], limit + 1);
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The dictionary's keyword nearest to word, for a hint: one that differs only in case, else the first of
// those at the smallest edit distance, at most 2 (1 for words of four letters or fewer); empty when none.
std::string NearestKeyword(const DICOMDataDictionary* dictionary, std::string_view word) {
    if (dictionary == nullptr || word.empty()) return {};
    std::string nearest;
    std::size_t best = word.size() <= 4 ? 1 : 2;
    for (int i = 0; i < dictionary->GetEntryCount(); ++i) {
        const DictionaryEntry* entry = dictionary->GetEntry(i);
        if (entry == nullptr || entry->Keyword.empty()) continue;
        if (EqualIgnoringCase(entry->Keyword, word)) return std::string(entry->Keyword);
        const std::size_t distance = EditDistance(word, entry->Keyword, best);
        if (distance < best || (distance == best && nearest.empty())) {
            best = distance;
            nearest = std::string(entry->Keyword);
        }
    }
    return nearest;
}

bool ParseStep(std::string_view text, const DICOMDataDictionary* dictionary, CsvStep& step) {
    if (text.empty()) return false;
    if (!text.empty() && text.back() == ']') {
        const std::size_t open = text.rfind('[');
        if (open == std::string_view::npos) return false;
        const std::string_view index = text.substr(open + 1, text.size() - open - 2);
        if (index.empty() || index.size() > 9 ||
            index.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        step.item = static_cast<std::uint32_t>(std::stoul(std::string(index)));
        text = text.substr(0, open);
    }
    if (const std::size_t brace = text.find('{'); brace != std::string_view::npos) {
        const std::size_t close = text.rfind('}');
        if (brace != 4 || close == std::string_view::npos || close + 3 != text.size()) return false;
        const std::string_view group = text.substr(0, 4), element = text.substr(close + 1);
        if (!IsHex(group) || !IsHex(element)) return false;
        step.group = static_cast<std::uint16_t>(HexToInt(group));
        step.element = static_cast<std::uint16_t>(HexToInt(element));
        step.creator = std::string(text.substr(brace + 1, close - brace - 1));
        return (step.group & 1) != 0 && !step.creator.empty();
    }
    if (text.size() == 8 && IsHex(text)) {
        step.group = static_cast<std::uint16_t>(HexToInt(text.substr(0, 4)));
        step.element = static_cast<std::uint16_t>(HexToInt(text.substr(4)));
        return true;
    }
    return KeywordTag(dictionary, text, step);
}

// The records of one data set: those at level from begin up to end, deeper ones belonging to sequences.
struct Range {
    std::int32_t begin;
    std::int32_t end;
    std::int32_t level;
};

std::u16string_view TrimBlanks(std::u16string_view text) {
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\0')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\0')) text.remove_prefix(1);
    return text;
}

std::int32_t FindTag(const DICOM& dicom, const Range& range, std::uint32_t key) {
    for (std::int32_t i = range.begin; i < range.end; ++i) {
        const DICOMTag& record = dicom.GetHeader()[i];
        if (record.level == range.level && TagKey(record) == key) return i;
    }
    return -1;
}

// The element a step names in the data set, or -1: a private one through its creator's block.
std::int32_t FindStep(DICOM& dicom, const Range& range, const CsvStep& step) {
    if (step.creator.empty()) return FindTag(dicom, range, TagKey(step.group, step.element));
    // The first creator of that name among (gggg,0010) to (gggg,00FF) reserves its block.
    const std::u16string wanted = WidenText(step.creator);
    for (std::int32_t i = range.begin; i < range.end; ++i) {
        const DICOMTag& record = dicom.GetHeader()[i];
        if (record.level != range.level || record.group != step.group || record.element < 0x10 ||
            record.element > 0xFF)
            continue;
        const std::uint32_t size = CopiedBytes(record);
        const std::u16string creator =
            size > 0 ? WidenText(std::string_view(reinterpret_cast<const char*>(record.data), size)) : u"";
        if (TrimBlanks(creator) == TrimBlanks(wanted))
            return FindTag(dicom, range, TagKey(step.group, record.element << 8 | (step.element & 0xFF)));
    }
    return -1;
}

// The item-th item of the sequence at index, as a range; false when it has none such.
bool FindItem(const DICOM& dicom, std::int32_t index, std::uint32_t item, Range& range) {
    const std::int32_t level = dicom.GetHeader()[index].level + 1;
    const std::int32_t count = dicom.GetTagCount();
    std::uint32_t seen = 0;
    for (std::int32_t i = index + 1; i < count && dicom.GetHeader()[i].level >= level; ++i) {
        if (dicom.GetHeader()[i].level != level || TagKey(dicom.GetHeader()[i]) != kItem) continue;
        if (seen++ != item) continue;
        std::int32_t end = i + 1;
        while (end < count && dicom.GetHeader()[end].level >= level &&
               !(dicom.GetHeader()[end].level == level && dicom.GetHeader()[end].group == 0xFFFE))
            ++end;
        range = {i + 1, end, level};
        return true;
    }
    return false;
}

// Sets characterSet from the data set's (0008,0005), when it has one.
void TakeCharacterSet(DICOM& dicom, const Range& range, DICOMCharacterSet& characterSet) {
    const std::int32_t index = FindTag(dicom, range, 0x00080005);
    if (index < 0) return;
    const DICOMTag& record = dicom.GetHeader()[index];
    std::string value;
    if (const std::uint32_t size = CopiedBytes(record); size > 0)
        value.assign(reinterpret_cast<const char*>(record.data), size);
    if (characterSet.SetCharacterSet(WidenText(value)) == 0) characterSet.Clear();
}

// A text value longer than the header text shows (its cut is for the screen), read whole from the file and
// decoded as the header text decodes it: through the character set for the VRs that have one, else as the
// system code page up to its first zero byte. Empty for every other value, and for a value the file cannot
// give (its damage is noted on the object).
std::u16string WholeText(DICOM& dicom, DICOMTag& record, DICOMCharacterSet& characterSet) {
    const std::int32_t vr = ValueVR(dicom, record);
    if (!IsTextVR(vr) || record.length == kUndefinedLength || record.length <= HeaderValueLimit) return {};
    BlockPtr bytes;
    const std::uint8_t* data = record.data;
    if (CopiedBytes(record) < record.length) {
        if (record.valueOffset + record.length > dicom.GetFileSize()) return {};
        bytes.reset(dicom.LoadData(record.valueOffset, record.length));
        if (!bytes) return {};
        data = bytes.get();
    }
    return characterSet.DecodeValue(data, record.length, static_cast<std::uint16_t>(vr));
}

std::u16string ColumnValue(DICOM& dicom, const CsvColumn& column) {
    Range range{0, dicom.GetTagCount(), 0};
    // The character set of the data set the step is in; the object's own is left as the parse set it.
    DICOMCharacterSet characterSet = dicom.characterSet;
    characterSet.Clear();
    TakeCharacterSet(dicom, range, characterSet);
    for (std::size_t s = 0; s < column.steps.size(); ++s) {
        const std::int32_t index = FindStep(dicom, range, column.steps[s]);
        if (index < 0) return {};
        if (s + 1 == column.steps.size()) return CsvValueText(dicom, dicom.GetHeader()[index], characterSet);
        if (!FindItem(dicom, index, column.steps[s].item, range)) return {};
        TakeCharacterSet(dicom, range, characterSet);
    }
    return {};
}

} // namespace

bool ParseCsvColumns(std::string_view text, const DICOMDataDictionary* dictionary,
                     std::vector<CsvColumn>& columns, std::string& error) {
    columns.clear();
    for (const std::string_view name : SplitOutsideBraces(text, ',')) {
        if (name.empty()) {
            error = "--csv: an empty column name (two commas, or a comma at the start or the end)";
            return false;
        }
        CsvColumn column;
        column.heading = std::string(name);
        for (const std::string_view part : SplitOutsideBraces(name, '.')) {
            CsvStep step;
            if (!ParseStep(part, dictionary, step)) {
                error =
                    "--csv: \"" + std::string(name) +
                    "\" is neither a keyword, 8 hexadecimal digits, a private element GGGG{CREATOR}EE nor "
                    "a path of those";
                const std::string_view word = part.substr(0, part.find('['));
                if (const std::string nearest = NearestKeyword(dictionary, word); !nearest.empty())
                    error += "; did you mean " + nearest + "?";
                return false;
            }
            column.steps.push_back(std::move(step));
        }
        columns.push_back(std::move(column));
    }
    return true;
}

void AppendCsvField(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (const char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::string CsvHeaderLine(const std::vector<CsvColumn>& columns) {
    std::string line = "path";
    for (const CsvColumn& column : columns) {
        line += ',';
        AppendCsvField(line, column.heading);
    }
    line += "\r\n";
    return line;
}

std::string CsvPathText(std::u16string_view path) {
    const std::string bytes = TextToUtf8(path);
    std::string text;
    for (std::size_t at = 0;;) {
        const std::size_t backslash = bytes.find('\\', at);
        AppendConsoleText(text, std::string_view(bytes).substr(at, backslash - at));
        if (backslash == std::string::npos) break;
        text += "\\\\";
        at = backslash + 1;
    }
    return text;
}

std::string CsvRow(DICOM& dicom, std::u16string_view path, const std::vector<CsvColumn>& columns,
                   const CsvOptions& options) {
    std::string row;
    std::string field = CsvPathText(path);
    const auto append = [&row, &field, &options] {
        if (options.safe && !field.empty() &&
            std::string_view("=+-@").find(field.front()) != std::string::npos)
            field.insert(0, 1, '\'');
        AppendCsvField(row, field);
    };
    append();
    for (const CsvColumn& column : columns) {
        row += ',';
        field = ConsoleText(DisplayText(ColumnValue(dicom, column)));
        append();
    }
    row += "\r\n";
    return row;
}

std::u16string CsvValueText(DICOM& dicom, DICOMTag& record, DICOMCharacterSet& characterSet) {
    std::u16string text = WholeText(dicom, record, characterSet);
    if (text.empty())
        text = FormatValueAs(&dicom, &record, ValueVR(dicom, record), characterSet, kWholeValue);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\0')) text.pop_back();
    return text;
}
