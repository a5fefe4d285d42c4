// The command line of the viewer: its options, how they are read, and the help text that lists them.
#pragma once

#include <string>
#include <vector>

struct CommandLineSettings {
    std::u16string fileName;     // the file to show
    std::u16string scanFolder;   // the folder whose DICOM files get a header text file each
    std::u16string outputFolder; // where those header text files go
    std::u16string wildcard = u"*.*";
    bool subFolders = false; // scan the sub-folders of the scan folder too
    bool fullScan = false;   // parse the whole file, not only up to the image data
    bool showBanner = true;
    bool showHelp = false; // help was asked for; the arguments after that one were not read
};

// Reads the arguments (without the program name) in order; unknown options are ignored silently.
CommandLineSettings ParseCommandLine(const std::vector<std::u16string>& arguments);

// The lines of the help text that lists the options.
const std::vector<std::u16string>& CommandLineHelpLines();

// The title shown above the help text.
inline constexpr char16_t CommandLineHelpTitle[] = u"Command line parameters Orvane, Tessaly";
