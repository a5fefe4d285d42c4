// The UID registry: its 561 rows against an expansion of the row table written out here, the queries with
// their trimming and case rules, the prefix search, the quick read of a file's SOP class (against pydicom on
// its sample files), and the process-wide registry made from several threads at once.
#include "DICOM.h"
#include "DICOMSOP.h"
#include "DicomBuilder.h"
#include "LogFile.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Interpreter that runs the pydicom peer script; if it is absent, the sample-file comparison is
// skipped rather than failed.
const char* const kPython = "/usr/bin/python3";
// A null typed as a byte pointer, so that ReadSOPClass(kNoData, n) calls the buffer form and not
// the file-name form, and reaches the branch that logs "no data (n)".
const std::uint8_t* const kNoData = nullptr;

// The registry takes and returns UTF-16 text; U turns the UTF-8 literals used here into that form.
std::u16string U(std::string_view text) {
    return TextFromUtf8(text);
}

// Turns registry text back into UTF-8, so that results can be compared with std::string and
// printed in gtest messages.
std::string Narrow(std::u16string_view text) {
    return TextToUtf8(text);
}

// ---- the rows, written out independently of the generator ----

struct RowRange {
    // first and last are 1-based registry row numbers, both inclusive. type and group are the
    // codes shared by every UID in the range. ExpectedRows checks that first is one past the rows
    // built so far, and that the expanded UID count is last - first + 1.
    int first, last, type, group;
    const char* uids; // below 1.2.840.10008; "; " between UIDs, braces for shared stems
};

// Rows 1 to 440 in registry order. Each entry must start on the row after the previous entry's
// last, so a gap or an overlap shows up as a failed EXPECT inside ExpectedRows.
const RowRange kStandardRows[] = {
    {1, 1, 0, 0, "1.1"},
    {2, 43, 0, 2,
     "1.2; 1.2.1; 1.2.1.99; 1.2.2; 1.2.4.{50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, "
     "66, "
     "70, 80, 81, 90, 91, 92, 93, 94, 95, 100, 101, 102, 103, 104, 105, 106, 107, 108}; 1.2.5; 1.2.6.{1, 2}"},
    {44, 77, 0, 0, "1.2.7.{1, 2, 3}; 1.3.10; 1.4.1.{1 to 18}; 1.4.2.{1, 2}; 1.4.3.{1, 2}; 1.5.{1 to 8}"},
    {78, 78, 0, 3, "1.9"},
    {79, 79, 0, 0, "1.20"},
    {80, 84, 0, 3, "1.20.1; 1.20.1.1; 1.20.2; 1.20.2.1; 1.40"},
    {85, 85, 0, 0, "1.40.1"},
    {86, 86, 0, 3, "1.42"},
    {87, 101, 0, 0, "1.42.1; 2.6.1; 2.16.{4 to 15}; 3.1.1.1"},
    {102, 113, 0, 3, "3.1.2.1.{1, 4}; 3.1.2.2.1; 3.1.2.3.{1, 2, 3, 4, 5}; 3.1.2.5.{1, 4, 5}; 3.1.2.6.1"},
    {114, 114, 0, 0, "4.2"},
    {115, 133, 0, 5,
     "5.1.1.{1, 2, 4}; 5.1.1.4.{1, 2}; 5.1.1.9; 5.1.1.9.1; 5.1.1.{14, 15, 16}; 5.1.1.16.376; 5.1.1.17; "
     "5.1.1.17.376; 5.1.1.18; 5.1.1.18.1; 5.1.1.{22, 23, 24}; 5.1.1.24.1"},
    {134, 140, 0, 0, "5.1.1.{25, 26, 27, 29, 30, 31, 32}"},
    {141, 141, 0, 5, "5.1.1.33"},
    {142, 143, 0, 0, "5.1.1.40; 5.1.1.40.1"},
    {144, 158, 1, 1,
     "5.1.4.1.1.1; 5.1.4.1.1.1.1; 5.1.4.1.1.1.1.1; 5.1.4.1.1.1.2; 5.1.4.1.1.1.2.1; 5.1.4.1.1.1.3; "
     "5.1.4.1.1.1.3.1; 5.1.4.1.1.2; 5.1.4.1.1.2.{1, 2}; 5.1.4.1.1.3; 5.1.4.1.1.3.{1, 2}; 5.1.4.1.1.4; "
     "5.1.4.1.1.4.1"},
    {159, 159, 16, 1, "5.1.4.1.1.4.2"},
    {160, 170, 1, 1,
     "5.1.4.1.1.4.{3, 4}; 5.1.4.1.1.{5, 6}; 5.1.4.1.1.6.{1, 2}; 5.1.4.1.1.7; 5.1.4.1.1.7.{1, 2, 3, 4}"},
    {171, 172, 0, 1, "5.1.4.1.1.{8, 9}"},
    {173, 188, 13, 0,
     "5.1.4.1.1.9.1; 5.1.4.1.1.9.1.{1, 2, 3}; 5.1.4.1.1.9.2.1; 5.1.4.1.1.9.3.1; 5.1.4.1.1.9.4.{1, 2}; "
     "5.1.4.1.1.9.5.1; 5.1.4.1.1.9.6.{1, 2}; 5.1.4.1.1.9.7.{1, 2, 3, 4}; 5.1.4.1.1.9.8.1"},
    {189, 190, 0, 0, "5.1.4.1.1.{10, 11}"},
    {191, 195, 12, 1, "5.1.4.1.1.11.{1, 2, 3, 4, 5}"},
    {196, 201, 0, 1, "5.1.4.1.1.11.{6 to 11}"},
    {202, 206, 1, 1, "5.1.4.1.1.12.1; 5.1.4.1.1.12.1.1; 5.1.4.1.1.12.2; 5.1.4.1.1.12.2.1; 5.1.4.1.1.12.3"},
    {207, 207, 0, 1, "5.1.4.1.1.12.77"},
    {208, 215, 1, 1, "5.1.4.1.1.13.1.{1 to 5}; 5.1.4.1.1.14.{1, 2}; 5.1.4.1.1.20"},
    {216, 217, 0, 1, "5.1.4.1.1.{30, 40}"},
    {218, 218, 17, 1, "5.1.4.1.1.66"},
    {219, 219, 18, 1, "5.1.4.1.1.66.1"},
    {220, 220, 19, 1, "5.1.4.1.1.66.2"},
    {221, 222, 0, 1, "5.1.4.1.1.66.{3, 4}"},
    {223, 223, 25, 1, "5.1.4.1.1.66.5"},
    {224, 224, 27, 1, "5.1.4.1.1.66.6"},
    {225, 225, 21, 1, "5.1.4.1.1.67"},
    {226, 227, 26, 1, "5.1.4.1.1.68.{1, 2}"},
    {228, 237, 1, 1,
     "5.1.4.1.1.77.1; 5.1.4.1.1.77.1.1; 5.1.4.1.1.77.1.1.1; 5.1.4.1.1.77.1.2; 5.1.4.1.1.77.1.2.1; "
     "5.1.4.1.1.77.1.{3, 4}; 5.1.4.1.1.77.1.4.1; 5.1.4.1.1.77.1.5.{1, 2}"},
    {238, 238, 22, 1, "5.1.4.1.1.77.1.5.3"},
    {239, 242, 1, 1, "5.1.4.1.1.77.1.5.{4, 5, 6, 7}"},
    {243, 243, 0, 1, "5.1.4.1.1.77.1.5.8"},
    {244, 246, 1, 1, "5.1.4.1.1.77.1.{6, 7}; 5.1.4.1.1.77.2"},
    {247, 251, 24, 1, "5.1.4.1.1.78.{1 to 5}"},
    {252, 252, 0, 1, "5.1.4.1.1.78.6"},
    {253, 253, 24, 1, "5.1.4.1.1.78.7"},
    {254, 255, 0, 1, "5.1.4.1.1.78.8; 5.1.4.1.1.79.1"},
    {256, 256, 24, 1, "5.1.4.1.1.80.1"},
    {257, 258, 0, 1, "5.1.4.1.1.81.1; 5.1.4.1.1.82.1"},
    {259, 267, 14, 1, "5.1.4.1.1.88.{1, 2, 3, 4, 11, 22, 33, 34, 35}"},
    {268, 268, 0, 1, "5.1.4.1.1.88.40"},
    {269, 269, 14, 1, "5.1.4.1.1.88.50"},
    {270, 270, 15, 1, "5.1.4.1.1.88.59"},
    {271, 280, 14, 1, "5.1.4.1.1.88.{65, 67, 68, 69, 70, 71, 72, 73, 74, 75}"},
    {281, 281, 28, 1, "5.1.4.1.1.90.1"},
    {282, 286, 20, 1, "5.1.4.1.1.104.{1 to 5}"},
    {287, 288, 1, 1, "5.1.4.1.1.128; 5.1.4.1.1.128.1"},
    {289, 289, 0, 1, "5.1.4.1.1.129"},
    {290, 290, 1, 1, "5.1.4.1.1.130"},
    {291, 291, 12, 1, "5.1.4.1.1.131"},
    {292, 294, 0, 1, "5.1.4.1.1.200.{1, 2, 3}"},
    {295, 297, 0, 4, "5.1.4.1.1.200.{4, 5, 6}"},
    {298, 298, 0, 1, "5.1.4.1.1.200.8"},
    {299, 299, 1, 1, "5.1.4.1.1.481.1"},
    {300, 300, 8, 1, "5.1.4.1.1.481.2"},
    {301, 301, 9, 1, "5.1.4.1.1.481.3"},
    {302, 302, 0, 1, "5.1.4.1.1.481.4"},
    {303, 303, 10, 1, "5.1.4.1.1.481.5"},
    {304, 304, 0, 1, "5.1.4.1.1.481.6"},
    {305, 305, 11, 1, "5.1.4.1.1.481.7"},
    {306, 306, 23, 1, "5.1.4.1.1.481.8"},
    {307, 307, 0, 1, "5.1.4.1.1.481.9"},
    {308, 318, 29, 1, "5.1.4.1.1.481.{10 to 20}"},
    {319, 327, 0, 1,
     "5.1.4.1.1.501.1; 5.1.4.1.1.501.2.{1, 2}; 5.1.4.1.1.501.{3, 4, 5, 6}; 5.1.4.1.1.601.{1, 2}"},
    {328, 342, 0, 4,
     "5.1.4.1.2.1.{1, 2, 3}; 5.1.4.1.2.2.{1, 2, 3}; 5.1.4.1.2.3.{1, 2, 3}; 5.1.4.1.2.4.{2, 3}; "
     "5.1.4.1.2.5.3; "
     "5.1.4.20.{1, 2, 3}"},
    {343, 356, 0, 3,
     "5.1.4.{31, 32}; 5.1.4.32.{1, 2, 3}; 5.1.4.33; 5.1.4.34.{1, 2, 3, 4}; 5.1.4.34.4.{1, 2, 3, 4}"},
    {357, 359, 0, 0, "5.1.4.34.5; 5.1.4.34.5.1; 5.1.4.34.6"},
    {360, 364, 0, 3, "5.1.4.34.6.{1 to 5}"},
    {365, 365, 0, 1, "5.1.4.34.7"},
    {366, 367, 0, 3, "5.1.4.34.{8, 9}"},
    {368, 368, 0, 1, "5.1.4.34.10"},
    {369, 371, 0, 4, "5.1.4.37.{1, 2, 3}"},
    {372, 372, 3, 1, "5.1.4.38.1"},
    {373, 375, 3, 4, "5.1.4.38.{2, 3, 4}"},
    {376, 376, 4, 1, "5.1.4.39.1"},
    {377, 379, 4, 4, "5.1.4.39.{2, 3, 4}"},
    {380, 381, 0, 4, "5.1.4.{41, 42}"},
    {382, 382, 5, 1, "5.1.4.43.1"},
    {383, 385, 5, 4, "5.1.4.43.{2, 3, 4}"},
    {386, 386, 6, 1, "5.1.4.44.1"},
    {387, 389, 6, 4, "5.1.4.44.{2, 3, 4}"},
    {390, 390, 7, 1, "5.1.4.45.1"},
    {391, 393, 7, 4, "5.1.4.45.{2, 3, 4}"},
    {394, 440, 0, 0, "7.1.{1, 2}; 8.1.1; 10.{1, 2, 3, 4}; 15.0.3.{1 to 31}; 15.0.4.{1 to 8}; 15.1.1"},
};

// A non-standard UID written out in full, with the exact name the registry must hold; ExpectedRows
// gives every one of these rows type 2.
struct PrivateRow {
    const char* uid;
    const char* name;
    int group;
};

// Rows 441 to 510, the 70 rows at indices 440 to 509. The Queries test relies on these positions,
// for example index 480 for the first Philips Volume Storage row.
const PrivateRow kPrivateRows[] = {
    {"1.2.124.113532.3500.7", "Private Agfa Basic Attribute Presentation State", 0},
    {"1.2.124.113532.3500.8.1", "Private Agfa Arrival Transaction", 0},
    {"1.2.124.113532.3500.8.2", "Private Agfa Dictation Transaction", 0},
    {"1.2.124.113532.3500.8.3", "Private Agfa Report Transcription Transaction", 0},
    {"1.2.124.113532.3500.8.4", "Private Agfa Report Approval Transaction", 0},
    {"1.2.276.0.48.5.1.4.1.1.7", "Private TomTec Annotation Storage", 1},
    {"1.2.392.200036.9116.7.8.1.1.1", "Private Toshiba US Image Storage", 1},
    {"1.2.392.200036.9125.1.1.2", "Private Fuji CR Image Storage", 1},
    {"1.2.392.200039.103.9.2", "Hitachi Line Data 103", 1},
    {"1.2.392.200039.105.9.2", "Hitachi Line Data 105", 1},
    {"1.2.392.200039.110.9.2", "Hitachi Line Data 110", 1},
    {"1.2.528.1.1001.5.1.1.1", "Private GE Collage Storage", 1},
    {"1.2.752.24.3.7.6", "Sectra Compression (Private Syntax)", 1},
    {"1.2.752.24.3.7.7", "Sectra Compression LS (Private Syntax)", 1},
    {"1.2.826.0.1.3680043.293.1.0.1", "Private ERAD Practice Builder Report Text Storage", 1},
    {"1.2.826.0.1.3680043.293.1.0.2", "Private ERAD Practice Builder Report Dictation Storage", 1},
    {"1.2.840.113543.6.6.1.3.10001", "Private HP Live 3D 01", 1},
    {"1.2.840.113543.6.6.1.3.10002", "Private HP Live 3D 02", 1},
    {"1.2.840.113619.4.2", "Private GE Dicom MR Image Info Object", 1},
    {"1.2.840.113619.4.3", "Private GE Dicom CT Image Info Object", 1},
    {"1.2.840.113619.4.4", "Private GE Dicom Display Image Info Object", 1},
    {"1.2.840.113619.4.5.249", "Private GE RT Plan Storage", 1},
    {"1.2.840.113619.4.10", "Private GE ARM Migration", 0},
    {"1.2.840.113619.4.26", "Private GE 3D Model Storage", 1},
    {"1.2.840.113619.4.27", "Private GE eNTEGRA Protocol or NM Genie Storage", 1},
    {"1.2.840.113619.4.30", "Private GE PET Raw Data Storage", 1},
    {"1.2.840.113619.5.2", "Implicit VR Big Endian DLX (G.E Private)", 1},
    {"1.2.840.113619.7.2", "Private GE ARM Migration Instance", 0},
    {"1.3.6.1.4.1.5962.301.1", "Private PixelMed Legacy Converted Enhanced CT Image Storage", 1},
    {"1.3.6.1.4.1.5962.301.2", "Private PixelMed Legacy Converted Enhanced MR Image Storage", 1},
    {"1.3.6.1.4.1.5962.301.3", "Private PixelMed Legacy Converted Enhanced PET Image Storage", 1},
    {"1.3.6.1.4.1.5962.301.9", "Private PixelMed Floating Point Image Storage", 1},
    {"1.3.12.2.1107.5.9.1", "Private Siemens CSA Non Image Storage", 1},
    {"1.3.12.2.1107.5.99.3.10", "Private Siemens CT MR Volume Storage", 1},
    {"1.3.12.2.1107.5.99.3.11", "Private Siemens AX Frame Sets Storage", 1},
    {"1.3.46.670589.2.3.1.1", "Private Philips Specialised XA Storage", 1},
    {"1.3.46.670589.2.4.1.1", "Private Philips CX Image Storage", 1},
    {"1.3.46.670589.2.5.1.1", "Private Philips 3D Presentation State Storage", 1},
    {"1.3.46.670589.2.8.1.1", "Private Philips VRML Storage", 1},
    {"1.3.46.670589.2.11.1.1", "Private Philips Volume Set Storage", 1},
    {"1.3.46.670589.5.0.1", "Private Philips Volume Storage (Retired)", 1},
    {"1.3.46.670589.5.0.1.1", "Private Philips Volume Storage", 1},
    {"1.3.46.670589.5.0.2", "Private Philips 3D Object Storage (Retired)", 1},
    {"1.3.46.670589.5.0.2.1", "Private Philips 3D Object Storage", 1},
    {"1.3.46.670589.5.0.3", "Private Philips Surface Storage (Retired)", 1},
    {"1.3.46.670589.5.0.3.1", "Private Philips Surface Storage", 1},
    {"1.3.46.670589.5.0.4", "Private Philips Composite Object Storage", 1},
    {"1.3.46.670589.5.0.7", "Private Philips MR Cardio Profile Storage", 1},
    {"1.3.46.670589.5.0.8", "Private Philips MR Cardio Storage (Retired)", 1},
    {"1.3.46.670589.5.0.8.1", "Private Philips MR Cardio Storage", 1},
    {"1.3.46.670589.5.0.9", "Private Philips CT Synthetic Image Storage", 1},
    {"1.3.46.670589.5.0.10", "Private Philips MR Synthetic Image Storage", 1},
    {"1.3.46.670589.5.0.11", "Private Philips MR Cardio Analysis Storage (Retired)", 1},
    {"1.3.46.670589.5.0.11.1", "Private Philips MR Cardio Analysis Storage", 1},
    {"1.3.46.670589.5.0.12", "Private Philips CX Synthetic Image Storage", 1},
    {"1.3.46.670589.5.0.13", "Private Philips Perfusion Storage", 1},
    {"1.3.46.670589.5.0.14", "Private Philips Perfusion Image Storage", 1},
    {"1.3.46.670589.7.1.1.3", "Private Philips Lossy Directory Record Storage", 1},
    {"1.3.46.670589.7.8.1618510091", "Private Philips X-Ray MF Storage", 1},
    {"1.3.46.670589.7.8.1618510092", "Private Philips Live Run Storage", 1},
    {"1.3.46.670589.7.8.16185100129", "Private Philips Run Storage", 1},
    {"1.3.46.670589.7.8.16185100130", "Private Philips Reconstruction Storage", 1},
    {"1.3.46.670589.11.0.0.12.1", "Private Philips MR Spectrum Storage", 1},
    {"1.3.46.670589.11.0.0.12.2", "Private Philips MR Series Data Storage", 1},
    {"1.3.46.670589.11.0.0.12.3", "Private Philips MR Color Image Storage", 1},
    {"1.3.46.670589.11.0.0.12.4", "Private Philips MR Examcard Storage", 1},
    {"1.3.46.670589.33.1.4.1", "CT-private-ELE", 1},
    {"2.16.840.1.113709.1.5.1", "GEPACS_PRIVATE_IMS_INFO Storage", 1},
    {"2.16.840.1.113709.1.2.2", "COMPRESS_EXPRESS TRANSFER SYNTAX", 1},
    {"2.16.840.1.114033.5.1.4.1.1.130", "Private PMOD Multi-frame Image Storage", 1},
};

// One registry row as the test expects it: the full UID and its two codes.
struct ExpectedRow {
    std::string uid;
    int type, group;
};

// "1.2.4.{50, 51}" -> 1.2.840.10008.1.2.4.50, 1.2.840.10008.1.2.4.51; "1.5.{1 to 3}" -> three UIDs.
void ExpandPiece(const std::string& piece, std::vector<std::string>& uids) {
    const std::string root = "1.2.840.10008.";
    const std::size_t open = piece.find('{');
    if (open == std::string::npos) {
        uids.push_back(root + piece);
        return;
    }
    const std::string stem = piece.substr(0, open);
    // Takes the text strictly between the braces: it starts one past '{' and runs for ('}'
    // position - '{' position - 1) characters.
    const std::string inner = piece.substr(open + 1, piece.find('}') - open - 1);
    if (const std::size_t to = inner.find(" to "); to != std::string::npos) {
        // Both bounds are parsed with std::stoi, so the range is numeric: "{6 to 11}" yields 6, 7,
        // 8, 9, 10, 11, not a text sequence.
        for (int n = std::stoi(inner.substr(0, to)); n <= std::stoi(inner.substr(to + 4)); ++n)
            uids.push_back(root + stem + std::to_string(n));
        return;
    }
    std::istringstream parts(inner);
    // std::getline splits on commas, and find_first_not_of(' ') skips the blank that follows each
    // comma in the tables, so "{1, 2}" yields "1" and "2".
    for (std::string last; std::getline(parts, last, ',');)
        uids.push_back(root + stem + last.substr(last.find_first_not_of(' ')));
}

// Rows 511 to 561: the UIDs of the registry's 2024d edition that rows 1 to 510 lack, in its order, each with
// the codes of its kind (below 1.2.840.10008).
struct NewerRow {
    // uid is relative to 1.2.840.10008; ExpectedRows prefixes the root. type and group use the
    // same codes as the standard rows.
    const char* uid;
    int type, group;
};

// 51 rows, indices 510 to 560, in the registry's own order. That order is not sorted by UID: the
// 1.2.840.10008.1.4.x rows come last.
const NewerRow kNewerRows[] = {
    {"1.2.1.98", 0, 2},          {"1.2.4.100.1", 0, 2},       {"1.2.4.101.1", 0, 2},
    {"1.2.4.102.1", 0, 2},       {"1.2.4.103.1", 0, 2},       {"1.2.4.104.1", 0, 2},
    {"1.2.4.105.1", 0, 2},       {"1.2.4.106.1", 0, 2},       {"1.2.4.110", 0, 2},
    {"1.2.4.111", 0, 2},         {"1.2.4.112", 0, 2},         {"1.2.4.201", 0, 2},
    {"1.2.4.202", 0, 2},         {"1.2.4.203", 0, 2},         {"1.2.4.204", 0, 2},
    {"1.2.4.205", 0, 2},         {"1.2.8.1", 0, 2},           {"2.16.16", 0, 0},
    {"2.16.17", 0, 0},           {"2.16.18", 0, 0},           {"5.1.4.1.1.6.3", 1, 1},
    {"5.1.4.1.1.9.1.4", 13, 0},  {"5.1.4.1.1.11.12", 12, 1},  {"5.1.4.1.1.66.7", 0, 1},
    {"5.1.4.1.1.66.8", 0, 1},    {"5.1.4.1.1.77.1.8", 1, 1},  {"5.1.4.1.1.77.1.9", 1, 1},
    {"5.1.4.1.1.88.76", 14, 1},  {"5.1.4.1.1.88.77", 14, 1},  {"5.1.4.1.1.91.1", 0, 1},
    {"5.1.4.1.1.200.7", 0, 1},   {"5.1.4.1.1.201.1", 0, 1},   {"5.1.4.1.1.201.2", 0, 4},
    {"5.1.4.1.1.201.3", 0, 4},   {"5.1.4.1.1.201.4", 0, 4},   {"5.1.4.1.1.201.5", 0, 3},
    {"5.1.4.1.1.201.6", 0, 4},   {"5.1.4.1.1.201.1.1", 0, 3}, {"5.1.4.1.1.481.21", 29, 1},
    {"5.1.4.1.1.481.22", 29, 1}, {"5.1.4.1.1.481.23", 1, 1},  {"5.1.4.1.1.481.24", 1, 1},
    {"5.1.4.1.1.481.25", 29, 1}, {"5.1.4.1.1.601.3", 1, 1},   {"5.1.4.1.1.601.4", 1, 1},
    {"1.4.3.3", 0, 0},           {"1.4.4.1", 0, 0},           {"1.4.5.1", 0, 0},
    {"1.4.6.1", 0, 0},           {"1.4.6.2", 0, 0},           {"1.4.6.3", 0, 0},
};

// Builds all 561 expected rows by appending the 440 standard rows, then the 70 private rows with
// type 2, then the 51 newer rows. Both HoldsEveryRowOnceInOrderWithItsCodes and
// PrefixSearchWalksOnInTableOrder index the result by row number minus one.
std::vector<ExpectedRow> ExpectedRows() {
    std::vector<ExpectedRow> rows;
    for (const RowRange& range : kStandardRows) {
        std::vector<std::string> uids;
        const std::string text = range.uids;
        // The loop condition allows start == size, so the last piece, which has no "; " after it,
        // is still expanded. For "1.9", end becomes 3, the piece is "1.9", and start becomes 5,
        // which ends the loop.
        for (std::size_t start = 0; start <= text.size();) {
            std::size_t end = text.find("; ", start);
            if (end == std::string::npos) end = text.size();
            ExpandPiece(text.substr(start, end - start), uids);
            start = end + 2;
        }
        // These checks report a table mistake against its uids text but do not stop the build, so
        // one bad range can shift every later comparison.
        EXPECT_EQ(static_cast<int>(rows.size()) + 1, range.first) << range.uids;
        EXPECT_EQ(static_cast<int>(uids.size()), range.last - range.first + 1) << range.uids;
        for (const std::string& uid : uids) rows.push_back({uid, range.type, range.group});
    }
    for (const PrivateRow& row : kPrivateRows) rows.push_back({row.uid, 2, row.group});
    for (const NewerRow& row : kNewerRows)
        rows.push_back({std::string("1.2.840.10008.") + row.uid, row.type, row.group});
    return rows;
}

// A full registry of its own, reporting to a log in a temporary folder.
class Registry : public ::testing::Test {
  protected:
    // Members are initialised in declaration order, so logs exists before log is opened in its
    // path, and log exists before sop keeps its address. Reordering the fields would hand sop or
    // log an unbuilt object. level 1 is the default; TracedRegistry passes 4.
    explicit Registry(unsigned level = 1)
        : log(TextFromUtf8(logs.path()), u"", level, u"registry test", 0), sop(&log) {
        sop.AddAllSOPs();
    }
    // Prints a marker line, then reads the whole log file from disk. The result therefore holds
    // everything logged since the fixture was built, plus one marker per earlier call.
    std::string LogText() {
        log.Print("end of test");
        return ReadAll(TextToUtf8(log.GetFilePath()));
    }
    // A substring search over the whole log, so it matches a line written by any earlier step of
    // the same test, not only the latest call.
    bool Logged(const std::string& line) { return LogText().find(line) != std::string::npos; }

    TempFolder logs, files;
    LogFile log;
    DICOMSOP sop;
};

// ---- the rows ----

TEST_F(Registry, HoldsEveryRowOnceInOrderWithItsCodes) {
    // ExpectedRows itself checks the table ranges, so a wrong range fails here before any registry
    // row is compared.
    const std::vector<ExpectedRow> expected = ExpectedRows();
    ASSERT_EQ(expected.size(), 561u);
    ASSERT_EQ(sop.GetCount(), 561);
    ASSERT_EQ(DICOMSOP::FullCount, 561);
    std::set<std::string> seen;
    // i is the 0-based index that GetEntry and FindUID use; the messages print i + 1, the row
    // number used by the tables.
    for (int i = 0; i < 561; ++i) {
        const SOPEntry* row = sop.GetEntry(i);
        ASSERT_NE(row, nullptr);
        const std::string uid = Narrow(row->UID);
        EXPECT_EQ(uid, expected[i].uid) << "row " << i + 1;
        EXPECT_EQ(row->Type, expected[i].type) << "row " << i + 1 << " " << uid;
        EXPECT_EQ(row->Group, expected[i].group) << "row " << i + 1 << " " << uid;
        EXPECT_NE(row->Name[0], u'\0') << "row " << i + 1 << " has no name";
        EXPECT_TRUE(seen.insert(uid).second) << uid << " twice";
        // Because the seen set has just proved the UID unique, FindUID must return this very index
        // and no earlier row.
        EXPECT_EQ(sop.FindUID(row->UID), i) << uid;
    }
    // Private rows are compared by exact name because their names are written out in kPrivateRows;
    // the standard rows are only checked to have some name.
    for (std::size_t i = 0; i < std::size(kPrivateRows); ++i)
        EXPECT_EQ(Narrow(sop.GetEntry(static_cast<int>(440 + i))->Name), kPrivateRows[i].name);
    // Indices just past either end of the 561 rows give null rather than a row.
    EXPECT_EQ(sop.GetEntry(561), nullptr);
    EXPECT_EQ(sop.GetEntry(-1), nullptr);
    // Add logs "DICOMSOP::Add, ..." when it refuses a row, so no such line means that AddAllSOPs
    // had every one of its rows accepted.
    EXPECT_FALSE(Logged("DICOMSOP::Add"));
}

TEST_F(Registry, NamesComeFromTheUIDRegistry) {
    const struct {
        const char* uid;
        const char* name;
    } cases[] = {
        {"1.2.840.10008.1.1", "Verification SOP Class"},
        {"1.2.840.10008.1.2.1", "Explicit VR Little Endian"},
        {"1.2.840.10008.5.1.4.1.1.481.5", "RT Plan Storage"},
        {"1.2.840.10008.1.3.10", "Media Storage Directory Storage"},
        // Retired UIDs say so, which keeps a retired class apart from its successor of the same name.
        {"1.2.840.10008.5.1.4.1.1.3", "Ultrasound Multi-frame Image Storage (Retired)"},
        {"1.2.840.10008.5.1.4.1.1.3.1", "Ultrasound Multi-frame Image Storage"},
        {"1.2.840.10008.5.1.4.1.1.3.2", "Ultrasound Multi-frame Image Storage (Unregistered)"},
        // Rows of the newer registry.
        {"1.2.840.10008.1.2.4.201", "High-Throughput JPEG 2000 Image Compression (Lossless Only)"},
        {"1.2.840.10008.1.2.4.112", "JPEG XL"},
        {"1.2.840.10008.1.2.4.100.1", "Fragmentable MPEG2 Main Profile / Main Level"},
        {"1.2.840.10008.1.2.8.1", "Deflated Image Frame Compression"},
        {"1.2.840.10008.5.1.4.1.1.6.3", "Photoacoustic Image Storage"},
        {"1.2.840.10008.5.1.4.1.1.66.7", "Label Map Segmentation Storage"},
    };
    // GetName looks the UID up in the full registry, so each name here also pins which row answers
    // for that UID.
    for (const auto& c : cases) EXPECT_EQ(Narrow(sop.GetName(U(c.uid))), c.name) << c.uid;
}

// ---- queries ----

TEST_F(Registry, Queries) {
    // Each case fixes every query at once. For an unknown UID, GetName gives the text "0", GetType
    // and GetGroup give 0, and GetSOPClass gives null.
    const struct {
        const char* uid;
        int index;
        const char* name;
        int type, group;
    } cases[] = {
        {"1.2.840.10008.1.2.1", 2, "Explicit VR Little Endian", 0, 2},
        {"1.2.840.10008.5.1.4.1.1.2", 150, "CT Image Storage", 1, 1},
        {"1.2.840.10008.5.1.4.1.1.481.2", 299, "RT Dose Storage", 8, 1},
        {" 1.2.840.10008.1.1 ", 0, "Verification SOP Class", 0, 0},
        {"\t\r\n1.2.840.10008.1.1\x01", 0, "Verification SOP Class", 0, 0},
        {"1.3.46.670589.5.0.1", 480, "Private Philips Volume Storage (Retired)", 2, 1},
        {"2.16.840.1.113709.1.2.2", 508, "COMPRESS_EXPRESS TRANSFER SYNTAX", 2, 1},
        {"1.2.840.10008.1.2.4.203", 523, "High-Throughput JPEG 2000 Image Compression", 0, 2},
        {"1.2.840.10008.5.1.4.1.1.9.1.4", 531, "General 32-bit ECG Waveform Storage", 13, 0},
        // Unknown, empty once trimmed, a prefix or an extension of a known UID: no row.
        {"9.9", -1, "0", 0, 0},
        {"", -1, "0", 0, 0},
        {"   ", -1, "0", 0, 0},
        {"1.2.840.10008.1", -1, "0", 0, 0},
        {"1.2.840.10008.1.1.0", -1, "0", 0, 0},
        {"1.2.840.10008.1.1 1", -1, "0", 0, 0},
    };
    for (const auto& c : cases) {
        const std::u16string uid = U(c.uid);
        EXPECT_EQ(sop.FindUID(uid), c.index) << c.uid;
        EXPECT_EQ(Narrow(sop.GetName(uid)), c.name) << c.uid;
        EXPECT_EQ(sop.GetType(uid), c.type) << c.uid;
        EXPECT_EQ(sop.GetGroup(uid), c.group) << c.uid;
        // GetSOPClass must return the same row pointer that GetEntry gives for the found index,
        // not a copy.
        EXPECT_EQ(sop.GetSOPClass(uid), c.index < 0 ? nullptr : sop.GetEntry(c.index)) << c.uid;
    }
    // A text longer than a row can hold matches no row, and a zero ends the text as it ends a row's.
    EXPECT_EQ(sop.FindUID(u"1.2.840.10008.1.1" + std::u16string(200, u'0')), -1);
    // The 22 characters hold a zero right after "1.2.840.10008.1.1". Only the part before the zero
    // is compared, so the lookup finds row 0.
    EXPECT_EQ(sop.FindUID(std::u16string(u"1.2.840.10008.1.1\0junk", 22)), 0);
}

// A table of its own with one row, so that case handling is seen without the standard rows. Add
// returns 1 when it accepts a row.
TEST_F(Registry, CaseRulesOfEachQuery) {
    // Lookups ignore ASCII case; the prefix search does not.
    DICOMSOP letters;
    ASSERT_EQ(letters.Add(u"1.2.ABC", u"Letters", 13, 1), 1);
    EXPECT_EQ(letters.FindUID(u" 1.2.abc "), 0);
    // The only row has type 13, the code of the waveform rows. Case is ignored here, but the
    // trailing blank in the next call is not trimmed, so that call gives 0.
    EXPECT_EQ(letters.IsWaveform(u"1.2.abc"), 1);
    EXPECT_EQ(letters.IsWaveform(u"1.2.ABC "), 0);
    EXPECT_EQ(Narrow(letters.FindFirstUID(u"1.2.a")), "");
    // FindFirstUID compares case-sensitively, so "1.2.a" finds nothing while "1.2.A" finds the
    // row.
    EXPECT_EQ(Narrow(letters.FindFirstUID(u"1.2.A")), "1.2.ABC");
    // The one-row table holds no PDF row, yet the answer is 1; IsPDF therefore compares the given
    // text with that single UID exactly. A trailing blank or the neighbouring 104.2 gives 0.
    EXPECT_EQ(letters.IsPDF(u"1.2.840.10008.5.1.4.1.1.104.1"), 1);
    EXPECT_EQ(letters.IsPDF(u"1.2.840.10008.5.1.4.1.1.104.1 "), 0);
    EXPECT_EQ(letters.IsPDF(u"1.2.840.10008.5.1.4.1.1.104.2"), 0);
}

// Unlike FindUID, IsWaveform trims nothing on either side. A CT row (type 1) and an empty text
// both give 0.
TEST_F(Registry, IsWaveformTakesTheUIDAsGiven) {
    EXPECT_EQ(sop.IsWaveform(u"1.2.840.10008.5.1.4.1.1.9.1.1"), 1);
    EXPECT_EQ(sop.IsWaveform(u"1.2.840.10008.5.1.4.1.1.9.8.1"), 1);
    EXPECT_EQ(sop.IsWaveform(u"1.2.840.10008.5.1.4.1.1.9.1.1 "), 0);
    EXPECT_EQ(sop.IsWaveform(u" 1.2.840.10008.5.1.4.1.1.9.1.1"), 0);
    EXPECT_EQ(sop.IsWaveform(u"1.2.840.10008.5.1.4.1.1.2"), 0);
    EXPECT_EQ(sop.IsWaveform(u""), 0);
}

TEST_F(Registry, PrefixSearchWalksOnInTableOrder) {
    // Before any FindFirstUID there is no stored prefix, so FindNextUID gives an empty text.
    EXPECT_EQ(Narrow(sop.FindNextUID()), "") << "no search started";
    const std::vector<ExpectedRow> rows = ExpectedRows();
    std::vector<std::string> expected;
    // Rows 2 to 46 run from 1.2.840.10008.1.2 to 1.2.840.10008.1.2.7.3; row 47,
    // 1.2.840.10008.1.3.10, is the first that does not start with the prefix.
    for (int row = 2; row <= 46; ++row) expected.push_back(rows[row - 1].uid);
    // A plain text prefix: 1.2.840.10008.1.20 and the four rows below it match too, then the newer
    // transfer syntaxes after the private rows.
    for (int row = 79; row <= 83; ++row) expected.push_back(rows[row - 1].uid);
    for (int row = 511; row <= 527; ++row) expected.push_back(rows[row - 1].uid);
    ASSERT_EQ(expected.front(), "1.2.840.10008.1.2");
    // The 45 rows 2 to 46 occupy indices 0 to 44, so index 45 must be row 79, the first of the
    // 1.20 rows.
    ASSERT_EQ(expected[45], "1.2.840.10008.1.20");

    std::vector<std::string> walked{Narrow(sop.FindFirstUID(u"1.2.840.10008.1.2"))};
    // Collects results until the first empty text. The two calls after the loop show that a
    // finished walk keeps answering empty instead of wrapping around.
    for (std::string uid; !(uid = Narrow(sop.FindNextUID())).empty();) walked.push_back(uid);
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(Narrow(sop.FindNextUID()), "");
    EXPECT_EQ(Narrow(sop.FindNextUID()), "");

    // A new search starts over; FindUID from a start row keeps the search's prefix.
    EXPECT_EQ(Narrow(sop.FindFirstUID(u"1.2.840.10008.1.1")), "1.2.840.10008.1.1");
    // The second argument is a start index. The match is the first UID at or after index 0 that
    // begins with the given text. FindNextUID afterwards still walks 1.2.840.10008.1.1 and not the
    // 481 prefix, so this call does not replace the stored search.
    EXPECT_EQ(Narrow(sop.FindUID(u"1.2.840.10008.5.1.4.1.1.481", 0)), "1.2.840.10008.5.1.4.1.1.481.1");
    EXPECT_EQ(Narrow(sop.FindNextUID()), "") << "the search prefix stays 1.2.840.10008.1.1";
    EXPECT_EQ(Narrow(sop.FindFirstUID(u"9.9")), "");
    EXPECT_EQ(Narrow(sop.FindNextUID()), "");
    // Starting at index 1 skips the only matching row. A negative start acts like 0, and a start
    // far beyond the table finds nothing.
    EXPECT_EQ(Narrow(sop.FindUID(u"1.2.840.10008.1.1", 1)), "");
    EXPECT_EQ(Narrow(sop.FindUID(u"1.2.840.10008.1.1", -5)), "1.2.840.10008.1.1");
    EXPECT_EQ(Narrow(sop.FindUID(u"1.2.840.10008.1.1", 100000)), "");
}

TEST_F(Registry, AddRefusesEmptyTextsAndCutsLongOnes) {
    // Shares the fixture's log but starts empty, so FindUID on it gives -1.
    DICOMSOP own(&log);
    EXPECT_EQ(own.FindUID(u"1.2"), -1) << "empty table";
    // An empty UID or an empty name makes Add return 0 and add nothing. The log line shows the UID
    // and the name separated by " - ", as the expected texts show.
    EXPECT_EQ(own.Add(u"", u"Name", 0, 0), 0);
    EXPECT_EQ(own.Add(u"1.2", u"", 0, 0), 0);
    EXPECT_EQ(own.GetCount(), 0);
    EXPECT_TRUE(Logged("DICOMSOP::Add, empty string ( - Name)"));
    EXPECT_TRUE(Logged("DICOMSOP::Add, empty string (1.2 - )"));

    const std::u16string longUid(200, u'7');
    // Over-long texts are still accepted: both the 200-character UID and the 300-character name
    // are stored cut to 127 characters.
    ASSERT_EQ(own.Add(longUid, std::u16string(300, u'n'), 5, 6), 1);
    EXPECT_EQ(std::u16string(own.GetEntry(0)->UID), longUid.substr(0, 127));
    EXPECT_EQ(std::u16string(own.GetEntry(0)->Name).size(), 127u);
    EXPECT_EQ(own.FindUID(longUid.substr(0, 127)), 0);
    // Because the stored UID is cut, only the cut text finds the row; the full 200-character text
    // matches nothing.
    EXPECT_EQ(own.FindUID(longUid), -1);

    // The first row of a UID answers for it.
    ASSERT_EQ(own.Add(u"1.2.3", u"First", 1, 1), 1);
    // A repeated UID is still accepted (Add returns 1), but lookups stop at the earlier row, index
    // 1, whose name is "First".
    ASSERT_EQ(own.Add(u"1.2.3", u"Second", 2, 2), 1);
    EXPECT_EQ(own.FindUID(u"1.2.3"), 1);
    EXPECT_EQ(Narrow(own.GetName(u"1.2.3")), "First");
}

// ---- the SOP class of a buffer ----

TEST_F(Registry, ReadSOPClassFromBuffers) {
    const std::string ct = "1.2.840.10008.5.1.4.1.1.2";
    // A Part 10 buffer: preamble, then a file meta group whose Media Storage SOP Class UID is the
    // CT class.
    const Bytes withMeta = DicomBuilder().Preamble().Meta("1.2.840.10008.1.2.1", "1.2.3", ct).bytes();
    const Bytes explicitOnly = DicomBuilder().Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.4").bytes();
    // Only explicit VR little endian data sets are read without file meta, so the implicit and big
    // endian versions below expect an empty result.
    const Bytes implicitOnly = DicomBuilder(Encoding::ImplicitLittle).Text(0x0008, 0x0016, "UI", ct).bytes();
    const Bytes bigOnly = DicomBuilder(Encoding::ExplicitBig).Text(0x0008, 0x0016, "UI", ct).bytes();
    // A zero-length (0002,0002) does not end the search; the data set's (0008,0016) that follows
    // is returned.
    const Bytes emptyMeta = Concat({DicomBuilder().Element(0x0002, 0x0002, "UI", {}).bytes(), explicitOnly});
    // Unlike the lookups, ReadSOPClass keeps the value as stored, trailing blank included.
    const Bytes blankPadded = DicomBuilder().Element(0x0002, 0x0002, "UI", TextBytes("1.2.3 ")).bytes();
    const Bytes zeroInside =
        DicomBuilder().Element(0x0002, 0x0002, "UI", TextBytes(std::string("1.2\0x9", 6))).bytes();
    Bytes cut = withMeta;
    // Dropping the last 30 bytes leaves (0002,0002) whole, so the value is still found even though
    // the meta group is incomplete.
    cut.resize(cut.size() - 30); // ends inside the meta group, past (0002,0002)
    // The header declares a 40-byte value but only 5 bytes follow. In the expected log line, 40 is
    // that declared length and 13 is the 8-byte header plus the 5 bytes.
    Bytes tooLong = DicomBuilder().Header(0x0002, 0x0002, "UI", 40).Raw("1.2.3").bytes();
    const Bytes tagAtEnd = {0x00, 0x02, 0x00, 0x02, 0x00, 0x55, 0x49, 0x04};
    const struct {
        const char* name;
        Bytes bytes;
        std::string expected;
        const char* logLine;
    } cases[] = {
        {"file meta", withMeta, ct, nullptr},
        {"explicit data set", explicitOnly, "1.2.840.10008.5.1.4.1.1.4", nullptr},
        {"implicit data set", implicitOnly, "", nullptr},
        {"big endian data set", bigOnly, "", nullptr},
        {"empty meta value, then the data set's", emptyMeta, "1.2.840.10008.5.1.4.1.1.4", nullptr},
        {"blank padding stays", blankPadded, "1.2.3 ", nullptr},
        {"value ends at a zero", zeroInside, "1.2", nullptr},
        {"meta group cut", cut, ct, nullptr},
        {"value past the end", tooLong, "", "GetSOPClass, not enough data to read SOP class (8,40,13)"},
        {"length past the end", tagAtEnd, "", "GetSOPClass, cannot read tag-size (7,8)"},
        {"five bytes", {0x02, 0x00, 0x02, 0x00, 0x55}, "", nullptr},
        {"nothing", {}, "", nullptr},
    };
    for (const auto& c : cases) {
        // Every case goes through the same fixture, so a log line checked here may also have been
        // written by an earlier case.
        EXPECT_EQ(sop.ReadSOPClass(c.bytes.data(), c.bytes.size()), c.expected) << c.name;
        if (c.logLine != nullptr) {
            EXPECT_TRUE(Logged(c.logLine)) << c.name << ": " << c.logLine;
        }
    }
    // A null pointer with a non-zero size gives an empty result and logs that size.
    EXPECT_EQ(sop.ReadSOPClass(kNoData, 12), "");
    EXPECT_TRUE(Logged("GetSOPClass, no data (12)"));
}

// ---- the SOP class of a file ----

TEST_F(Registry, ReadSOPClassFromFiles) {
    const std::string ct = "1.2.840.10008.5.1.4.1.1.2";
    const std::string part10 = files.Write("part10.dcm", DicomBuilder()
                                                             .Preamble()
                                                             .Meta("1.2.840.10008.1.2.1", "1.2.3", ct)
                                                             .Text(0x0010, 0x0010, "PN", "A^B")
                                                             .bytes());
    const std::string noPreamble =
        files.Write("raw.dcm", DicomBuilder().Text(0x0008, 0x0016, "UI", ct).bytes());
    const std::string dicomdir = files.Write(
        "DICOMDIR",
        DicomBuilder().Preamble().Meta("1.2.840.10008.1.2.1", "1.2.3", "1.2.840.10008.1.3.10").bytes());
    // The second argument asks for the preamble check. A Part 10 file passes with it or without
    // it.
    EXPECT_EQ(sop.ReadSOPClass(U(part10), 1), ct);
    EXPECT_EQ(sop.ReadSOPClass(U(part10), 0), ct);
    // Without the check, a file holding a bare data set is read from its first byte.
    EXPECT_EQ(sop.ReadSOPClass(U(noPreamble), 0), ct);
    EXPECT_EQ(sop.IsDICOMDIR(U(dicomdir), 1), 1);
    EXPECT_EQ(sop.IsDICOMDIR(U(part10), 1), 0);

    // With the check, the same file is rejected and its size and path are logged.
    EXPECT_EQ(sop.ReadSOPClass(U(noPreamble), 1), "");
    EXPECT_TRUE(Logged("GetSOPClass, file is too short (" + std::to_string(fs::file_size(noPreamble)) +
                       ", '" + noPreamble + "')"));
    const Bytes notDicom(200, 'x');
    const std::string other = files.Write("other.bin", notDicom);
    // 200 bytes of 'x' are long enough but fail the preamble check. The three log lines that
    // follow are written for this single call.
    EXPECT_EQ(sop.ReadSOPClass(U(other), 1), "");
    EXPECT_TRUE(Logged("GetSOPClass, file is not a DICOM file ('" + other + "')"));
    EXPECT_TRUE(Logged("GetSOPClass, no data (200)"));
    EXPECT_TRUE(Logged("GetSOPClass, filename '" + other + "'"));

    EXPECT_EQ(sop.ReadSOPClass(u"", 0), "");
    EXPECT_TRUE(Logged("GetSOPClass, filename is empty"));
    EXPECT_EQ(sop.ReadSOPClass(U(files.path() + "/missing.dcm"), 0), "");
    EXPECT_TRUE(Logged("GetSOPClass, cannot read file '" + files.path() + "/missing.dcm'"));
    // A folder path gives an empty result; no log line is checked for it.
    EXPECT_EQ(sop.ReadSOPClass(U(files.path()), 0), "") << "a folder";
}

TEST_F(Registry, ShortFileLogsItsThreeLines) {
    // 100 zero bytes are shorter than the file's minimum length under the preamble check, so the
    // file is rejected as too short.
    const std::string path = files.Write("short.dcm", Bytes(100, 0));
    EXPECT_EQ(sop.ReadSOPClass(U(path), 1), "");
    const std::string text = LogText();
    const std::string lines[] = {"GetSOPClass, file is too short (100, '" + path + "')",
                                 "GetSOPClass, no data (100)", "GetSOPClass, filename '" + path + "'"};
    // Each search starts where the previous line was found, so the three lines must appear in this
    // order.
    std::size_t at = 0;
    for (const std::string& line : lines) {
        at = text.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << " in order in\n" << text;
    }
}

TEST_F(Registry, ReadsNoMoreThanTheFirst4096Bytes) {
    const std::string ct = "1.2.840.10008.5.1.4.1.1.2";
    // A meta group whose (0002,0001) is so long that the SOP class value ends past byte 4,096.
    const auto withFiller = [&](std::size_t filler) {
        return DicomBuilder()
            .Preamble()
            .Element(0x0002, 0x0001, "OB", Bytes(filler, 0))
            .Text(0x0002, 0x0002, "UI", ct)
            .Text(0x0008, 0x0016, "UI", ct)
            .bytes();
    };
    // Preamble 132, (0002,0001) header 12, (0002,0002) header 8: the value starts at 152 + filler.
    const std::string inside = files.Write("inside.dcm", withFiller(4096 - 152 - 26));
    // The filler is 3934 bytes, so the value starts at 4086 and its 26 bytes run past 4,096, as
    // the logged (4086,26,4096) shows. The (0008,0016) copy after it is not used as a fallback.
    const std::string across = files.Write("across.dcm", withFiller(4096 - 152 - 10));
    EXPECT_EQ(sop.ReadSOPClass(U(inside), 1), ct);
    EXPECT_EQ(sop.ReadSOPClass(U(across), 1), "");
    EXPECT_TRUE(Logged("GetSOPClass, not enough data to read SOP class (4086,26,4096)"));
    EXPECT_TRUE(Logged("GetSOPClass, filename '" + across + "'"));

    // Neither tag within the first 4,096 bytes of a large file: nothing, however far the file goes on.
    Bytes large = DicomBuilder()
                      .Preamble()
                      .Element(0x0002, 0x0001, "OB", Bytes(6000, 0))
                      .Text(0x0002, 0x0002, "UI", ct)
                      .bytes();
    // Zero padding to 4 MiB (1 << 22 bytes) shows that a longer file does not make more of it be
    // read.
    large.resize(1 << 22, 0);
    EXPECT_EQ(sop.ReadSOPClass(U(files.Write("large.dcm", large)), 1), "");
}

// pydicom's SOP class of every sample file: the file meta's Media Storage SOP Class UID, or, without file
// meta, the data set's SOP Class UID where it is written in explicit VR little endian.
TEST_F(Registry, AgreesWithPydicomOnItsSampleFiles) {
    std::vector<std::string> samples;
    // Either folder may be missing or empty. A folder that is missing or is not a directory is
    // skipped, and the error code keeps directory_iterator from throwing.
    for (const std::string& folder : {PydicomTestFiles(), PydicomCharsetFiles()}) {
        std::error_code error;
        if (folder.empty() || !fs::is_directory(folder, error)) continue;
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (entry.path().extension() == ".dcm") samples.push_back(entry.path().string());
    }
    if (samples.empty() || !fs::exists(kPython))
        GTEST_SKIP() << "python3-pydicom's sample files are not installed";
    // Each sample path goes on the command line in single quotes. stderr is discarded, so a
    // missing pydicom shows up only as an empty output.
    std::string command = std::string(kPython) + " " + ORVANE_SOURCE_DIR "/tests/lib/SOPClassPeer.py";
    for (const std::string& sample : samples) command += " '" + sample + "'";
    const std::string peer = RunCommand(command + " 2>/dev/null");
    std::istringstream lines(peer);
    int compared = 0, withMeta = 0, empty = 0;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        // Each peer line has six tab-separated fields: path, has-meta flag, meta SOP class, data
        // set SOP class, implicit-VR flag and little-endian flag.
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        ASSERT_EQ(f.size(), 6u) << line;
        const std::string& path = f[0];
        const bool hasMeta = f[1] == "1", implicitVR = f[4] == "1", little = f[5] == "1";
        // pydicom's SOP class counts only when ReadSOPClass could see it: the meta value if there
        // is file meta, else the data set value when it is explicit VR little endian, else
        // nothing.
        std::string expected = hasMeta ? f[2] : (!implicitVR && little ? f[3] : "");
        // A damaged file: one stray byte before an explicit-VR data set without file meta. pydicom takes it
        // for implicit VR and finds nothing; the byte search finds the SOP Class UID that is there.
        if (fs::path(path).filename() == "no_meta.dcm") expected = "1.2.840.10008.5.1.4.1.1.2";
        // Every sample is read without the preamble check; files with meta are read once more with
        // it.
        EXPECT_EQ(sop.ReadSOPClass(U(path), 0), expected) << path;
        if (hasMeta) {
            EXPECT_EQ(sop.ReadSOPClass(U(path), 1), expected) << path << " with preamble check";
            ++withMeta;
        }
        if (expected.empty()) ++empty;
        ++compared;
    }
    // No output lines means pydicom could not be imported, which is treated as a skip rather than
    // a failure.
    if (compared == 0) GTEST_SKIP() << "pydicom is not available to " << kPython;
    // The lower bounds catch a peer that silently reports too few files.
    EXPECT_GE(withMeta, 70);
    EXPECT_GE(empty, 4) << "the implicit and big endian files without meta";
}

// ---- tracing ----

class TracedRegistry : public Registry {
  protected:
    // Level 4 is the log level at which registry operations are traced.
    TracedRegistry() : Registry(4) {}
};

TEST_F(TracedRegistry, EveryOperationTracesAtLevelFour) {
    // Each call only has to write its trace line; its results are not checked.
    sop.GetName(u"1.2.840.10008.1.1");
    sop.FindFirstUID(u"1.2");
    sop.ReadSOPClass(kNoData, 0);
    // "Add" appears because AddAllSOPs adds every row through Add while the fixture is built at
    // level 4.
    for (const char* function : {"AddAllSOPs", "Add", "GetName", "FindFirstUID", "ReadSOPClass"})
        EXPECT_TRUE(Logged(std::string("DICOM_SOP::") + function + "(")) << function;
}

// ---- the process-wide registry ----

// Holds the process-wide registry's log for one test and takes it back afterwards.
class ProcessRegistry : public Registry {
  protected:
    // The derived destructor runs before the fixture's log member is destroyed. It detaches the
    // process-wide registry only if that registry still points at this log.
    ~ProcessRegistry() override {
        if (const auto registry = GetDICOM_SOP(); registry != nullptr && registry->GetLog() == &log)
            registry->SetLog(nullptr);
    }
};

TEST_F(ProcessRegistry, CreatingAgainKeepsTheOldOneForItsHolders) {
    // Makes sure a process-wide registry exists, so that the creation below has an older one to
    // replace.
    EnsureDICOM_SOP(nullptr);
    const std::shared_ptr<DICOMSOP> old = GetDICOM_SOP();
    ASSERT_NE(old, nullptr);
    // Creating again returns 1 and installs a new registry, while the old shared_ptr keeps the
    // previous registry alive.
    EXPECT_EQ(CreateDICOM_SOP(&log), 1);
    const std::shared_ptr<DICOMSOP> fresh = GetDICOM_SOP();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh->GetCount(), DICOMSOP::FullCount);
    EXPECT_EQ(fresh->GetLog(), &log);
    // The old registry still answers whoever holds it.
    EXPECT_EQ(Narrow(old->GetName(u"1.2.840.10008.5.1.4.1.1.481.5")), "RT Plan Storage");
    const std::string text = LogText();
    const std::size_t exists = text.find("DICOMSops, already exists");
    EXPECT_NE(exists, std::string::npos);
    // "Created DICOM SOPs" must come after "already exists", so the replacement is reported after
    // the existing registry is noticed.
    EXPECT_NE(text.find("Created DICOM SOPs", exists), std::string::npos);
    // A DICOM object does not replace a registry that exists.
    { DICOM dicom(nullptr); }
    EXPECT_EQ(GetDICOM_SOP(), fresh);
}

// In a process of its own, so that the first DICOM objects are made here: eight threads make them at once.
TEST(ProcessRegistryDeathTest, FirstObjectsOnSeveralThreadsMakeOneRegistry) {
    // In the threadsafe style the child re-runs the test binary for this test alone, so no other
    // test's registry exists in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // run reports each failure as its own exit code from 3 to 7. std::_Exit ends the child without
    // running static destructors or atexit handlers.
    const auto run = [] {
        // If a registry already exists in the child, there is no first creation to observe.
        if (GetDICOM_SOP() != nullptr) std::_Exit(3);
        TempFolder logs;
        // All eight threads share this one log, so the log should hold exactly one creation line.
        auto log = std::make_unique<LogFile>(TextFromUtf8(logs.path()), u"", 1, u"threads", 0);
        std::vector<std::shared_ptr<DICOMSOP>> seen(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, &log, i] {
                DICOM dicom(log.get());
                seen[i] = GetDICOM_SOP();
            });
        for (std::thread& thread : threads) thread.join();
        // Every thread must see the same full registry: a null, a different pointer or a short
        // table fails with code 4.
        for (const auto& registry : seen)
            if (registry == nullptr || registry != seen[0] || registry->GetCount() != DICOMSOP::FullCount)
                std::_Exit(4);
        // The registry outlives the object's log, so it keeps none; its creation was reported there.
        if (seen[0]->GetLog() != nullptr) std::_Exit(5);
        log->Print("end");
        const std::string text = ReadAll(TextToUtf8(log->GetFilePath()));
        const std::size_t created = text.find("Created DICOM SOPs");
        // Searching again from one past the first hit finds a second creation line if there is
        // one.
        if (created == std::string::npos || text.find("Created DICOM SOPs", created + 1) != std::string::npos)
            std::_Exit(6);
        // The log is destroyed before the registry is queried, which shows that the registry does
        // not use it.
        log.reset();
        if (seen[0]->GetName(u"1.2.840.10008.1.1") != u"Verification SOP Class") std::_Exit(7);
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

} // namespace
