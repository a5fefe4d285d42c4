// The command line of the viewer: its options, how they are read, and the help text that lists them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The batch options of the viewer and of orvane-dump: -fFOLDER (the folder whose DICOM files get a header
// text file each), -oFOLDER (where those go), -wWILDCARD, -s (scan the sub-folders too) and -full (parse the
// whole file, not only up to the image data). The letters f, o, w and s are taken in either case, and s
// begins any word ("-sub"); "-full" is taken only so written ("-Full" names the folder "ull").
struct BatchOptions {
    std::u16string scanFolder;
    std::u16string outputFolder;
    std::u16string wildcard = u"*.*";
    bool scanGiven = false, outputGiven = false, wildcardGiven = false;
    bool subFolders = false;
    bool fullScan = false;
};

// How the value of -f, -o and -w may be given.
enum class BatchValueForm {
    Attached,       // only attached ("-fFOLDER"); "-f" alone gives an empty value (the viewer)
    AttachedOrNext, // attached, or else the next argument ("-f FOLDER"; orvane-dump)
};

// Takes argument when it is a batch option. next is the argument after it, or nullptr when there is none.
// Returns the count of arguments used (0 when argument is not a batch option, 2 when its value was next),
// or -1 when the value must be the next argument and there is none.
int TakeBatchOption(std::u16string_view argument, const std::u16string* next, BatchValueForm form,
                    BatchOptions& options);

struct CommandLineSettings : BatchOptions {
    std::u16string fileName; // the file to show
    bool showBanner = true;
    bool showHelp = false; // help was asked for; the arguments after that one were not read
};

// Reads the arguments (without the program name) in order; unknown options are ignored silently.
CommandLineSettings ParseCommandLine(const std::vector<std::u16string>& arguments);

// The lines of the help text that lists the options.
const std::vector<std::u16string>& CommandLineHelpLines();

// The title shown above the help text.
inline constexpr char16_t CommandLineHelpTitle[] = u"Command line parameters Orvane, Tessaly";
