// A parsed file's data set in the DICOM JSON model (PS3.18 F.2), one compact line that scripts, DuckDB,
// pandas and Spark read: keys of 8 hexadecimal digits, "vr", "Value" (PN as groups, AT as 8 hexadecimal
// digits, IS and DS as numbers where the text is one, else as strings), binary values as "InlineBinary"
// (base64), items as objects, texts in UTF-8 through the file's character sets. It is written in pieces as it
// is made, and long values are read from the file a piece at a time, so that memory stays flat per file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class DICOM;
struct DICOMTag;

// Text handed on in pieces of about 64 KB: a writer appends to Text() and calls Written().
class OutputPieces {
  public:
    explicit OutputPieces(std::function<void(std::string_view)> flush);
    ~OutputPieces();
    OutputPieces(const OutputPieces&) = delete;
    OutputPieces& operator=(const OutputPieces&) = delete;
    std::string& Text() { return text_; }
    void Written() {
        if (text_.size() >= kPiece) Flush();
    }
    void Flush();

  private:
    static constexpr std::size_t kPiece = 1 << 16;
    std::string text_;
    std::function<void(std::string_view)> flush_;
};

struct JsonOptions {
    bool bulk = true;  // binary values as "InlineBinary"; false (--bulk omit): the "vr" alone
    bool meta = false; // the file meta information (group 0002) too
};

// What a data set's JSON could not hold whole, a line each ("element (GGGG,EEEE) at offset N: ..."): numbers
// of a value whose length is no whole number of them, person names of more than three groups, a second
// element of a tag in one data set. Empty when every value was written whole.
using JsonLosses = std::vector<std::string>;

// Writes the data set of dicom as one JSON object, without a line end.
JsonLosses WriteJsonDataSet(DICOM& dicom, const JsonOptions& options, OutputPieces& out);

// Writes {"path": PATH, "dataset": {...}}, the line of a listed file; a PATH that is not UTF-8 (its bad
// bytes shown as U+FFFD) is followed by "path_bytes", the path's bytes in base64.
JsonLosses WriteJsonRecord(DICOM& dicom, std::u16string_view path, const JsonOptions& options,
                           OutputPieces& out);

// Appends text as a JSON string with its quotes; a lone surrogate (a byte of a name that was not UTF-8, a
// broken pair) becomes U+FFFD.
void AppendJsonString(std::string& out, std::u16string_view text);
// The same without the quotes.
void AppendJsonText(std::string& out, std::u16string_view text);

// The VR the outputs give an element: its own, SQ for an undefined-length value read as items, the
// dictionary's for one read without VR, else UN. (First letter in the low byte.)
std::int32_t OutputVR(const DICOM& dicom, const DICOMTag& record);

// An IS or DS text as a JSON number (no "+", no leading zeros, digits around the point), or empty when the
// text (blanks around it aside) is not a valid number of the VR.
std::string JsonNumber(std::string_view text, bool integer);
