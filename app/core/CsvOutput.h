// A table of chosen attributes, one row per DICOM file, in RFC 4180 CSV (UTF-8, CR LF, fields holding a
// comma, a quote or a line end quoted, quotes doubled), the form DuckDB, pandas and Spark read. Its header
// line is "path" and the columns as given; each field is the value as the header text shows it, several
// values joined by a backslash, an absent attribute an empty field.
//
// A column names one attribute, or a path to one inside items, with steps joined by ".":
//   a keyword of the dictionary      PatientID
//   8 hexadecimal digits             00280010
//   a private element by creator     0029{SIEMENS CSA HEADER}10  (group, creator, element within the block)
//   a step into a sequence's item    ReferencedImageSequence[0].ReferencedSOPInstanceUID  (items from 0;
//                                    a sequence step without [n] takes its first item)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class DICOM;
class DICOMCharacterSet;
class DICOMDataDictionary;
struct DICOMTag;

struct CsvStep {
    std::uint16_t group = 0;
    std::uint16_t element = 0; // for a private element by creator: the element within the block (00-FF)
    std::string creator;       // the private creator, empty for a plain tag
    std::uint32_t item = 0;    // the item taken when the step is a sequence on the way
};

struct CsvColumn {
    std::string heading; // as given
    std::vector<CsvStep> steps;
};

// Reads COLUMNS (separated by commas outside braces) into columns; false with error naming the column
// that is neither a keyword, 8 hexadecimal digits nor a private element by creator.
bool ParseCsvColumns(std::string_view text, const DICOMDataDictionary* dictionary,
                     std::vector<CsvColumn>& columns, std::string& error);

// The header line: "path," and the headings, ended by CR LF.
std::string CsvHeaderLine(const std::vector<CsvColumn>& columns);

struct CsvOptions {
    // --csv-safe: a field that starts with "=", "+", "-" or "@", which a spreadsheet would take for a
    // formula, gets a single quote before it.
    bool safe = false;
};

// The row of a parsed file, ended by CR LF. Control characters in values and path are shown as the console
// escapes (\n, \x1B, ...; ConsoleText), so that a row is one line and nothing reaches a terminal raw.
std::string CsvRow(DICOM& dicom, std::u16string_view path, const std::vector<CsvColumn>& columns,
                   const CsvOptions& options = {});

// A path as its field shows it, a form that names the file again: a backslash doubled, control characters
// and bytes that are not UTF-8 as the console escapes (\n, \x1B, \xFE, ...).
std::string CsvPathText(std::u16string_view path);

// Appends field, quoted when it holds a comma, a quote, CR or LF.
void AppendCsvField(std::string& out, std::string_view field);

// The text a field shows for an element: its value as the header text shows it (its texts through
// characterSet), a text value whole where the header text cuts it, without trailing blanks.
std::u16string CsvValueText(DICOM& dicom, DICOMTag& record, DICOMCharacterSet& characterSet);
