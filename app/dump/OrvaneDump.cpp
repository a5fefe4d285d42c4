// orvane-dump: the console face of Orvane, for scripting, testing and benchmarks; needs no display.
//
// Every mode that works on files given by name reads each of them through ReadFile (one parse path, one way
// of reporting what went wrong) and then does its own part in RunMode; a new mode adds a value to Mode, its
// option in TakeModeOption, a line of help and a case in RunMode.
#include "BatchScan.h"
#include "CommandLine.h"
#include "ConsoleText.h"
#include "CsvOutput.h"
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "ElementTable.h"
#include "Extraction.h"
#include "FileList.h"
#include "FileServices.h"
#include "FrameList.h"
#include "HeaderText.h"
#include "JsonOutput.h"
#include "LogFile.h"
#include "StandardStreams.h"
#include "TemporaryFiles.h"
#include "TextFunctions.h"
#include "UidQuery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Printed whole to stdout by --help, -h or -? (ParseArguments), with nothing else run. Many of its
// sentences restate checks made in CheckUsage, CheckDataUsage and the option takers, so a change
// to one of those rules needs the matching sentence here.
constexpr const char* kUsage =
    "Usage: orvane-dump [--full] [--private-names] [--out FILE] [--log FOLDER [--log-level N]] [--] FILE...\n"
    "       orvane-dump --table [--full] [--log FOLDER [--log-level N]] [--] FILE...\n"
    "       orvane-dump --frames [--full] [--log FOLDER [--log-level N]] [--] FILE...\n"
    "       orvane-dump -fFOLDER [-oFOLDER] [-wWILDCARD] [-s] [-full] [--threads N]\n"
    "                   [--encoding ENCODING] [--log FOLDER [--log-level N]]\n"
    "       orvane-dump --extract GGGG,EEEE [--extract GGGG,EEEE ...] [--only-if-different TEXT] [--full]\n"
    "                   --out FILE [--encoding ENCODING] [--log FOLDER [--log-level N]] [--] FOLDER\n"
    "       orvane-dump --json [--bulk omit] [--meta] [--full] [--log FOLDER [--log-level N]]\n"
    "                   (--files-from[0] LIST | [--] FILE...)\n"
    "       orvane-dump --csv COLUMNS [--csv-safe] [--full] [--threads N] [--status-fd N]\n"
    "                   [--log FOLDER [--log-level N]]\n"
    "                   (-fFOLDER [-s] [-wWILDCARD] | --files-from[0] LIST | [--] FILE...)\n"
    "       orvane-dump --uid UID...\n"
    "       orvane-dump --sop-class FILE...\n"
    "\n"
    "Header text (the default): each file's header as Orvane shows and saves it: title lines, the heading,\n"
    "then one line per element with tag, VR, size, name and value, items and nested sequences indented by\n"
    "two blanks per level. Printed to stdout as UTF-8 with LF line ends; control characters in values and\n"
    "names are shown as escapes (\\n, \\r, \\t, \\x1B, \\u009B; bytes that are not UTF-8 as \\xHH), so that\n"
    "every element stays on one line and nothing reaches the terminal raw.\n"
    "  --out FILE       write the header text file instead (one input file): UTF-16 little endian with\n"
    "                   byte-order mark, CR LF after every line, the values' exact characters, as the\n"
    "                   viewer's Save Header writes it. FILE is written where it points: \"-\" is stdout,\n"
    "                   a device or a pipe (/dev/stdout) is written into directly, a regular file (also\n"
    "                   one a symbolic link names; the link stays) is replaced only once it is complete.\n"
    "                   It may not be a folder, the input file nor any other file recognised as DICOM\n"
    "  --table          print each file's element table instead, one record a line, fields separated by a\n"
    "                   tab: index, level, tag (GGGG,EEEE), VR, length, tag offset, value offset; with\n"
    "                   more than one file, each table follows a line \"==> FILE <==\"\n"
    "  --frames         print where each file's pixel data lies instead: a line naming the file and its\n"
    "                   (7FE0,0010), then tab-separated records, offsets and lengths in bytes, decimal:\n"
    "                     offset table  OFFSET LENGTH ENTRIES   (encapsulated: the basic offset table)\n"
    "                     table entry   K VALUE                 (its K-th entry)\n"
    "                     fragment      K OFFSET LENGTH         (encapsulated: the K-th fragment's data)\n"
    "                     sequence end  OFFSET                  (the sequence delimitation item)\n"
    "                     frame         K OFFSET LENGTH         (the K-th frame, \"-\" where not known)\n"
    "                   Damage found in the pixel data is named on stderr, a line each, as damage\n"
    "                   (also table entries past the pixel data or going back, frames without a\n"
    "                   fragment); the records are written as they are made, in flat memory.\n"
    "  --private-names  the header text names private elements whose creator the private dictionary\n"
    "                   knows (makers' conformance statements) instead of [private], and shows their\n"
    "                   values stored as UN by its VR; the creator elements are named PrivateCreator\n"
    "  --full           full scan: parse past the top-level pixel data to the end of the file\n"
    "  --               ends the options: every later argument is a file name\n"
    "  -                as FILE: the file read from stdin (cat f.dcm | orvane-dump -), copied first into\n"
    "                   a temporary file without a name, as long as the temporary folder keeps half its\n"
    "                   free space; named \"-\" in messages and header text (a file named - is ./-);\n"
    "                   for the header text, --table, --frames and --json\n"
    "\n"
    "Batch, the viewer's command-line scan without a display (each value may also follow as the next\n"
    "argument, as in -f FOLDER):\n"
    "  -fFOLDER         parse every DICOM file in FOLDER and write its header text file\n"
    "  -oFOLDER, -o FOLDER, --output FOLDER\n"
    "                   the folder for the header text files, made when missing; without it each one is\n"
    "                   written next to its source, SOURCE.nnnnnn.txt (on a terminal the last line says\n"
    "                   how many were written and where)\n"
    "  -wWILDCARD       only files whose names match WILDCARD (\"*\" and \"?\", any case; default *.*)\n"
    "  -s               search the sub-folders too (symbolic links to folders are not followed)\n"
    "  -full            full scan, as --full\n"
    "  --threads N      files parsed and written at the same time (default 0: one per core, at most\n"
    "                   eight; with --log always 1)\n"
    "  --encoding ENCODING\n"
    "                   the header text files' form: utf-16 (the default: the header text file format)\n"
    "                   or utf-8 (UTF-8 with LF line ends and no byte-order mark, control characters\n"
    "                   shown as escapes, the lines orvane-dump prints: what grep and diff read)\n"
    "  The header text of the n-th DICOM file found goes to OUTPUT/NAME.nnnnnn.txt (SOURCE.nnnnnn.txt\n"
    "  without -o), in the header text file format, each written whole or not at all (but not flushed to\n"
    "  the disk one by one: after a power failure, run the batch again). These names are the program's:\n"
    "  whatever is at them, a symbolic link too, is replaced, never followed. Each thread holds\n"
    "  one file at a time, and the threads share one memory budget of 1 GiB, so memory stays flat; the\n"
    "  files are numbered and their problems reported in the order they are found, whatever the threads;\n"
    "  progress is shown on stderr when that is a terminal. A batch holds the folder it writes into: a\n"
    "  second batch into it is refused (exit 2); on a full disk it stops at the first file it cannot write.\n"
    "\n"
    "Element extraction, the viewer's \"Extract DICOM groups from folder\" without a display:\n"
    "  --extract GGGG,EEEE\n"
    "                   extract the element (GGGG,EEEE), group and element in hexadecimal; one pair per\n"
    "                   --extract, kept in the order given (a pair given twice counts once)\n"
    "  --only-if-different TEXT\n"
    "                   write an element only when its value differs from TEXT: the value's bytes (up to\n"
    "                   its first zero byte, at most 1024) are compared exactly with TEXT in Windows-1252,\n"
    "                   so \"CT\" skips the value CT and not \"CT \"; it applies to every pair\n"
    "  --out FILE       the extraction file to write (required), where it points as for the header\n"
    "                   text: \"-\" is stdout, a device or a pipe gets the lines as they are made, a\n"
    "                   regular file (or a link's) is replaced when complete; never a DICOM file or a\n"
    "                   folder\n"
    "  --encoding ENCODING\n"
    "                   utf-16 (the default, the viewer's file) or utf-8 (UTF-8, LF, no byte-order mark)\n"
    "  Every file under FOLDER, in every sub-folder (symbolic links to folders are not followed), is read\n"
    "  one at a time; each DICOM file holding a requested element adds its full path after a blank, a line\n"
    "  per element, \"(0xgggg),(0xeeee)  VR        LEN : VALUE\", in pair order, then an empty line;\n"
    "  control characters in names and values are shown as escapes (\\r, \\n, \\x1B), so that each\n"
    "  stays one line.\n"
    "  The file is the viewer's, byte for byte (UTF-16 little endian with byte-order mark, CR LF), written\n"
    "  whole when the walk ends or not at all; no DICOM file found: no file, and exit status 1.\n"
    "\n"
    "Headers as data, for scripts, databases, DuckDB, pandas and Spark (UTF-8 on stdout):\n"
    "  --json           each file's data set on one line in the DICOM JSON model (PS3.18 F.2): keys of\n"
    "                   8 hexadecimal digits, \"vr\", \"Value\" (PN as Alphabetic, Ideographic and\n"
    "                   Phonetic groups, AT as 8 hexadecimal digits, IS and DS as numbers where the text\n"
    "                   is one, else as strings), binary values (OB OD OF OL OV OW UN) as \"InlineBinary\"\n"
    "                   (base64, little endian), items as objects; texts through the file's character\n"
    "                   sets. Written as it is read, long values a piece at a time. Every value is\n"
    "                   whole; what JSON cannot hold (numbers of a value whose length is no whole\n"
    "                   number of them, person name groups after the third, a second element of a tag\n"
    "                   in one data set) is left out and named on stderr as damage (exit 3)\n"
    "  --bulk omit      leave the binary values out (their \"vr\" stays)\n"
    "  --meta           the file meta information (group 0002) too\n"
    "  --csv COLUMNS    a table in RFC 4180 CSV (CR LF, quoted where a value holds a comma, a quote or a\n"
    "                   line end): the header line \"path,COLUMNS\", then one row per DICOM file in the\n"
    "                   order found; each field the value as the header text shows it, but whole\n"
    "                   (trailing blanks removed, control characters as its escapes: \\n, \\x1B),\n"
    "                   several values joined by a backslash, an absent attribute empty. The path is\n"
    "                   written so that it names its file: a backslash doubled, control characters\n"
    "                   and bytes that are not UTF-8 as escapes (\\n, \\x1B, \\xFE). Values that start\n"
    "                   with =, +, - or @ are written as they are (a spreadsheet may take them for\n"
    "                   formulas)\n"
    "                   COLUMNS are separated by commas, each a keyword (PatientID), 8 hexadecimal\n"
    "                   digits (00280010), a private element by its creator, GGGG{CREATOR}EE\n"
    "                   (0029{SIEMENS CSA HEADER}10: EE within the creator's block), or a path into\n"
    "                   items (ReferencedImageSequence[0].ReferencedSOPInstanceUID; items from 0, the\n"
    "                   first without [n]). With -f the files of FOLDER (-s, -w as for the batch) are\n"
    "                   read on --threads threads; nothing is written into the folder\n"
    "  --csv-safe       a field that starts with =, +, - or @ gets a single quote before it, so that a\n"
    "                   spreadsheet shows it as text\n"
    "  --files-from LIST\n"
    "                   read the files named in LIST, one path a line (\"-\": stdin; a CR before the LF\n"
    "                   ends the line too); with --json each line is then {\"path\": PATH, \"dataset\":\n"
    "                   {...}} (what read_json of DuckDB and Spark read), a PATH that is not UTF-8\n"
    "                   followed by \"path_bytes\", its bytes in base64. A listed file that is not DICOM\n"
    "                   is named on stderr (exit 1)\n"
    "  --files-from0 LIST, -0\n"
    "                   the same, the paths in LIST each ended by a zero byte (find -print0); -0 makes\n"
    "                   --files-from read such a list\n"
    "  --status-fd N    with --csv, write the account of the files on the open descriptor N when the\n"
    "                   table is done, one line for scripts: \"files=F read=R damaged=D not-dicom=N\n"
    "                   refused=X\" (files met; rows written; of them damaged; not DICOM; not read\n"
    "                   whole). Its exit status as for -f: 1 when X > 0, else 3 when D > 0, else 0\n"
    "\n"
    "UID registry (one line per UID or file, fields separated by a tab):\n"
    "  --uid UID...     each UID's name, type and group codes (the DICOM standard's UIDs as of 2024 and\n"
    "                   makers' private ones); an unknown UID has the name 0. The first line names the\n"
    "                   columns: UID, Name, Type, Group\n"
    "  --sop-class FILE...\n"
    "                   each file's SOP class UID, read from its first 4096 bytes (the meta group's,\n"
    "                   else the data set's in explicit VR little or big endian, else the data set's\n"
    "                   as a parse of those bytes finds it, in implicit VR too), and the UID's name;\n"
    "                   empty fields when none is found\n"
    "\n"
    "  --log FOLDER     write a log of every parse into FOLDER (why a damaged file parsed as it did);\n"
    "                   FOLDER must be a folder or a name where one can be made; only the log's own\n"
    "                   week-old files (LOG_...txt) there are deleted\n"
    "  --log-level N    the log's level (default 1; 4 adds every element read, 8 the first read buffer)\n"
    "  --help           this text\n"
    "  --version        the program's version\n"
    "\n"
    "Problems go to stderr, one line each, naming the file: a file that cannot be read or written, and\n"
    "every piece of damage in a file that was read (\"FILE: damaged: ...\": the file ends inside an "
    "element,\n"
    "a value length runs past the end of the file, bytes were skipped to go on, or the parse stopped at its\n"
    "time limit or at its limit of records).\n"
    "Data sets without meta group are read (implicit VR, or explicit VR little or big endian) when they\n"
    "start with an element of group 0008, or, of any group, when their first three elements read in\n"
    "ascending order (all of them in a shorter file). One whose meta group names the wrong VR form is\n"
    "read in the form\n"
    "its bytes show, with a line \"FILE: read as implicit VR little endian; the meta names ...\" on stderr;\n"
    "it counts as read whole.\n"
    "\n"
    "Everything is written to stdout through one buffer; a write that fails (a full disk, a closed stdout) "
    "is\n"
    "named on stderr (\"stdout: cannot be written: ...\"), ends the run and gives exit status 1.\n"
    "\n"
    "Exit status: 0 all files read (and written) whole; 1 a file could not be read or written (or a UID is\n"
    "unknown, or a file has no SOP class UID); 2 bad usage (or the batch's folder is another batch's);\n"
    "3 every file was read, but one or more are damaged.\n";

// What the program does. Header, Table and Frames work on the files named, Batch and Extract on a folder.
// (--uid and --sop-class are the UID registry's, read by ParseRegistryQuery.)
enum class Mode { Header, Table, Frames, Batch, Extract, Json, Csv };

// The file modes' options, and the viewer's batch options (BatchOptions: -f, -o, -w, -s, -full; --full
// sets the same fullScan).
struct Options : BatchOptions {
    // Header until an option picks another mode; Batch is never set while the arguments are read,
    // only by CheckUsage once -f is known to go with the header text and no file names.
    Mode mode = Mode::Header;
    // Kept rather than reported at once, so that CheckUsage or CheckDataUsage can choose a message
    // naming the options that clash, whatever their order on the command line.
    bool modeClash = false; // two file modes asked for
    // Empty: no log. A name given is checked, and made when missing, by CheckLogFolder before any
    // log is opened.
    std::string logFolder;
    // Passed unchanged to LogFile; ParseArguments takes any decimal number for it.
    unsigned logLevel = 1;
    // Every argument that is not an option: one shorter than two characters, one not starting with
    // '-', and every one after "--". "-" names the copy of stdin; for --extract the single entry
    // is the folder.
    std::vector<std::string> files;
    // The header text file (one input file) or the extraction file (required); checked against the
    // inputs by CheckOutFile.
    std::string outFile;
    bool privateNames = false; // --private-names
    // ParseArguments keeps it between 0 and 1024; it reaches the scans through FolderWalkSettings.
    unsigned threads = 0;      // 0: the batch's default
    // Separate from threads, so that an explicit --threads 0 is still refused where threads do not
    // apply (without -f, with --json, with --extract).
    bool threadsGiven = false;
    // The form of the batch's and the extraction's files; the other modes ignore it, and
    // CheckUsage refuses --encoding with them.
    TextFileEncoding encoding = TextFileEncoding::Utf16CrLf;
    // Set even when the value is rejected, as TakeEncoding sets it before checking.
    bool encodingGiven = false;
    // The extraction's pairs and difference text.
    ExtractRequests requests;
    // No value: every element is written. Each --only-if-different replaces the one before;
    // RunExtract copies it into every request.
    std::optional<std::string> onlyIfDifferent;
    // --json and --csv.
    JsonOptions json;
    // The flags record that the options were given, because json alone cannot tell a default from
    // an explicit choice; they let --bulk and --meta be refused outside --json.
    bool bulkGiven = false, metaGiven = false;
    // Only the raw text here: keywords need the dictionary, which Run loads after the usage
    // checks, and ParseCsvColumns then fills columns.
    std::string columnsText; // --csv COLUMNS, read once the dictionary is loaded
    std::vector<CsvColumn> columns;
    // "-" reads the list from stdin, and then a file argument "-" cannot also come from stdin
    // (ReadFile refuses it).
    std::string filesFrom;      // --files-from LIST
    // CheckDataUsage refuses -0 without --files-from.
    bool filesFromZero = false; // --files-from0 LIST, or -0: the list's paths end with a zero byte
    CsvOptions csv;             // --csv-safe
    bool csvSafeGiven = false;
    // -1: no account written. ParseArguments accepts only a descriptor open while the arguments
    // are read.
    int statusFd = -1; // --status-fd N
};

// The exit status the files earn: 1 when one was not read or written, else 3 when one was damaged, else 0.
class Outcome {
  public:
    // Marks that a file (or an output) was not read or written whole.
    void NotDone() { notDone_ = true; }
    // Marks that a file was read but damage was found in it.
    void Damaged() { damaged_ = true; }
    // Refused as bad usage after the arguments were read (the batch's folder is another batch's).
    void Refused() { refused_ = true; }
    // Refusal outranks the rest, then a file not done, then damage: one damaged file and one
    // unreadable file give 1, damage alone gives 3.
    int Status() const { return refused_ ? 2 : notDone_ ? 1 : damaged_ ? 3 : 0; }

  private:
    // Set only by RunBatch, when the folder it would write into is held by another batch.
    bool refused_ = false;
    bool notDone_ = false;
    bool damaged_ = false;
};

// stdout, which every mode writes through one buffer of about 64 KB. The first write that fails is kept
// (its system error) and what comes after it is dropped: the run stops at the next file and says so.
class Stdout {
  public:
    // The sink of pieces_ is this object's Write, so a full buffer handed on by pieces_ is
    // written, and its failure recorded, the same way as a direct Write.
    Stdout() : pieces_([this](std::string_view piece) { Write(piece); }) {}
    // For writers that take the buffer itself (the JSON writers).
    OutputPieces& Pieces() { return pieces_; }
    // Callers append to this text and then call Written, as PrintHeader and RunCsv do; a direct
    // Write bypasses it, so Pieces().Flush must come first when the two are mixed.
    std::string& Text() { return pieces_.Text(); }
    void Written() { pieces_.Written(); }
    // After the first failure every piece is dropped without a word; a short fwrite counts as a
    // failure.
    void Write(std::string_view piece) {
        // The check on error_ comes first, so that nothing more reaches stdio once a write has
        // failed.
        if (error_ == 0 && std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size()) Fail();
    }
    // Hands everything gathered to the system: before a line on stderr, so that the two keep their order,
    // and before another writer takes the descriptor ("--out -").
    void Flush() {
        // First what pieces_ holds goes through Write into stdio, then fflush hands stdio's buffer
        // to the system; ferror also catches a failure of an earlier buffered write.
        pieces_.Flush();
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) Fail();
    }
    // RunFiles, RunJsonList and RunCsv test it before each file, so a broken stdout ends the run
    // at the next file.
    bool Failed() const { return error_ != 0; }
    // Flushes and closes stdout: false when anything written to it was lost. A stdout closed from the start
    // that was never written to is no failure.
    bool Finish() {
        // The flush records any failure of what was written; only then is the close judged.
        Flush();
        // A close that fails with EBADF is taken as a stdout closed at the start: had anything
        // been written to it, the flush above would already have failed and been recorded.
        if (std::fclose(stdout) != 0 && errno != EBADF) Fail();
        // True only when no failure was recorded, from the first write to the close.
        return !Failed();
    }
    // The reason of the first failure, as main reports it after the run.
    std::string Error() const { return std::strerror(error_); }

  private:
    // Only the first failure is kept, so the reason shown is the one that started the losses.
    void Fail() {
        // A failure that left errno at 0 is stored as EIO, because an error_ of 0 would mean no
        // failure at all.
        if (error_ == 0) error_ = errno != 0 ? errno : EIO;
    }
    int error_ = 0; // before pieces_, whose last flush may still write
    OutputPieces pieces_;
};

// The file named "-": stdin, copied once into a temporary file without a name (no more than the temporary
// folder's free space allows, as for an inflated copy) that is read as any file while the copy is held open.
class StdinCopy {
  public:
    // The path the copy is opened under, made at the first call; empty when stdin could not be copied, with
    // the reason in Error().
    const std::u16string& Path() {
        // Make runs at most once: a second "-" among the files gets the same path, or the same
        // error, and stdin is not read again.
        if (!made_) Make();
        return path_;
    }
    const std::u16string& Error() const { return error_; }

  private:
    // Set before any step, so that a copy that failed also counts as made.
    void Make() {
        made_ = true;
        // The same folder is created in and measured, so the allowance matches where the bytes go.
        const std::u16string folder = GetTempFolder();
        // An empty result means no temporary file; copy_ then carries the reason.
        if (CreateTemporaryFile(folder, u"orvane-stdin_", u".dcm", copy_).empty()) {
            error_ = u"cannot be read: no temporary copy: " + copy_.ErrorMessage();
            return;
        }
        // Its allowance is checked against the running total after each read and before that chunk
        // is written, so a chunk that would pass it is never written.
        const TemporarySpace space(folder);
        // Stdin is read in chunks of 64 KiB.
        std::vector<char> buffer(1 << 16);
        std::uint64_t total = 0;
        for (;;) {
            // A raw read on descriptor 0, past stdio.
            const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
            // A read interrupted by a signal is tried again; any other error ends the copy with
            // the system's reason.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                error_ = u"cannot be read: " + TextFromUtf8(std::strerror(errno));
                return;
            }
            // A read of 0 bytes is the end of stdin; an empty stdin still gives a path, and its
            // parse decides what an empty file is.
            if (got == 0) break;
            // Counted in 64 bits, so a long stream cannot wrap the total.
            total += static_cast<std::uint64_t>(got);
            if (!space.Allows(total)) {
                error_ = u"cannot be read: larger than the temporary folder's free space allows";
                return;
            }
            // A write returning 0 is a failure of the temporary copy.
            if (copy_.Write(buffer.data(), got) == 0) {
                error_ = u"cannot be read: no temporary copy: " + copy_.ErrorMessage();
                return;
            }
        }
        // A path that reaches the copy through its open descriptor; path_ stays empty on every
        // failure above, which is what Path's callers test.
        path_ = DescriptorPath(copy_);
    }

    bool made_ = false;
    FileStream copy_;
    // path_ and error_ are never both set: path_ is made only when the copy succeeded.
    std::u16string path_, error_;
};

// Only the exact argument "-" means stdin; "./-" names an ordinary file.
constexpr std::string_view kStdinName = "-";

// One per run, handed by reference to every mode: options and out are referred to, not owned, and
// outcome gathers the exit status across all files.
struct Context {
    const Options& options;
    // Given to every parse so that implicit-VR elements get their VRs.
    DICOMDataDictionary* dictionary;
    // Null without --log.
    LogFile* log;
    Outcome outcome;
    Stdout& out;
    // Filled by the JSON modes in the action and emptied by ReadAndRun after each file, so a loss
    // is never named for the next one.
    JsonLosses losses; // what the file's JSON line could not hold whole: damage, reported after the line
    // Lives as long as the context, so the copy of stdin stays open while "-" may still be read.
    StdinCopy stdinCopy;
};

// One line on stderr: "NAME: TEXT", both shown safely on a terminal.
void Report(std::string_view name, std::string_view text) {
    // The name is escaped as well as the text, as file names may hold control characters.
    std::string line = ConsoleText(name);
    line += ": ";
    AppendConsoleText(line, text);
    line += '\n';
    // The whole line goes to stderr in one fwrite, so it is not split by other output.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void Report(std::string_view name, std::u16string_view text) {
    // The UTF-8 temporary lives until the end of this statement, long enough for the view passed
    // on.
    Report(name, std::string_view(TextToUtf8(text)));
}

// Returns 2, the exit status of bad usage, so callers can return it as it stands.
int UsageError(std::string_view problem) {
    std::string line = "orvane-dump: ";
    AppendConsoleText(line, problem);
    // Every usage message ends by pointing at the help.
    line += " (see orvane-dump --help)\n";
    std::fputs(line.c_str(), stderr);
    return 2;
}

// The one parse path of the file modes: tests and parses the file, reporting on stderr when it is no DICOM
// file or cannot be read. The parsed object, or nullptr.
std::unique_ptr<DICOM> ReadFile(const std::string& file, Context& context,
                                std::vector<std::u16string>& damage) {
    // The UTF-8 argument as the UTF-16 path the parse takes.
    std::u16string path = TextFromUtf8(file);
    if (file == kStdinName) {
        // When the list is read from stdin, stdin cannot also be a file: the path stays empty and
        // the report below says why; otherwise the copy is made, at the first "-" only.
        path = context.options.filesFrom == kStdinName ? std::u16string() : context.stdinCopy.Path();
        if (path.empty()) {
            Report(file, context.options.filesFrom == kStdinName ? u"cannot be read: stdin holds the list"
                                                                 : context.stdinCopy.Error());
            context.outcome.NotDone();
            return nullptr;
        }
    }
    // The parse is asked to keep the file open (ParsedFile::KeptOpen) and honours --full; the log,
    // when there is one, records why a damaged file parsed as it did.
    BatchFile parsed = ParseBatchFile(path, context.dictionary, context.options.fullScan, context.log,
                                      nullptr, ParsedFile::KeptOpen);
    // Taken even when no object is returned: ReadAndRun then reports these lines; with an object
    // it reports the object's own DamageLines instead.
    damage = std::move(parsed.damage);
    // A data set read in another syntax than its meta group names is read whole: said, but no problem.
    if (!parsed.note.empty()) Report(file, parsed.note);
    switch (parsed.status) {
    // A file that is no DICOM file gets this fixed text and counts as not done.
    case BatchFileStatus::NotDICOM:
        Report(file, "not recognised: No DICOM header detected");
        context.outcome.NotDone();
        return nullptr;
    // An unreadable or empty file is reported with the parse's reason and yields no object.
    case BatchFileStatus::Unreadable:
    case BatchFileStatus::Empty:
        Report(file, parsed.reason);
        context.outcome.NotDone();
        return nullptr;
    case BatchFileStatus::Partial:
        // A parse that stopped without telling where the file is damaged: what was read is still shown.
        if (!parsed.reason.empty()) {
            Report(file, parsed.reason);
            context.outcome.NotDone();
        }
        break;
    case BatchFileStatus::Parsed:
        break;
    }
    // Null for NotDICOM, Unreadable and Empty, and where stdin could not serve.
    return std::move(parsed.dicom);
}

void ReportDamage(const std::string& file, const std::vector<std::u16string>& damage, Context& context) {
    // One line per piece of damage, each prefixed "damaged: ".
    for (const std::u16string& line : damage) Report(file, u"damaged: " + line);
    // Damage sets the outcome once, however many lines there are.
    if (!damage.empty()) context.outcome.Damaged();
}

// The name the header text shows for a file.
std::u16string FullPath(const std::string& file) {
    const std::u16string name = TextFromUtf8(file);
    // "-" stays "-", as the header text names the copy of stdin.
    if (file == kStdinName) return name;
    std::u16string fullPath = GetFullPath(name);
    // A path GetFullPath cannot make is shown as given.
    return fullPath.empty() ? name : fullPath;
}

// The header text on stdout, a line at a time as it is made.
void PrintHeader(DICOM& dicom, const std::string& file, Context& context) {
    // Each line is escaped and appended as it arrives, so no file's header text is held whole in
    // memory.
    Stdout& output = context.out;
    BuildHeader(&dicom, FullPath(file), context.dictionary,
                [&output](HeaderLine&& line) {
                    std::string& text = output.Text();
                    // Two blanks per level; a negative level is treated as 0.
                    text.append(static_cast<std::size_t>(line.level > 0 ? line.level : 0) * 2, ' ');
                    AppendConsoleText(text, line.text);
                    text += '\n';
                    // Tells the buffer that text was added after the line was appended.
                    output.Written();
                },
                nullptr, {.privateNames = context.options.privateNames});
}

// The inputs' identities, which --out may never name.
std::vector<FileIdentity> InputIdentities(const Options& options) {
    // Files whose identity cannot be got (missing ones among them) are left out, so only existing
    // inputs guard --out.
    std::vector<FileIdentity> inputs;
    for (const std::string& file : options.files)
        if (FileIdentity identity; GetFileIdentity(TextFromUtf8(file), identity)) inputs.push_back(identity);
    return inputs;
}

void SaveHeader(DICOM& dicom, const std::string& file, Context& context) {
    HeaderTextWriter writer;
    // Whatever waits in stdout's buffer goes out before the writer opens the target, so that with
    // "--out -" the earlier output comes first.
    context.out.Flush(); // "--out -" writes past stdio
    // The target is resolved again at the moment of writing, against the same inputs CheckOutFile
    // used.
    bool saved = writer.OpenUserOutput(
        ResolveOutputTarget(TextFromUtf8(context.options.outFile), InputIdentities(context.options)));
    if (saved) {
        // Each line goes to the writer, which keeps the values' exact characters rather than
        // escapes.
        BuildHeader(&dicom, FullPath(file), context.dictionary,
                    [&writer](HeaderLine&& line) { writer.Add(line); }, nullptr,
                    {.privateNames = context.options.privateNames});
        // Commit decides whether the file was saved; only a complete header text replaces a
        // regular file.
        saved = writer.Commit();
    }
    if (!saved) {
        // The report names the --out file rather than the input, as the input was read.
        Report(context.options.outFile, u"cannot be written: " + writer.Error());
        context.outcome.NotDone();
    }
}

void PrintTable(const DICOM& dicom, const std::string& file, Context& context) {
    Stdout& output = context.out;
    // The "==> FILE <==" heading comes only with more than one file, so a single table is bare
    // records.
    if (context.options.files.size() > 1) {
        output.Text() += "==> ";
        AppendConsoleText(output.Text(), file);
        output.Text() += " <==\n";
    }
    // The heading sits in the buffer, while the table goes straight through Write; flushing the
    // buffer first keeps the heading before its table.
    output.Pieces().Flush();
    WriteElementTable(dicom, [&output](std::string_view piece) { output.Write(piece); });
}

void PrintFrames(DICOM& dicom, const std::string& file, Context& context) {
    // Reads the layout of the pixel data and the problems met on the way.
    const FrameLayout layout = ReadFrameLayout(dicom);
    // Written as it is made: a claim of millions of frames costs output, not memory.
    WriteFrameLayout(layout, ConsoleText(file),
                     [&context](std::string_view piece) { context.out.Write(piece); });
    // Flushed before the problems go to stderr, so each problem follows the records it concerns.
    context.out.Flush();
    for (const std::string& problem : layout.problems) Report(file, problem);
    // Any problem of the pixel data counts as damage, exit status 3 when nothing worse happened.
    if (!layout.problems.empty()) context.outcome.Damaged();
}

// What each file mode does with a file that was read.
void RunMode(DICOM& dicom, const std::string& file, Context& context) {
    // Only RunFiles calls this; Batch, Extract and Csv have runners of their own and do nothing
    // here.
    switch (context.options.mode) {
    case Mode::Header:
        // Without --out the header text goes to stdout; with it, CheckUsage has made sure there is
        // only one input.
        if (context.options.outFile.empty())
            PrintHeader(dicom, file, context);
        else
            SaveHeader(dicom, file, context);
        break;
    case Mode::Table:
        PrintTable(dicom, file, context);
        break;
    case Mode::Frames:
        PrintFrames(dicom, file, context);
        break;
    case Mode::Json:
        // The losses are kept in the context for ReadAndRun, which names them as damage after the
        // line.
        context.losses = WriteJsonDataSet(dicom, context.options.json, context.out.Pieces());
        // The newline ends the file's JSON line.
        context.out.Text() += '\n';
        break;
    case Mode::Batch:
    case Mode::Extract:
    case Mode::Csv:
        break;
    }
}

// Reads one file and does with it what a file mode does; damage, also what reading the values finds (a
// file changed since its parse), goes to stderr after the output, and a file too large for the memory
// there is is reported and the next one read.
template <typename Action> void ReadAndRun(const std::string& file, Context& context, Action action) {
    // The try also covers the action, so a file that exhausts memory while being written is
    // reported and the next one read.
    try {
        std::vector<std::u16string> damage;
        std::unique_ptr<DICOM> dicom = ReadFile(file, context, damage);
        // Without an object ReadFile has already reported the file, and only the damage lines it
        // gave remain.
        if (dicom != nullptr) {
            action(*dicom);
            // After the action the lines ReadFile gave are replaced by the object's DamageLines,
            // so what reading the values found is counted too.
            damage = DamageLines(*dicom);
            // The JSON losses join the damage and are cleared at once.
            for (const std::string& loss : context.losses) damage.push_back(TextFromUtf8(loss));
            context.losses.clear();
        }
        // Output is flushed before damage is reported, so stderr lines follow the output they
        // concern.
        context.out.Flush();
        ReportDamage(file, damage, context);
    } catch (const std::bad_alloc&) {
        // Cleared so that losses of a file cut short are not named for the next one.
        context.losses.clear();
        // What was gathered before the failure is still handed on, before the report.
        context.out.Flush();
        Report(file, "not enough memory to read it");
        // A file too large for memory counts as not done, not damaged.
        context.outcome.NotDone();
    }
}

void RunFiles(Context& context) {
    for (const std::string& file : context.options.files) {
        // A stdout that failed ends the run before the next file, as nothing more could reach it.
        if (context.out.Failed()) break;
        ReadAndRun(file, context, [&](DICOM& dicom) { RunMode(dicom, file, context); });
    }
}

FileList::Separator ListSeparator(const Options& options) {
    // Zero-separated with --files-from0 or -0, else one path a line.
    return options.filesFromZero ? FileList::Separator::Zero : FileList::Separator::Line;
}

// --json --files-from: each listed file's line holds its path and its data set.
void RunJsonList(Context& context) {
    FileList list;
    // A list that cannot be opened gives no output at all and counts as not done.
    if (!list.Open(context.options.filesFrom, ListSeparator(context.options))) {
        Report(context.options.filesFrom, list.Error());
        context.outcome.NotDone();
        return;
    }
    std::u16string path;
    // The loop ends at the end of the list, at a read error (tested below) or after stdout failed.
    while (!context.out.Failed() && list.Next(path)) {
        // The path goes to ReadAndRun as UTF-8 for reading and reports; the JSON record gets the
        // path as the list gave it.
        ReadAndRun(TextToUtf8(path), context, [&](DICOM& dicom) {
            context.losses = WriteJsonRecord(dicom, path, context.options.json, context.out.Pieces());
            context.out.Text() += '\n';
        });
    }
    // An error left after the loop means a list that could not be read to its end: one more thing
    // not done.
    if (!list.Error().empty()) {
        Report(context.options.filesFrom, list.Error());
        context.outcome.NotDone();
    }
}

// What the folder modes (the batch and --csv -f) take from the options: the walk, the parse and the threads.
BatchSettings FolderWalkSettings(const Options& options) {
    // Only the walk, parse and thread settings; each mode adds its own (output folder, encoding,
    // row maker, path source).
    BatchSettings settings;
    settings.scanFolder = options.scanFolder;
    settings.wildcard = options.wildcard;
    settings.subFolders = options.subFolders;
    settings.fullScan = options.fullScan;
    // 0 is passed as it is, for the scan to choose.
    settings.threads = options.threads;
    return settings;
}

// --status-fd N: the account of a --csv run on descriptor N, one line; refused counts a list that could
// not be read to its end as one more.
void WriteCsvAccount(const BatchScan& batch, unsigned listFailures, Context& context) {
    // For example "files=10 read=8 damaged=1 not-dicom=2 refused=0": ten files met, eight rows,
    // one of them damaged, two not DICOM.
    const std::string line = "files=" + std::to_string(batch.FilesSeen()) +
                             " read=" + std::to_string(batch.HeadersWritten()) +
                             " damaged=" + std::to_string(batch.DamagedFiles()) +
                             " not-dicom=" + std::to_string(batch.NotDICOMFiles()) +
                             " refused=" + std::to_string(batch.FailedFiles() + listFailures) + "\n";
    // The descriptor is written with raw writes, continuing after a partial write until the whole
    // line is out.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(context.options.statusFd, line.data() + done, line.size() - done);
        // A write interrupted by a signal is tried again.
        if (written < 0 && errno == EINTR) continue;
        // Any other failure, or a write of nothing, is reported under "--status-fd N" and counts
        // as not done.
        if (written <= 0) {
            const std::string problem = std::string("cannot be written: ") + std::strerror(errno);
            Report("--status-fd " + std::to_string(context.options.statusFd), std::string_view(problem));
            context.outcome.NotDone();
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

// --csv: the header line, then a row per DICOM file of the folder, the list or the arguments, made on the
// batch's threads and written in found order.
void RunCsv(Context& context) {
    // The scan may run the row maker on several threads; it only reads the options and columns.
    const Options& options = context.options;
    BatchSettings settings = FolderWalkSettings(options);
    const std::vector<CsvColumn>& columns = options.columns;
    // Captured by reference: options and columns outlive the scan, which lives in this function.
    settings.render = [&columns, &options](DICOM& dicom, const std::u16string& path) {
        return CsvRow(dicom, path, columns, options.csv);
    };
    // list and next are declared outside the branches because the path lambdas refer to them for
    // the whole scan.
    FileList list;
    std::size_t next = 0;
    if (!options.filesFrom.empty()) {
        if (!list.Open(options.filesFrom, ListSeparator(options))) {
            Report(options.filesFrom, list.Error());
            context.outcome.NotDone();
            return;
        }
        // With --files-from the scan draws its paths from the list, in list order.
        settings.paths = [&list](std::u16string& path) { return list.Next(path); };
    } else if (!options.scanGiven) {
        // With file arguments the paths are handed out one per call, false after the last.
        settings.paths = [&options, &next](std::u16string& path) {
            if (next >= options.files.size()) return false;
            path = TextFromUtf8(options.files[next++]);
            return true;
        };
    }
    BatchScan batch(settings, context.dictionary, context.log);
    // A scan that cannot start (the folder, say) writes nothing, not even the header line.
    if (!batch.Start()) {
        Report("orvane-dump", batch.Error());
        context.outcome.NotDone();
        return;
    }
    Stdout& out = context.out;
    // The header line goes first, even when no row follows.
    out.Text() += CsvHeaderLine(columns);
    while (!out.Failed() && batch.Step()) {
        // Rows come in found order, whatever the threads.
        out.Text() += batch.StepText();
        out.Written();
        // Flushed only when the step has problems, so each report follows the rows before it
        // without flushing every row.
        if (!batch.StepProblems().empty()) out.Flush();
        for (const BatchProblem& problem : batch.StepProblems())
            Report(TextToUtf8(problem.path), problem.damage ? u"damaged: " + problem.reason : problem.reason);
    }
    // Everything gathered reaches the system before the account is written.
    out.Flush();
    if (!list.Error().empty()) {
        Report(options.filesFrom, list.Error());
        context.outcome.NotDone();
    }
    // A file that could not be read makes the run not done; damage alone gives 3.
    if (batch.Failed()) context.outcome.NotDone();
    if (batch.DamagedFiles() != 0) context.outcome.Damaged();
    // The account is written last, after every count is final; a list that failed part-way adds
    // one to refused.
    if (options.statusFd >= 0) WriteCsvAccount(batch, list.Error().empty() ? 0 : 1, context);
}

// Where the batch's header text files went, a line for the terminal: without -o they lie beside their
// sources, where no one would look for them.
void ShowWhereWritten(std::uint32_t written, const Options& options, std::FILE* stream) {
    // No line when nothing was written.
    if (written == 0) return;
    // Without -o the files lie beside their sources, so the scan folder is named; with it, the
    // output folder.
    const bool beside = options.outputFolder.empty();
    const std::u16string folder = GetFullPath(beside ? options.scanFolder : options.outputFolder);
    // For example "12 header text files (NAME.nnnnnn.txt) written into /data/out".
    std::fprintf(stream, "%u header text files (NAME.nnnnnn.txt) written %s %s\n", written,
                 beside ? (options.subFolders ? "beside their sources, under" : "beside their sources, in")
                        : "into",
                 ConsoleText(folder).c_str());
}

// An output folder (-o) that does not exist yet is made, with its missing parents; one that cannot be
// made is named by the batch's start.
void MakeOutputFolder(const Options& options) {
    // Only a missing folder is made; anything else at that name is left for the batch's start to
    // judge.
    if (options.outputFolder.empty() || GetFileStatus(options.outputFolder).kind != FileKind::Missing) return;
    // Its result is not tested here: a folder that could not be made is named when the batch
    // starts.
    CreateDirectory(options.outputFolder);
}

// The batch: walks the folder, writes a header text file per DICOM file; progress on a terminal's stderr.
void RunBatch(Context& context) {
    const Options& options = context.options;
    BatchSettings settings = FolderWalkSettings(options);
    // Only the batch writes files, so only it gets the output folder and the encoding.
    settings.outputFolder = options.outputFolder;
    settings.encoding = options.encoding;
    // Made before the batch starts, so its start finds the folder.
    MakeOutputFolder(options);
    BatchScan batch(settings, context.dictionary, context.log);
    if (!batch.Start()) {
        Report("orvane-dump", batch.Error());
        // A folder held by another batch is bad usage (exit 2); any other start failure counts as
        // not done.
        if (batch.FolderInUse())
            context.outcome.Refused();
        else
            context.outcome.NotDone();
        return;
    }
    // Progress and the summary are shown only when stderr is a terminal; problems are reported
    // either way.
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    using Clock = std::chrono::steady_clock;
    // A second in the past, so the first step shows progress at once.
    auto lastShown = Clock::now() - std::chrono::seconds(1);
    bool lineShown = false;
    // Carriage return and erase to end of line remove the progress line, so that a report or the
    // next progress starts on a clean line.
    const auto clearLine = [&] {
        if (lineShown) std::fputs("\r\033[K", stderr);
        lineShown = false;
    };
    // The progress line has no line end and is flushed at once, so that the next one can overwrite
    // it.
    const auto showProgress = [&] {
        clearLine();
        std::fprintf(stderr, "%u files seen, %u DICOM, %u written  %s", batch.FilesSeen(), batch.DICOMFound(),
                     batch.HeadersWritten(), ConsoleText(batch.CurrentFolder()).c_str());
        std::fflush(stderr);
        lineShown = true;
    };
    while (batch.Step()) {
        // The progress line is erased only when the step has something to report.
        if (!batch.StepProblems().empty()) clearLine();
        for (const BatchProblem& problem : batch.StepProblems()) {
            const std::string path = TextToUtf8(problem.path);
            Report(path, problem.damage ? u"damaged: " + problem.reason : problem.reason);
        }
        // Progress is redrawn at most every 100 ms, however fast the files come.
        if (terminal && Clock::now() - lastShown >= std::chrono::milliseconds(100)) {
            lastShown = Clock::now();
            showProgress();
        }
    }
    // The summary and where the files went are shown only on a terminal, after the last progress
    // line is erased.
    if (terminal) {
        clearLine();
        std::fprintf(
            stderr,
            "%u files seen, %u DICOM files (%u damaged), %u not DICOM, %u header text files written, %u "
            "problems\n",
            batch.FilesSeen(), batch.DICOMFound(), batch.DamagedFiles(), batch.NotDICOMFiles(),
            batch.HeadersWritten(), batch.ProblemCount());
        ShowWhereWritten(batch.HeadersWritten(), options, stderr);
    }
    // A file not read or written makes the run not done; damage alone gives 3.
    if (batch.Failed()) context.outcome.NotDone();
    if (batch.DamagedFiles() != 0) context.outcome.Damaged();
}

// The extraction: walks the folder, writes the one extraction file; progress on a terminal's stderr.
void RunExtract(Context& context) {
    const Options& options = context.options;
    ExtractionSettings settings;
    // CheckUsage leaves exactly one argument, the folder.
    settings.folder = TextFromUtf8(options.files.front());
    settings.outputFile = TextFromUtf8(options.outFile);
    settings.requests = options.requests;
    // One difference text applies to every pair.
    for (ExtractRequest& request : settings.requests) request.OnlyIfDifferent = options.onlyIfDifferent;
    settings.fullScan = options.fullScan;
    settings.encoding = options.encoding;
    // Flushed first: with "--out -" the extraction writes stdout past stdio.
    context.out.Flush(); // "--out -" writes past stdio
    Extraction extraction(settings, context.dictionary, context.log);
    // A start that fails (the folder or the output file, say) gives no extraction file and counts
    // as not done.
    if (!extraction.Start()) {
        Report("orvane-dump", extraction.Error());
        context.outcome.NotDone();
        return;
    }
    // Progress only on a terminal's stderr; lineShown is set only there.
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    auto lastShown = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    bool lineShown = false;
    while (extraction.Step()) {
        // The shown progress line is erased before each step's reports and before the next
        // progress line.
        if (lineShown && (!extraction.StepProblems().empty() || terminal)) std::fputs("\r\033[K", stderr);
        lineShown = false;
        for (const BatchProblem& problem : extraction.StepProblems())
            Report(TextToUtf8(problem.path), problem.damage ? u"damaged: " + problem.reason : problem.reason);
        // Redrawn at most every 100 ms; the line has no line end, so the next one overwrites it.
        if (terminal && std::chrono::steady_clock::now() - lastShown >= std::chrono::milliseconds(100)) {
            lastShown = std::chrono::steady_clock::now();
            std::fprintf(stderr, "%u files seen, %u DICOM, %u with elements  %s", extraction.FilesSeen(),
                         extraction.DICOMFound(), extraction.FilesWithLines(),
                         ConsoleText(extraction.CurrentFolder()).c_str());
            std::fflush(stderr);
            lineShown = true;
        }
    }
    // Erased before Finish's reports and the summary.
    if (lineShown) std::fputs("\r\033[K", stderr);
    // Finish writes the whole file; false with no error means no DICOM file was found, and that is
    // reported against the folder, else the error against the output file.
    if (!extraction.Finish()) {
        Report(extraction.Error().empty() ? options.files.front() : options.outFile,
               extraction.Error().empty() ? u"no DICOM file found; no extraction file written"
                                          : extraction.Error());
        context.outcome.NotDone();
    }
    if (terminal)
        std::fprintf(stderr,
                     "%u files seen, %u DICOM files (%u damaged), %u not DICOM, %u with requested elements\n",
                     extraction.FilesSeen(), extraction.DICOMFound(), extraction.DamagedFiles(),
                     extraction.NotDICOMFiles(), extraction.FilesWithLines());
    // A file that could not be read counts as not done; damage alone gives 3.
    if (extraction.Failed()) context.outcome.NotDone();
    if (extraction.DamagedFiles() != 0) context.outcome.Damaged();
}

// --extract GGGG,EEEE and --only-if-different TEXT: 0 when arg is neither, 1 when taken, else the exit
// status of a usage error.
int TakeExtractOption(std::string_view arg, int& i, int argc, char** argv, Options& options) {
    // Any other argument returns 0 and is left to the options after this one.
    if (arg != "--extract" && arg != "--only-if-different") return 0;
    // The value is the next argument, even one starting with '-'.
    if (i + 1 >= argc) return UsageError(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    if (arg == "--only-if-different") {
        // As the window's box: an empty text asks for nothing.
        options.onlyIfDifferent.reset();
        if (!value.empty()) options.onlyIfDifferent = DifferenceText(TextFromUtf8(value));
        return 1;
    }
    // For example "0010,0020": the comma at 4, group "0010", element "0020".
    const std::size_t comma = value.find(',');
    // A part is good when it is not empty and holds hexadecimal digits only, of either case.
    const auto hex = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    };
    if (comma == std::string_view::npos || !hex(value.substr(0, comma)) || !hex(value.substr(comma + 1)))
        return UsageError("--extract needs a pair GGGG,EEEE in hexadecimal, not " + std::string(value));
    // Another file mode asked for before marks a clash; the mode becomes Extract either way.
    if (options.mode != Mode::Header && options.mode != Mode::Extract) options.modeClash = true;
    options.mode = Mode::Extract;
    // The request is built with the element's number first, then the group's; the difference text
    // is filled in by RunExtract.
    AddExtractRequest(options.requests,
                      {HexToInt(value.substr(comma + 1)), HexToInt(value.substr(0, comma)), {}});
    return 1;
}

// The viewer's batch options, each value attached or as the next argument. Returns 0 when arg is not one of
// them, 1 when taken, -1 when its value is missing.
int TakeViewerOption(std::string_view arg, int& i, int argc, char** argv, Options& options) {
    // The next argument, when there is one, is offered to TakeBatchOption, which may take it as
    // the value.
    const std::u16string next = i + 1 < argc ? TextFromUtf8(argv[i + 1]) : std::u16string();
    // used counts the arguments taken with arg itself: 0 for none of the batch's options, below 0
    // for a missing value.
    const int used = TakeBatchOption(TextFromUtf8(arg), i + 1 < argc ? &next : nullptr,
                                     BatchValueForm::AttachedOrNext, options);
    if (used <= 0) return used;
    // The loop adds 1 itself, so i moves by one less: "-f DIR" taken as two arguments moves i past
    // DIR, "-fDIR" does not move it.
    i += used - 1;
    return 1;
}

// --json, --csv COLUMNS, --csv-safe, --bulk omit, --meta, --files-from LIST, --files-from0 LIST and -0: 0
// when arg is none of them, 1 when taken, else the exit status of a usage error.
int TakeDataOption(std::string_view arg, int& i, int argc, char** argv, Options& options) {
    if (arg == "--json" || arg == "--meta") {
        // --meta only sets the option and leaves the mode as it is; CheckUsage refuses it outside
        // --json.
        const Mode mode = Mode::Json;
        if (arg == "--meta") {
            options.json.meta = true;
            options.metaGiven = true;
            return 1;
        }
        // A different file mode asked for earlier marks a clash.
        if (options.mode != Mode::Header && options.mode != mode) options.modeClash = true;
        options.mode = mode;
        return 1;
    }
    // -0 alone only marks the list as zero-separated; CheckDataUsage refuses it without
    // --files-from.
    if (arg == "-0") {
        options.filesFromZero = true;
        return 1;
    }
    if (arg == "--csv-safe") {
        options.csv.safe = true;
        options.csvSafeGiven = true;
        return 1;
    }
    // The options below take a value from the next argument.
    if (arg != "--csv" && arg != "--bulk" && arg != "--files-from" && arg != "--files-from0") return 0;
    // The value is the next argument, whatever it starts with.
    if (i + 1 >= argc) return UsageError(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    if (arg == "--bulk") {
        // The only value is omit.
        if (value != "omit") return UsageError("--bulk takes omit, not " + std::string(value));
        options.json.bulk = false;
        options.bulkGiven = true;
    } else if (arg == "--files-from" || arg == "--files-from0") {
        // An empty list name is refused; "-" means stdin.
        if (value.empty()) return UsageError(std::string(arg) + " needs a list");
        options.filesFrom = std::string(value);
        // --files-from0 is --files-from with the -0 flag set.
        if (arg == "--files-from0") options.filesFromZero = true;
    } else {
        // A different file mode asked for earlier marks a clash; the last COLUMNS given is kept.
        if (options.mode != Mode::Header && options.mode != Mode::Csv) options.modeClash = true;
        options.mode = Mode::Csv;
        options.columnsText = std::string(value);
    }
    return 1;
}

// The options that choose a file mode other than the header text.
bool TakeModeOption(std::string_view arg, Options& options) {
    if (arg == "--table" || arg == "--frames") {
        // One file mode at a time.
        const Mode mode = arg == "--table" ? Mode::Table : Mode::Frames;
        if (options.mode != Mode::Header && options.mode != mode) options.modeClash = true;
        // With --extract already given the mode stays Extract, so that CheckUsage names the clash
        // with --extract.
        if (options.mode == Mode::Extract) return true;
        options.mode = mode;
        return true;
    }
    return false;
}

// --out is written where it points, but never over one of the inputs, another DICOM file or a folder: a
// stray "--out" among file names (a file so named, met by a wildcard) must not destroy a DICOM file.
std::string CheckOutFile(const Options& options) {
    // The same resolution SaveHeader makes at write time, against the identities of the inputs.
    const OutputTarget target = ResolveOutputTarget(TextFromUtf8(options.outFile), InputIdentities(options));
    // Only a refused target is a problem; stdout, devices, pipes and regular files pass.
    if (target.kind != OutputKind::Refused) return {};
    // The problem is the resolution's own text, after the option and its name.
    return "--out " + options.outFile + ": " + TextToUtf8(target.problem);
}

// --encoding utf-8 or utf-16: false when the value is neither.
bool TakeEncoding(std::string_view value, Options& options) {
    // Marked as given even when the value is rejected.
    options.encodingGiven = true;
    if (value == "utf-8" || value == "UTF-8") {
        options.encoding = TextFileEncoding::Utf8Lf;
        return true;
    }
    // An unknown value leaves utf-16 set and returns false, which ParseArguments turns into a
    // usage error.
    options.encoding = TextFileEncoding::Utf16CrLf;
    return value == "utf-16" || value == "UTF-16";
}

// --log names a folder, or one that can be made: the log never falls back to another folder (where it
// would clear old logs of its own).
std::string CheckLogFolder(const Options& options) {
    // Without --log there is nothing to check.
    if (options.logFolder.empty()) return {};
    const std::u16string folder = TextFromUtf8(options.logFolder);
    const FileStatus status = GetFileStatus(folder);
    if (status.kind == FileKind::Folder) return {};
    // A missing folder is made here, during the usage checks; a nonzero result is taken as made.
    if (status.kind == FileKind::Missing && CreateDirectory(folder) != 0) return {};
    // Anything else (a file, or a folder that could not be made) is bad usage.
    return "--log " + options.logFolder + " is not a folder";
}

// Reads the arguments; 0 to go on, else the exit status to end with at once (help, version, bad usage).
int ParseArguments(int argc, char** argv, Options& options, bool& done) {
    // done tells the caller to end with the status returned, after help or version.
    done = false;
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A lone "-", an empty argument and anything after "--" are file names, as is any argument
        // not starting with '-'.
        if (endOfOptions || arg.size() < 2 || arg[0] != '-') {
            options.files.emplace_back(arg);
        } else if (arg == "--") {
            endOfOptions = true;
        } else if (TakeModeOption(arg, options)) {
        } else if (const int taken = TakeDataOption(arg, i, argc, argv, options); taken != 0) {
            // Any result other than 1 is a usage error's status, 2.
            if (taken != 1) return taken;
        } else if (arg == "--full") {
            options.fullScan = true;
        } else if (arg == "--private-names") {
            options.privateNames = true;
        } else if (arg == "--help" || arg == "-h" || arg == "-?") {
            // Written through stdio, which main's Finish flushes and closes.
            std::fputs(kUsage, stdout);
            done = true;
            return 0;
        } else if (arg == "--version") {
            // ORVANE_VERSION is a macro given at build time.
            std::printf("orvane-dump %s\n", ORVANE_VERSION);
            done = true;
            return 0;
        } else if (arg == "--out") {
            // An empty next argument is refused; one starting with '-' is taken as the name, so
            // "--out -" means stdout.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return UsageError("--out needs a file name");
            options.outFile = argv[++i];
        } else if (arg == "--output") {
            // The long form of -o: the batch's output folder.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return UsageError("--output needs a folder");
            // --output sets the same fields as -o, so CheckUsage treats the two alike.
            options.outputFolder = TextFromUtf8(argv[++i]);
            options.outputGiven = true;
        } else if (arg == "--encoding") {
            if (i + 1 >= argc) return UsageError("--encoding needs a value");
            // argv[i] is the value here, as i was moved past the option.
            if (!TakeEncoding(argv[++i], options))
                return UsageError("--encoding takes utf-8 or utf-16, not " + std::string(argv[i]));
        } else if (const int taken = TakeExtractOption(arg, i, argc, argv, options); taken != 0) {
            if (taken != 1) return taken;
        } else if (const int taken = TakeViewerOption(arg, i, argc, argv, options); taken != 0) {
            if (taken < 0) return UsageError("option " + std::string(arg) + " needs a value");
        } else if (arg == "--status-fd") {
            if (i + 1 >= argc) return UsageError("--status-fd needs a descriptor");
            const std::string value = argv[++i];
            char* end = nullptr;
            // Decimal only; "3" is taken when descriptor 3 is open, "3x", "" and "-1" are refused.
            const long number = std::strtol(value.c_str(), &end, 10);
            // The descriptor must be open now; fcntl with F_GETFD fails for one that is not.
            if (end == value.c_str() || *end != '\0' || number < 0 || number > INT32_MAX ||
                ::fcntl(static_cast<int>(number), F_GETFD) < 0)
                return UsageError("--status-fd needs an open descriptor, not " + value);
            options.statusFd = static_cast<int>(number);
        } else if (arg == "--log" || arg == "--log-level" || arg == "--threads") {
            if (i + 1 >= argc) return UsageError(std::string(arg) + " needs a value");
            // The value is the next argument, whatever it starts with.
            const std::string value = argv[++i];
            if (arg == "--log") {
                // An empty folder name is refused; the rest of the check is CheckLogFolder's.
                if (value.empty()) return UsageError("--log needs a folder");
                options.logFolder = value;
            } else {
                char* end = nullptr;
                // strtoul takes a leading minus and wraps it to a large number, which is why
                // --threads checks the sign itself.
                const unsigned long number = std::strtoul(value.c_str(), &end, 10);
                if (end == value.c_str() || *end != '\0')
                    return UsageError(std::string(arg) + " needs a number");
                // "-1" is refused by its sign, "2000" by the limit.
                if (arg == "--threads" && (value[0] == '-' || number > 1024))
                    return UsageError("--threads needs a number from 0 to 1024");
                if (arg == "--threads") {
                    options.threads = static_cast<unsigned>(number);
                    options.threadsGiven = true;
                } else {
                    options.logLevel = static_cast<unsigned>(number);
                }
            }
        } else {
            // Every other argument starting with '-' and at least two characters long is an
            // unknown option.
            return UsageError("unknown option " + std::string(arg));
        }
    }
    return 0;
}

// --json and --csv: one mode, files from one place.
std::string CheckDataUsage(const Options& options) {
    // Reached only for mode Json or Csv; anything else here is Csv.
    const bool json = options.mode == Mode::Json;
    // A clash is checked first, so the message names the file modes rather than an option they
    // brought with them.
    if (options.modeClash) return "--json, --csv, --table, --frames and --extract go one at a time";
    if (!options.outFile.empty() || options.encodingGiven || options.outputGiven)
        return "--out, --encoding and -o do not go with --json or --csv";
    if (!json && (options.bulkGiven || options.metaGiven)) return "--bulk and --meta go with --json";
    if (json && options.csvSafeGiven) return "--csv-safe goes with --csv";
    if (options.filesFromZero && options.filesFrom.empty()) return "-0 goes with --files-from";
    // Exactly one source of files is allowed: the folder (-f), the list or the arguments.
    const int sources =
        (options.scanGiven ? 1 : 0) + (options.filesFrom.empty() ? 0 : 1) + (options.files.empty() ? 0 : 1);
    if (sources == 0) return "no file given";
    if (sources > 1) return "give files, --files-from or a folder (-f), one of them";
    if (json && options.scanGiven) return "--json takes files or --files-from, not -f";
    if (json && options.threadsGiven) return "--threads goes with --csv";
    if (json && options.statusFd >= 0) return "--status-fd goes with --csv";
    // CSV rows are made by the scan from paths, so "-" is refused; the message points to ./- for a
    // file so named.
    if (!json && std::find(options.files.begin(), options.files.end(), kStdinName) != options.files.end())
        return "--csv reads no file from stdin (-); name it ./- when a file is so named";
    if (options.scanGiven && options.scanFolder.empty()) return "-f needs a folder";
    // -w and -s mean something only to a folder walk.
    if (!options.scanGiven && (options.wildcardGiven || options.subFolders))
        return "-w and -s go with a scan folder (-f)";
    return {};
}

// The combinations of options that make no sense; empty when all is well.
std::string CheckUsage(Options& options) {
    // The data modes have rules of their own; the checks below are for the other modes.
    if (options.mode == Mode::Json || options.mode == Mode::Csv) return CheckDataUsage(options);
    if (options.bulkGiven || options.metaGiven) return "--bulk and --meta go with --json";
    if (!options.filesFrom.empty() || options.filesFromZero) return "--files-from goes with --json or --csv";
    if (options.csvSafeGiven) return "--csv-safe goes with --csv";
    if (options.statusFd >= 0) return "--status-fd goes with --csv";
    // --private-names goes only with the header text of named files, not with the batch.
    if (options.privateNames && (options.mode != Mode::Header || options.scanGiven))
        return "--private-names goes with the header text, not --table, --frames, --extract or -f";
    // An --only-if-different without --extract falls into this block too, and is refused at once.
    if (options.mode == Mode::Extract || options.onlyIfDifferent) {
        if (options.mode != Mode::Extract) return "--only-if-different goes with --extract";
        if (options.modeClash) return "--extract goes with neither --table nor --frames";
        if (options.scanGiven || options.outputGiven || options.wildcardGiven || options.subFolders ||
            options.threadsGiven)
            return "--extract takes a folder without -f, -o, -w, -s or --threads";
        if (options.outFile.empty()) return "--extract needs --out FILE";
        if (options.files.size() != 1) return "--extract takes one folder";
        return {};
    }
    if (options.scanGiven) {
        if (options.scanFolder.empty()) return "-f needs a folder";
        if (!options.files.empty()) return "give either files or a folder (-f), not both";
        if (options.mode != Mode::Header || !options.outFile.empty())
            return "--table, --frames and --out do not go with -f";
        // The only place the batch mode is set, which is why options is not const here.
        options.mode = Mode::Batch;
        return {};
    }
    // --encoding goes only with the batch or the extraction, both handled above.
    if (options.encodingGiven) return "--encoding goes with a scan folder (-f) or --extract";
    if (options.outputGiven || options.wildcardGiven || options.subFolders || options.threadsGiven)
        return "-o, -w, -s and --threads go with a scan folder (-f)";
    if (options.files.empty()) return "no file given";
    // Extract, Json and Csv are handled above, so a clash here is --table with --frames.
    if (options.modeClash) return "--frames goes with neither --table nor --out";
    if (!options.outFile.empty()) {
        if (options.mode == Mode::Frames) return "--frames goes with neither --table nor --out";
        if (options.mode != Mode::Header) return "--out writes a header text, not a table";
        if (options.files.size() != 1) return "--out takes one input file";
        // The target is checked last, once the one input file is known.
        return CheckOutFile(options);
    }
    return {};
}

// Every status returned here ends the program, after main has finished stdout.
int Run(int argc, char** argv, Stdout& out) {
    // The registry modes are looked for first, in the same arguments, and run on their own; a help
    // option makes ParseRegistryQuery return mode None and leaves it to ParseArguments.
    if (const RegistryQuery query = ParseRegistryQuery(argc, argv); query.mode != RegistryMode::None)
        return query.problem.empty() ? RunRegistryQuery(query, stdout, stderr) : UsageError(query.problem);
    Options options;
    bool done = false;
    // Help and version end here with 0, bad usage with 2.
    if (const int status = ParseArguments(argc, argv, options, done); status != 0 || done) return status;
    if (const std::string problem = CheckUsage(options); !problem.empty()) return UsageError(problem);
    // The log folder is checked, and made when missing, only after the rest of the usage is known
    // to be good.
    if (const std::string problem = CheckLogFolder(options); !problem.empty()) return UsageError(problem);

    // No log unless --log names a folder.
    std::unique_ptr<LogFile> log;
    if (!options.logFolder.empty())
        log = std::make_unique<LogFile>(TextFromUtf8(options.logFolder), u"", options.logLevel,
                                        u"orvane-dump", 0);
    // The dictionary gives implicit-VR elements their VRs; the process-wide one also lets files without
    // preamble that start with an explicit-VR element be recognised.
    DICOMDataDictionary* dictionary = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, log.get());

    // The columns need the dictionary for keywords and private creators; a bad column is still bad
    // usage (exit 2).
    if (std::string problem; options.mode == Mode::Csv &&
                             !ParseCsvColumns(options.columnsText, dictionary, options.columns, problem))
        return UsageError(problem);
    // The outcome, the losses and the copy of stdin start empty for the run.
    Context context{options, dictionary, log.get(), {}, out, {}, {}};
    // --json with --files-from reads the list; --json with files, the header text, --table and
    // --frames go through RunFiles.
    if (options.mode == Mode::Batch)
        RunBatch(context);
    else if (options.mode == Mode::Csv)
        RunCsv(context);
    else if (options.mode == Mode::Json && !options.filesFrom.empty())
        RunJsonList(context);
    else if (options.mode == Mode::Extract)
        RunExtract(context);
    else
        RunFiles(context);
    // Released after every mode has finished with the dictionary.
    ReleaseDICOMDictionary();
    // The status the files earned; main may still change it when stdout lost output.
    return context.outcome.Status();
}

} // namespace

int main(int argc, char** argv) {
    // Done before anything opens a file, so no file the program opens takes the number of stdin,
    // stdout or stderr.
    HoldClosedStandardDescriptors();
    // Inflated copies of deflated files are removed also when the program is interrupted.
    InstallTemporaryFileCleanup();
    // Created here, so that its Finish runs after Run on every path, help and bad usage included.
    Stdout out;
    const int status = Run(argc, argv, out);
    // Finish flushes and closes stdout; when nothing written was lost, the run's status stands.
    if (out.Finish()) return status;
    Report("stdout", "cannot be written: " + out.Error());
    // Lost output turns any status into 1, except bad usage, which stays 2.
    return status == 2 ? 2 : 1;
}
