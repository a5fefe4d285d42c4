#include "DICOMCharacterSet.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <string_view>

namespace {

struct CharacterSetTerm {
    std::u16string_view term;
    int code;
};

// Tested in this order; the first term found anywhere in the value wins. "ISO_IR 138" comes before
// "ISO_IR 13", and the single-byte terms before the ISO 2022 ones of a multi-valued value.
constexpr std::array<CharacterSetTerm, 31> kTerms{{
    {u"ISO_IR 6", 0},
    {u"ISO_IR 100", 1},
    {u"ISO_IR 101", 2},
    {u"ISO_IR 109", 3},
    {u"ISO_IR 110", 4},
    {u"ISO_IR 144", 5},
    {u"ISO_IR 127", 6},
    {u"ISO_IR 126", 7},
    {u"ISO_IR 138", 8},
    {u"ISO_IR 148", 9},
    {u"ISO_IR 13", 10},
    {u"ISO_IR 166", 11},
    {u"ISO 2022 IR 6", 100},
    {u"ISO 2022 IR 100", 101},
    {u"ISO 2022 IR 101", 102},
    {u"ISO 2022 IR 109", 103},
    {u"ISO 2022 IR 110", 104},
    {u"ISO 2022 IR 144", 105},
    {u"ISO 2022 IR 127", 106},
    {u"ISO 2022 IR 126", 107},
    {u"ISO 2022 IR 138", 108},
    {u"ISO 2022 IR 148", 109},
    {u"ISO 2022 IR 13", 110},
    {u"ISO 2022 IR 166", 111},
    {u"ISO 2022 IR 87", 201},
    {u"ISO 2022 IR 159", 202},
    {u"ISO 2022 IR 149", 203},
    {u"ISO 2022 IR 58", 204},
    {u"ISO_IR 192", 401},
    {u"GB18030", 402},
    {u"GBK", 403},
}};

// Code pages of the single-byte codes 0 to 11; the ISO 2022 codes 100 to 111 use the same row.
constexpr std::array<int, 12> kSingleByteCodePages{0,     28591, 28592, 28593, 28594, 28595,
                                                   28596, 28597, 28598, 28599, 50222, 874};

// The iconv name of a code page; nullptr for a code page this library does not convert.
const char* EncodingName(int codePage) {
    switch (codePage) {
    case 0:
        return "WINDOWS-1252";
    case 28591:
        return "ISO-8859-1";
    case 28592:
        return "ISO-8859-2";
    case 28593:
        return "ISO-8859-3";
    case 28594:
        return "ISO-8859-4";
    case 28595:
        return "ISO-8859-5";
    case 28596:
        return "ISO-8859-6";
    case 28597:
        return "ISO-8859-7";
    case 28598:
        return "ISO-8859-8";
    case 28599:
        return "ISO-8859-9";
    case 50222:
        return "ISO-2022-JP-3";
    case 874:
        return "CP874";
    case 20932:
        return "EUC-JP";
    case 949:
        return "CP949";
    case 936:
        return "CP936";
    case 65001:
        return "UTF-8";
    case 54936:
        return "GB18030";
    default:
        return nullptr;
    }
}

constexpr char16_t kReplacement = 0xFFFD;

iconv_t InvalidHandle() {
    return reinterpret_cast<iconv_t>(-1);
}

// Plain 7-bit text without shift or escape bytes reads the same in every code page of the table.
bool IsPlainASCII(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte >= 0x80 || byte == 0x1B || byte == 0x0E || byte == 0x0F) return false;
    }
    return true;
}

// Converts through an open iconv handle into UTF-16. Invalid byte sequences become U+FFFD and the
// conversion goes on after the offending byte; a sequence cut off at the end becomes one U+FFFD.
std::u16string ConvertWith(iconv_t cd, const char* data, std::size_t size) {
    std::u16string result;
    std::array<char16_t, 1024> buffer;
    iconv(cd, nullptr, nullptr, nullptr, nullptr); // back to the initial shift state
    char* in = const_cast<char*>(data);
    std::size_t inLeft = size;
    bool flushed = false;
    while (!flushed) {
        char* out = reinterpret_cast<char*>(buffer.data());
        std::size_t outLeft = buffer.size() * sizeof(char16_t);
        std::size_t status;
        if (inLeft > 0) {
            status = iconv(cd, &in, &inLeft, &out, &outLeft);
        } else {
            status = iconv(cd, nullptr, nullptr, &out, &outLeft); // flush pending state
            flushed = status != static_cast<std::size_t>(-1) || errno != E2BIG;
        }
        const int error = status == static_cast<std::size_t>(-1) ? errno : 0;
        const std::size_t produced = buffer.size() - outLeft / sizeof(char16_t);
        result.append(buffer.data(), produced);
        if (error == EILSEQ) {
            result.push_back(kReplacement);
            ++in;
            --inLeft;
        } else if (error == EINVAL) {
            result.push_back(kReplacement);
            inLeft = 0;
        } else if (error != 0 && error != E2BIG) {
            break;
        }
    }
    return result;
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
    : codePage_(other.codePage_), handle_(other.handle_) {
    other.handle_ = nullptr;
}

DICOMCharacterSet::Converter& DICOMCharacterSet::Converter::operator=(Converter&& other) noexcept {
    if (this != &other) {
        if (handle_ && handle_ != InvalidHandle()) iconv_close(static_cast<iconv_t>(handle_));
        codePage_ = other.codePage_;
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

DICOMCharacterSet::Converter::~Converter() {
    if (handle_ && handle_ != InvalidHandle()) iconv_close(static_cast<iconv_t>(handle_));
}

int DICOMCharacterSet::SetCharacterSet(const std::u16string& value) {
    if (value.empty()) {
        Code = 0;
        return 1;
    }
    std::size_t first = 0;
    std::size_t last = value.size();
    while (first < last && value[first] <= u' ') ++first;
    while (last > first && value[last - 1] <= u' ') --last;
    const std::u16string_view trimmed(value.data() + first, last - first);
    for (const auto& term : kTerms) {
        if (trimmed.find(term.term) != std::u16string_view::npos) {
            Code = term.code;
            return 1;
        }
    }
    return 0;
}

int DICOMCharacterSet::IsCharacterSetVR(std::uint16_t vr) {
    switch (vr) {
    case 0x4F4C: // LO
    case 0x544C: // LT
    case 0x4E50: // PN
    case 0x4853: // SH
    case 0x5453: // ST
    case 0x4355: // UC
    case 0x5455: // UT
        return 1;
    default:
        return 0;
    }
}

int DICOMCharacterSet::CodePage(int code) {
    if (code >= 0 && code <= 11) return kSingleByteCodePages[static_cast<std::size_t>(code)];
    if (code >= 100 && code <= 111) return kSingleByteCodePages[static_cast<std::size_t>(code - 100)];
    switch (code) {
    case 201:
    case 202:
        return 20932;
    case 203:
        return 949;
    case 204:
        return 936;
    case 401:
        return 65001;
    case 402:
    case 403:
        return 54936;
    default:
        return 0;
    }
}

void* DICOMCharacterSet::ConverterFor(int codePage) {
    for (const auto& converter : converters_) {
        if (converter.codePage() == codePage)
            return converter.handle() == InvalidHandle() ? nullptr : converter.handle();
    }
    const char* name = EncodingName(codePage);
    iconv_t cd = name ? iconv_open("UTF-16LE", name) : InvalidHandle();
    converters_.emplace_back(codePage, static_cast<void*>(cd));
    return cd == InvalidHandle() ? nullptr : static_cast<void*>(cd);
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
    if (!cd) return {};
    return ConvertWith(static_cast<iconv_t>(cd), data, size);
}

std::u16string DICOMCharacterSet::ApplyCharacterSet(const void* data, int size, std::uint16_t vr) {
    if (!data || size < 1) return {};
    const int codePage = IsCharacterSetVR(vr) ? CodePage(Code) : 0;
    return ConvertCodePage(codePage, static_cast<const char*>(data), static_cast<std::size_t>(size));
}
