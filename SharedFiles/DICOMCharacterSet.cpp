#include "DICOMCharacterSet.h"
#include "DICOMVR.h"

#include "FileServices.h"
#include "LogFile.h"
#include "TextFunctions.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iconv.h>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// One defined term of Specific Character Set (0008,0005): its code in this library, the code page it converts
// through (Windows numbering; 0 is the default 8-bit code page) and that code page's iconv name.
struct CharacterSetRow {
    std::u16string_view term;
    int code;
    int codePage;
    const char* iconvName;
};

// Tested in this order; the first term found anywhere in the value wins. "ISO_IR 138" comes before
// "ISO_IR 13", and the single-byte terms before the ISO 2022 ones of a multi-valued value. The ISO 2022
// form of a single-byte term has its code plus 100. Code page 0 (no or an unknown term) reads as
// Windows-1252.
constexpr CharacterSetRow kCharacterSets[] = {
    {u"ISO_IR 6", 0, 0, "WINDOWS-1252"},
    {u"ISO_IR 100", 1, 28591, "ISO-8859-1"},
    {u"ISO_IR 101", 2, 28592, "ISO-8859-2"},
    {u"ISO_IR 109", 3, 28593, "ISO-8859-3"},
    {u"ISO_IR 110", 4, 28594, "ISO-8859-4"},
    {u"ISO_IR 144", 5, 28595, "ISO-8859-5"},
    {u"ISO_IR 127", 6, 28596, "ISO-8859-6"},
    {u"ISO_IR 126", 7, 28597, "ISO-8859-7"},
    {u"ISO_IR 138", 8, 28598, "ISO-8859-8"},
    {u"ISO_IR 148", 9, 28599, "ISO-8859-9"},
    {u"ISO_IR 13", 10, 50222, "ISO-2022-JP-3"},
    {u"ISO_IR 166", 11, 874, "CP874"},
    {u"ISO 2022 IR 6", 100, 0, "WINDOWS-1252"},
    {u"ISO 2022 IR 100", 101, 28591, "ISO-8859-1"},
    {u"ISO 2022 IR 101", 102, 28592, "ISO-8859-2"},
    {u"ISO 2022 IR 109", 103, 28593, "ISO-8859-3"},
    {u"ISO 2022 IR 110", 104, 28594, "ISO-8859-4"},
    {u"ISO 2022 IR 144", 105, 28595, "ISO-8859-5"},
    {u"ISO 2022 IR 127", 106, 28596, "ISO-8859-6"},
    {u"ISO 2022 IR 126", 107, 28597, "ISO-8859-7"},
    {u"ISO 2022 IR 138", 108, 28598, "ISO-8859-8"},
    {u"ISO 2022 IR 148", 109, 28599, "ISO-8859-9"},
    {u"ISO 2022 IR 13", 110, 50222, "ISO-2022-JP-3"},
    {u"ISO 2022 IR 166", 111, 874, "CP874"},
    {u"ISO 2022 IR 87", 201, 20932, "EUC-JP"},
    {u"ISO 2022 IR 159", 202, 20932, "EUC-JP"},
    {u"ISO 2022 IR 149", 203, 949, "CP949"},
    {u"ISO 2022 IR 58", 204, 936, "CP936"},
    {u"ISO_IR 192", 401, 65001, "UTF-8"},
    {u"GB18030", 402, 54936, "GB18030"},
    {u"GBK", 403, 54936, "GB18030"},
};

// Every row names its term and iconv name (an empty term would be found in every value), and rows of the
// same code page name the same iconv name.
constexpr bool RowsAreWhole() {
    for (const auto& row : kCharacterSets) {
        if (row.term.empty() || row.iconvName == nullptr) return false;
        for (const auto& other : kCharacterSets)
            if (other.codePage == row.codePage && std::string_view(other.iconvName) != row.iconvName)
                return false;
    }
    return true;
}
static_assert(RowsAreWhole());

// The iconv name of a code page; nullptr for a code page this library does not convert.
const char* EncodingName(int codePage) {
    for (const auto& row : kCharacterSets)
        if (row.codePage == codePage) return row.iconvName;
    return nullptr;
}

constexpr char16_t kReplacement = 0xFFFD;

iconv_t InvalidHandle() {
    return reinterpret_cast<iconv_t>(-1);
}

// Converters outlive the objects that opened them: glibc unloads a converter's module a few opens after
// its last descriptor is closed, and loading it again (tens of microseconds) costs more than converting
// the values of a whole header, so a batch over files of changing character sets would spend its time
// there. Idle descriptors wait here, a few in all, for the next object of any thread; an object holds
// each one it uses to itself.
class IdleConverters {
  public:
    // An idle converter of the code page, or InvalidHandle().
    iconv_t Take(int codePage) {
        const std::lock_guard<std::mutex> guard(lock_);
        for (auto at = idle_.begin(); at != idle_.end(); ++at) {
            if (at->first != codePage) continue;
            const iconv_t converter = at->second;
            idle_.erase(at);
            return converter;
        }
        return InvalidHandle();
    }
    // Keeps a converter no longer used, in its initial shift state, or closes it when enough wait.
    void Give(int codePage, iconv_t converter) {
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
        {
            const std::lock_guard<std::mutex> guard(lock_);
            if (idle_.size() < kMostIdle) {
                idle_.emplace_back(codePage, converter);
                return;
            }
        }
        iconv_close(converter);
    }

  private:
    static constexpr std::size_t kMostIdle = 32;
    std::mutex lock_;
    std::vector<std::pair<int, iconv_t>> idle_;
};

IdleConverters& Idle() {
    // Never destroyed: an object may end while static objects are being destroyed.
    static IdleConverters* const idle = new IdleConverters;
    return *idle;
}

// Plain 7-bit text without shift or escape bytes reads the same in every code page of the table.
bool IsPlainASCII(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte >= 0x80 || byte == 0x1B || byte == 0x0E || byte == 0x0F) return false;
    }
    return true;
}

// One conversion through an iconv handle into UTF-16. Invalid byte sequences become U+FFFD and the
// conversion goes on after the offending byte; a sequence cut off at the end becomes one U+FFFD.
class IconvRun {
  public:
    IconvRun(iconv_t cd, std::u16string& result) : cd_(cd), result_(result) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr); // back to the initial shift state
    }

    // Converts a piece; the shift state carries over to the next piece.
    void Feed(const char* data, std::size_t size) {
        char* in = const_cast<char*>(data);
        std::size_t inLeft = size;
        while (inLeft > 0) {
            char* out = reinterpret_cast<char*>(buffer_.data());
            std::size_t outLeft = sizeof(buffer_);
            const std::size_t status = iconv(cd_, &in, &inLeft, &out, &outLeft);
            const int error = status == static_cast<std::size_t>(-1) ? errno : 0;
            Take(outLeft);
            if (error == EILSEQ) {
                result_.push_back(kReplacement);
                ++in;
                --inLeft;
            } else if (error == EINVAL) {
                result_.push_back(kReplacement);
                inLeft = 0;
            } else if (error != 0 && error != E2BIG) {
                break;
            }
        }
    }

    // Writes what a pending shift state still holds.
    void Finish() {
        for (int round = 0; round < 4; ++round) {
            char* out = reinterpret_cast<char*>(buffer_.data());
            std::size_t outLeft = sizeof(buffer_);
            const std::size_t status = iconv(cd_, nullptr, nullptr, &out, &outLeft);
            Take(outLeft);
            if (status != static_cast<std::size_t>(-1) || errno != E2BIG) break;
        }
    }

  private:
    void Take(std::size_t outLeft) {
        result_.append(buffer_.data(), buffer_.size() - outLeft / sizeof(char16_t));
    }

    iconv_t cd_;
    std::u16string& result_;
    std::array<char16_t, 1024> buffer_;
};

// ISO 2022 Japanese as written in DICOM also carries JIS X 0201 katakana as single bytes A1 to DF
// (Specific Character Set "ISO_IR 13" and its ISO 2022 form); iconv's ISO-2022-JP-3 knows them only
// after an escape, so those bytes are mapped here and everything between them goes through iconv.
void FeedJapanese(IconvRun& run, std::u16string& result, const char* data, std::size_t size) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        const auto byte = i < size ? static_cast<unsigned char>(data[i]) : 0;
        if (i < size && (byte < 0xA1 || byte > 0xDF)) continue;
        if (i > start) run.Feed(data + start, i - start);
        if (i < size) result.push_back(static_cast<char16_t>(0xFF61 + (byte - 0xA1)));
        start = i + 1;
    }
}

// ---- ISO 2022 code extensions ----
// A value of an "ISO 2022" character set may switch the character set of its 7-bit bytes (G0) and of its
// 8-bit bytes (G1) with escape sequences. Each run of bytes is converted in the set in force, the escape
// sequences themselves are not text.

enum class Repertoire {
    ASCII,    // G0: bytes below 0x80 as they are
    JISX0208, // G0: two 7-bit bytes a character (Japanese kanji and kana)
    JISX0212, // G0: two 7-bit bytes a character (supplementary kanji)
    Katakana, // G1: JIS X 0201 half-width katakana, one byte each
    CodePage, // G1: bytes from 0x80 through a code page
};

struct CodeElement {
    Repertoire repertoire;
    int codePage; // for CodePage; for the JIS X sets the code page their EUC form converts through
};

struct EscapeSequence {
    std::string_view bytes;
    bool g1;
    CodeElement set;
};

// The escape sequences of the DICOM character sets. JIS X 0201 Romaji (ESC ( J) is read as ASCII: its only
// differences, the yen sign and the overline, sit on DICOM's value delimiter and on the tilde.
constexpr EscapeSequence kEscapes[] = {
    {"\x1B(B", false, {Repertoire::ASCII, 0}},         {"\x1B(J", false, {Repertoire::ASCII, 0}},
    {"\x1B$B", false, {Repertoire::JISX0208, 20932}},  {"\x1B$@", false, {Repertoire::JISX0208, 20932}},
    {"\x1B$(D", false, {Repertoire::JISX0212, 20932}}, {"\x1B)I", true, {Repertoire::Katakana, 0}},
    {"\x1B-A", true, {Repertoire::CodePage, 28591}},   {"\x1B-B", true, {Repertoire::CodePage, 28592}},
    {"\x1B-C", true, {Repertoire::CodePage, 28593}},   {"\x1B-D", true, {Repertoire::CodePage, 28594}},
    {"\x1B-L", true, {Repertoire::CodePage, 28595}},   {"\x1B-G", true, {Repertoire::CodePage, 28596}},
    {"\x1B-F", true, {Repertoire::CodePage, 28597}},   {"\x1B-H", true, {Repertoire::CodePage, 28598}},
    {"\x1B-M", true, {Repertoire::CodePage, 28599}},   {"\x1B-T", true, {Repertoire::CodePage, 874}},
    {"\x1B$)C", true, {Repertoire::CodePage, 949}},    {"\x1B$)A", true, {Repertoire::CodePage, 936}},
};

constexpr char kEscape = 0x1B;

bool IsISO2022Code(int code) {
    return (code >= 100 && code <= 111) || (code >= 201 && code <= 204);
}

const EscapeSequence* FindEscape(const char* data, std::size_t size) {
    for (const EscapeSequence& escape : kEscapes)
        if (size >= escape.bytes.size() && std::memcmp(data, escape.bytes.data(), escape.bytes.size()) == 0)
            return &escape;
    return nullptr;
}

// Bytes that end a text component: after them the character sets are those at the start of the value.
bool IsDelimiter(unsigned char byte, bool personName) {
    return byte == '\r' || byte == '\n' || byte == '\f' || byte == '\t' || byte == '\\' ||
           (personName && (byte == '^' || byte == '='));
}

bool IsDoubleByte(const CodeElement& set) {
    return set.repertoire == Repertoire::JISX0208 || set.repertoire == Repertoire::JISX0212;
}

} // namespace

DICOMCharacterSet& DICOMCharacterSet::operator=(const DICOMCharacterSet& other) {
    if (this != &other) {
        Code = other.Code;
        log_ = other.log_;
    }
    return *this;
}

DICOMCharacterSet::Converter::Converter(Converter&& other) noexcept
    : codePage_(other.codePage_), handle_(other.handle_), error_(other.error_) {
    other.handle_ = nullptr;
}

DICOMCharacterSet::Converter& DICOMCharacterSet::Converter::operator=(Converter&& other) noexcept {
    if (this != &other) {
        if (handle_ && handle_ != InvalidHandle()) Idle().Give(codePage_, static_cast<iconv_t>(handle_));
        codePage_ = other.codePage_;
        handle_ = other.handle_;
        error_ = other.error_;
        other.handle_ = nullptr;
    }
    return *this;
}

DICOMCharacterSet::Converter::~Converter() {
    if (handle_ && handle_ != InvalidHandle()) Idle().Give(codePage_, static_cast<iconv_t>(handle_));
}

int DICOMCharacterSet::SetCharacterSet(const std::u16string& value) {
    if (value.empty()) {
        Code = 0;
        if (log_ && log_->IsVerbose()) log_->Print("Default Character Set");
        return 1;
    }
    std::size_t first = 0;
    std::size_t last = value.size();
    while (first < last && value[first] <= u' ') ++first;
    while (last > first && value[last - 1] <= u' ') --last;
    const std::u16string trimmed = value.substr(first, last - first);
    if (log_ && log_->IsVerbose()) log_->Print("Character Set '%w'", trimmed.c_str());
    for (const auto& row : kCharacterSets) {
        if (trimmed.find(row.term) != std::u16string::npos) {
            Code = row.code;
            return 1;
        }
    }
    Report(log_, "  Character Set '%w' unknown", trimmed.c_str());
    return 0;
}

int DICOMCharacterSet::IsCharacterSetVR(std::uint16_t vr) {
    return IsCharacterSetTextVR(vr) ? 1 : 0;
}

int DICOMCharacterSet::CodePage(int code) {
    for (const auto& row : kCharacterSets)
        if (row.code == code) return row.codePage;
    return 0;
}

bool DICOMCharacterSet::UsesCodeExtensions(int code) {
    return IsISO2022Code(code);
}

void* DICOMCharacterSet::ConverterFor(int codePage) {
    auto available = [](const Converter& converter) -> void* {
        if (converter.handle() != InvalidHandle()) return converter.handle();
        errno = converter.error();
        return nullptr;
    };
    for (const auto& converter : converters_) {
        if (converter.codePage() == codePage) return available(converter);
    }
    const char* name = EncodingName(codePage);
    errno = EINVAL;
    iconv_t cd = Idle().Take(codePage);
    if (cd == InvalidHandle() && name != nullptr) cd = iconv_open("UTF-16LE", name);
    const int error = cd == InvalidHandle() ? errno : 0;
    converters_.push_back(Converter(codePage, cd, error));
    return available(converters_.back());
}

std::u16string DICOMCharacterSet::ConvertCodePage(int codePage, const char* data, std::size_t size) {
    if (!data || size == 0) return {};
    const void* zero = std::memchr(data, 0, size);
    if (zero) size = static_cast<std::size_t>(static_cast<const char*>(zero) - data);
    if (IsPlainASCII(data, size) && EncodingName(codePage)) {
        std::u16string result(size, u'\0');
        for (std::size_t i = 0; i < size; ++i) result[i] = static_cast<char16_t>(data[i]);
        return result;
    }
    void* cd = ConverterFor(codePage);
    if (!cd) {
        if (log_) {
            const int error = errno;
            std::u16string prefix = u"ApplyCharacterSet, '";
            for (std::size_t i = 0; i < size; ++i) prefix.push_back(static_cast<unsigned char>(data[i]));
            prefix += u"'";
            errno = error;
            LogLastError(prefix, log_);
        }
        return {};
    }
    std::u16string result;
    IconvRun run(static_cast<iconv_t>(cd), result);
    if (codePage == 50222)
        FeedJapanese(run, result, data, size);
    else
        run.Feed(data, size);
    run.Finish();
    return result;
}

void DICOMCharacterSet::ConvertRun(int codePage, const std::string& bytes, std::u16string& result) {
    if (bytes.empty()) return;
    void* cd = ConverterFor(codePage);
    if (!cd) {
        result.append(bytes.size(), kReplacement);
        return;
    }
    IconvRun run(static_cast<iconv_t>(cd), result);
    run.Feed(bytes.data(), bytes.size());
    run.Finish();
}

std::u16string DICOMCharacterSet::DecodeISO2022(int code, const char* data, std::size_t size,
                                                bool personName) {
    const CodeElement initialG0{Repertoire::ASCII, 0};
    const CodeElement initialG1 = code == 110 ? CodeElement{Repertoire::Katakana, 0}
                                              : CodeElement{Repertoire::CodePage, CodePage(code)};
    CodeElement g0 = initialG0, g1 = initialG1;
    std::u16string result;
    std::string pending; // bytes of one code page, converted together
    int pendingCodePage = 0;
    const auto flush = [&] {
        ConvertRun(pendingCodePage, pending, result);
        pending.clear();
    };
    const auto add = [&](int codePage, std::initializer_list<unsigned char> bytes) {
        if (!pending.empty() && pendingCodePage != codePage) flush();
        pendingCodePage = codePage;
        for (const unsigned char byte : bytes) pending.push_back(static_cast<char>(byte));
    };
    for (std::size_t i = 0; i < size;) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (data[i] == kEscape) {
            flush();
            if (const EscapeSequence* escape = FindEscape(data + i, size - i); escape != nullptr) {
                (escape->g1 ? g1 : g0) = escape->set;
                i += escape->bytes.size();
            } else {
                result.push_back(u'\x1B'); // not a designation of a DICOM character set: kept as it is
                ++i;
            }
        } else if (byte < 0x80 && IsDoubleByte(g0) && byte >= 0x21 && byte <= 0x7E) {
            const auto second = i + 1 < size ? static_cast<unsigned char>(data[i + 1]) : 0;
            if (second >= 0x21 && second <= 0x7E) {
                // The EUC form of the character: both bytes with their high bit set, JIS X 0212 after SS3.
                if (g0.repertoire == Repertoire::JISX0212)
                    add(g0.codePage, {0x8F, static_cast<unsigned char>(byte | 0x80),
                                      static_cast<unsigned char>(second | 0x80)});
                else
                    add(g0.codePage,
                        {static_cast<unsigned char>(byte | 0x80), static_cast<unsigned char>(second | 0x80)});
                i += 2;
            } else {
                flush();
                result.push_back(kReplacement);
                ++i;
            }
        } else if (byte < 0x80) {
            flush();
            if (IsDelimiter(byte, personName) || (IsDoubleByte(g0) && byte < 0x21)) {
                g0 = initialG0;
                g1 = initialG1;
            }
            result.push_back(static_cast<char16_t>(byte));
            ++i;
        } else if (g1.repertoire == Repertoire::Katakana) {
            flush();
            result.push_back(byte >= 0xA1 && byte <= 0xDF ? static_cast<char16_t>(0xFF61 + (byte - 0xA1))
                                                          : kReplacement);
            ++i;
        } else {
            add(g1.codePage, {byte});
            ++i;
        }
    }
    flush();
    return result;
}

std::u16string DICOMCharacterSet::ApplyCharacterSet(const void* data, int size, std::uint16_t vr) {
    if (!data) {
        if (log_ && log_->IsVerbose()) log_->Print("ApplyCharacterSet, no data");
        return {};
    }
    if (size < 1) {
        if (log_ && log_->IsVerbose()) log_->Print("ApplyCharacterSet, data size is 0");
        return {};
    }
    const int codePage = IsCharacterSetVR(vr) ? CodePage(Code) : 0;
    const char* bytes = static_cast<const char*>(data);
    std::size_t length = static_cast<std::size_t>(size);
    if (const void* zero = std::memchr(bytes, 0, length); zero != nullptr)
        length = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes);
    try {
        if (IsCharacterSetVR(vr) && IsISO2022Code(Code) && std::memchr(bytes, kEscape, length) != nullptr)
            return DecodeISO2022(Code, bytes, length, vr == VR::PN);
        return ConvertCodePage(codePage, bytes, length);
    } catch (const std::bad_alloc&) {
        Report(log_, "ApplyCharacterSet, cannot allocated %d wchars", size);
    }
    // Without the memory for the conversion, the bytes are given in the default code page.
    try {
        return ConvertCodePage(0, bytes, length);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::u16string DICOMCharacterSet::DecodeValue(const void* data, std::size_t size, std::uint16_t vr) {
    if (data == nullptr || size == 0) return {};
    if (IsCharacterSetVR(vr) && (CodePage(Code) != 0 || UsesCodeExtensions(Code)))
        return ApplyCharacterSet(data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), vr);
    const auto* text = static_cast<const char*>(data);
    return WidenText(
        std::string_view(text, static_cast<std::size_t>(std::find(text, text + size, '\0') - text)));
}
