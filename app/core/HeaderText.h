// The header text of a parsed DICOM file: three title lines, the heading, and one line per element of the
// element table with tag, VR, value length, name and value, nested sequences and items as deeper levels.
// The viewer's tree, hex synchronisation, find, save, the batch scan and the extraction all work on these
// lines; the header text file holds them as UTF-16 little endian with byte-order mark and CR LF.
#pragma once

#include "HeaderLines.h"
#include "SafeFileWriter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class DICOM;
class DICOMCharacterSet;
class DICOMDataDictionary;
struct DICOMTag;
struct PrivateDictionaryEntry;

// The first title line; it ends with the maker's web site.
inline constexpr char16_t HeaderTitle[] = u"Orvane DICOM header viewer, Tessaly - https://orvane.app";
// A column of the element lines: where it starts in a line without its indentation, its width, and its
// title in the heading, titleAt characters into the column.
struct HeaderColumn {
    std::size_t start;
    std::size_t width;
    std::u16string_view title;
    std::size_t titleAt;
    constexpr std::size_t End() const { return start + width; }
};
// The blanks between two columns.
inline constexpr std::size_t HeaderColumnGap = 2;
constexpr HeaderColumn NextColumn(const HeaderColumn& before, std::size_t width, std::u16string_view title,
                                  std::size_t titleAt) {
    return {before.End() + HeaderColumnGap, width, title, titleAt};
}
// The tag "(GGGG,EEEE)"; the VR; the value length, right-aligned (a delimiter shows its VR there); the name,
// padded or cut to its width; the value, whose width is what the heading gives it (values run on to
// HeaderLineLimit). A column shown narrower or wider than its width moves the ones after it.
inline constexpr HeaderColumn HeaderTagColumn{0, 11, u"TAG", 4};
inline constexpr HeaderColumn HeaderVRColumn = NextColumn(HeaderTagColumn, 2, u"VR", 0);
inline constexpr HeaderColumn HeaderSizeColumn = NextColumn(HeaderVRColumn, 10, u"SIZE", 6);
inline constexpr HeaderColumn HeaderNameColumn = NextColumn(HeaderSizeColumn, 41, u"NAME", 3);
inline constexpr HeaderColumn HeaderValueColumn = NextColumn(HeaderNameColumn, 42, u"DATA", 2);
inline constexpr HeaderColumn HeaderColumns[] = {HeaderTagColumn, HeaderVRColumn, HeaderSizeColumn,
                                                 HeaderNameColumn, HeaderValueColumn};

// The heading above the element lines: each column's title in its column.
inline constexpr auto HeaderHeadingText = [] {
    std::array<char16_t, HeaderValueColumn.End()> text{};
    std::fill(text.begin(), text.end(), u' ');
    for (const HeaderColumn& column : HeaderColumns)
        std::copy(column.title.begin(), column.title.end(), text.begin() + column.start + column.titleAt);
    return text;
}();
inline constexpr std::u16string_view HeaderHeading(HeaderHeadingText.data(), HeaderHeadingText.size());
// Longest value text kept, and the line length from which a line is cut to 256 characters and "...".
inline constexpr std::size_t HeaderValueLimit = 1024;
inline constexpr std::size_t HeaderLineLimit = 259;
// Nesting levels beyond this (and negative ones, which a damaged file can leave) are shown at the nearest
// level in 0..HeaderMaxLevel.
inline constexpr int HeaderMaxLevel = 1022;

// Called while a header is built, at most every 250 ms, with the index (from 0) of the element in hand and
// the number of elements, so that a window can show progress and let pending events run.
using HeaderProgress = std::function<void(int index, int count)>;

// Receives the lines of a header one by one, in order. A sink keeps a line by moving from it; one that only
// reads it leaves its text's room to the next line.
using HeaderLineSink = std::function<void(HeaderLine&& line)>;

// What a header shows beyond the header text file's own lines.
struct HeaderOptions {
    // Private elements whose creator the private dictionary knows show its name instead of "[private]",
    // the creator elements "PrivateCreator"; their values stored as UN (or read without a VR) go by the
    // private dictionary's VR. The header text files keep "[private]" unless the user asks for names.
    bool privateNames = false;
};

// Renders the element table of dicom line by line into sink, keeping none of them: the console and the
// header text files take a header of millions of lines this way. The file name in the title line shows
// bytes that are not UTF-8 as U+FFFD. False, and no line given, when dicom is null or its table is empty.
bool BuildHeader(DICOM* dicom, std::u16string_view fileName, const DICOMDataDictionary* dictionary,
                 const HeaderLineSink& sink, const HeaderProgress& progress = nullptr,
                 const HeaderOptions& options = {});

// Renders the element table of dicom into lines (cleared first). Names come from dictionary (may be null:
// every name is then "[error]"), texts are converted by the character set of the element's nesting level.
// False, and lines untouched, when dicom is null or its table is empty.
bool BuildHeader(DICOM* dicom, std::u16string_view fileName, const DICOMDataDictionary* dictionary,
                 HeaderLines& lines, const HeaderProgress& progress = nullptr,
                 const HeaderOptions& options = {});

// The window caption that goes with a built header: "FILENAME  " and the file name.
std::u16string HeaderCaption(std::u16string_view fileName);

// The name column: "Group size" for element 0, "[private]" in odd groups, "[error]" without a loaded
// dictionary, else the dictionary's name or "[unknown]".
std::u16string ElementName(const DICOMDataDictionary* dictionary, std::uint16_t group, std::uint16_t element);

// The value column of one element, its texts through characterSet; empty when dicom or element is null.
// Values not copied by the parser are read from the file as far as the text needs them. A value stored as UN
// goes by the VR the object's data dictionary gives its tag (ValueVR).
std::u16string FormatValue(DICOM* dicom, DICOMTag* element, DICOMCharacterSet& characterSet);

// The VR a value is shown by: the element's own, except for a value stored as UN or read without a VR
// (implicit VR, no dictionary VR), which goes by privateEntry's VR when one is given (see
// PrivateCreatorTracker) or, for UN, LO for a private creator, else the VR the data dictionary gives its tag.
// A UN element read as a sequence, and a VR that is UN or SQ itself, leave the element's own.
std::int32_t ValueVR(const DICOM& dicom, const DICOMTag& element,
                     const PrivateDictionaryEntry* privateEntry = nullptr);

// The value column of one element shown by vr (ValueVR's, or any other). A value whose VR the file did not
// give (UN, or none) is read little endian (PS3.5 6.2.2), from the file when the parser kept no copy. A list
// stops after the value that takes it past limit characters (the screen's HeaderValueLimit; kWholeValue for
// the whole list, which is then read whole).
inline constexpr std::size_t kWholeValue = static_cast<std::size_t>(-1) / 4;
std::u16string FormatValueAs(DICOM* dicom, DICOMTag* element, std::int32_t vr,
                             DICOMCharacterSet& characterSet, std::size_t limit = HeaderValueLimit);

// The name column of a private element with the private dictionary's entry, as HeaderOptions::privateNames
// shows it.
std::u16string PrivateElementName(const PrivateDictionaryEntry& entry);

// Appends a line: text at level (2 blanks of indentation per level). Title lines are no tree nodes.
void AddHeaderLine(HeaderLines& lines, std::u16string text, int level, std::uint64_t tagOffset = 0,
                   bool isNode = true);

// A VR for a value that has none, from its bytes: DS, LT, SS, SL, OB, or 0.
std::int32_t GuessVR(const std::uint8_t* bytes, std::uint32_t length);
// True when every byte is a digit, blank, "+", "-", ".", "E", "e" or backslash; false for null bytes or a
// length below 2.
bool IsNumericText(const std::uint8_t* bytes, std::uint32_t length);

// The whole header text: every line with its indentation, each ended by lineEnd.
std::u16string HeaderTextOf(const HeaderLines& lines, std::u16string_view lineEnd);

// Writes the header text file to a name the user gave: UTF-16 little endian, byte-order mark FF FE, CR LF
// after every line. The name is written where it points (ResolveOutputTarget): a regular file (a link's
// target, the link staying) whole or not at all, a device or a pipe directly; never a folder, a DICOM file
// or one of inputs. On failure false, and error (when given) receives the reason.
bool SaveHeaderText(const HeaderLines& lines, std::u16string_view path, std::u16string* error = nullptr,
                    const std::vector<FileIdentity>& inputs = {});

// How a text file holds its lines: the header text file's UTF-16 little endian with byte-order mark and CR
// LF (the viewer's format, the default), or UTF-8 with LF and control characters shown as the console's
// escapes (what grep and diff read; the same lines orvane-dump prints).
enum class TextFileEncoding { Utf16CrLf, Utf8Lf };

// The header text file written line by line, for headers too large to hold: Open, Add each line, Commit.
// Until Commit succeeds the file at path is untouched (a device or a pipe gets the bytes as they come).
class HeaderTextWriter {
  public:
    explicit HeaderTextWriter(TextFileEncoding encoding = TextFileEncoding::Utf16CrLf);
    ~HeaderTextWriter();
    HeaderTextWriter(const HeaderTextWriter&) = delete;
    HeaderTextWriter& operator=(const HeaderTextWriter&) = delete;

    // A name the program made: whatever is at it (a link too) is replaced when the file is complete.
    bool Open(std::u16string_view path);
    // A name the user gave, resolved by ResolveOutputTarget: false with Error() when it is refused.
    bool OpenUserOutput(const OutputTarget& target);
    void Add(const HeaderLine& line);
    // Writes what is left and puts the file in place (waiting for the disk as sync says); false with the
    // reason in Error() when anything failed.
    bool Commit(CommitSync sync = CommitSync::Synced);
    const std::u16string& Error() const;
    // The system error of the failure (ENOSPC for a full disk); 0 when none.
    int ErrorCode() const;

  private:
    bool Opened(int opened);
    void Flush();
    struct State;
    std::unique_ptr<State> state_;
};
