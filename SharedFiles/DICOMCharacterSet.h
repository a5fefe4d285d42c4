// Character sets of DICOM text values: turns the Specific Character Set (0008,0005) into a small code
// and converts the bytes of text values to 16-bit text through the code page that belongs to the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class LogFile;

class DICOMCharacterSet {
  public:
    DICOMCharacterSet() = default;
    explicit DICOMCharacterSet(LogFile* log) : log_(log) {}
    // Copies keep the code and the log; converters are opened again on demand.
    DICOMCharacterSet(const DICOMCharacterSet& other) : Code(other.Code), log_(other.log_) {}
    DICOMCharacterSet& operator=(const DICOMCharacterSet& other);
    DICOMCharacterSet(DICOMCharacterSet&&) noexcept = default;
    DICOMCharacterSet& operator=(DICOMCharacterSet&&) noexcept = default;
    ~DICOMCharacterSet() = default;

    void SetLog(LogFile* log) { log_ = log; }
    LogFile* GetLog() const { return log_; }

    void Clear() { Code = 0; }
    int GetCode() const { return Code; }
    // Stores any integer as the code (used to restore a saved code).
    void SetCode(int code) { Code = code; }

    // Sets the code from the text of a Specific Character Set element (all its values with their
    // backslashes). 1 when a defined term was recognised or the value is empty; 0 leaves the code as it was.
    int SetCharacterSet(const std::u16string& value);

    // 1 when the VR code (first letter in the low byte) is LO, LT, PN, SH, ST, UC or UT, else 0.
    static int IsCharacterSetVR(std::uint16_t vr);

    // The value of size bytes at data as 16-bit text, up to its first zero byte: text VRs through the
    // code page of the current code, every other VR through the default 8-bit code page. Bytes that are
    // invalid in the code page become U+FFFD; the rest of the value is still converted.
    std::u16string ApplyCharacterSet(const void* data, int size, std::uint16_t vr);

    // A value's bytes as every output shows them, up to its first zero byte: the VRs of the character sets
    // through the set in force when it has a code page of its own or may switch sets with escape sequences
    // ("ISO 2022 IR 6" with other sets), everything else in the system code page (Windows-1252).
    std::u16string DecodeValue(const void* data, std::size_t size, std::uint16_t vr);

    // The code page (Windows numbering) that a character-set code converts through; 0 for the default
    // 8-bit code page and for any code not known.
    static int CodePage(int code);
    // True for the codes of the ISO 2022 defined terms, whose values may switch character sets with escape
    // sequences (also "ISO 2022 IR 6", whose code page is the default one).
    static bool UsesCodeExtensions(int code);

  private:
    // Converts bytes through a code page (Windows numbering, 0 = default 8-bit code page) with this
    // object's converters. Stops at the first zero byte. A code page without converter gives the empty text.
    std::u16string ConvertCodePage(int codePage, const char* data, std::size_t size);

    // A value of an ISO 2022 character-set code that holds escape sequences: each run of bytes converted in
    // the character set its escape sequences designate (PN values also return to the first sets at ^ and =).
    std::u16string DecodeISO2022(int code, const char* data, std::size_t size, bool personName);
    // Appends the bytes converted through a code page; U+FFFD for each byte without converter.
    void ConvertRun(int codePage, const std::string& bytes, std::u16string& result);

    class Converter {
      public:
        Converter(int codePage, void* handle, int error)
            : codePage_(codePage), handle_(handle), error_(error) {}
        Converter(const Converter&) = delete;
        Converter& operator=(const Converter&) = delete;
        Converter(Converter&& other) noexcept;
        Converter& operator=(Converter&& other) noexcept;
        ~Converter();
        int codePage() const { return codePage_; }
        void* handle() const { return handle_; }
        int error() const { return error_; }

      private:
        int codePage_ = 0;
        void* handle_ = nullptr; // iconv_t, (iconv_t)-1 when the encoding is not available
        int error_ = 0;          // why it is not available (errno of iconv_open)
    };

    // The converter of a code page, opened on first use; nullptr when the system lacks the encoding, with
    // errno set to the reason.
    void* ConverterFor(int codePage);

    int Code = 0;
    LogFile* log_ = nullptr;
    std::vector<Converter> converters_;
};
