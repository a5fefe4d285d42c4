/*
 * Reads the viewer's command line. ParseCommandLine walks the arguments in order: a bare argument
 * becomes the file to show, and each dash argument other than -nobanner and help goes to
 * TakeBatchOption, which fills the batch fields that CommandLineSettings inherits. A help request
 * ends the reading at once, so later arguments leave the settings untouched. The help lines are
 * built once and kept for the program's life.
 */
#include "CommandLine.h"

int TakeBatchOption(std::u16string_view argument, const std::u16string* next, BatchValueForm form,
                    BatchOptions& options) {
    // A lone "-", anything without a leading dash, and "--" long options all return 0 (not taken).
    if (argument.size() < 2 || argument[0] != u'-' || argument[1] == u'-') return 0;
    const std::u16string_view rest = argument.substr(1);
    if (rest == u"full") {
        options.fullScan = true;
        return 1;
    }
    // Only ASCII capitals are lowered, so "-F" and "-f" match. "full" was already compared as
    // written, so "-Full" reaches here as letter f with the value "ull".
    const char16_t letter = rest[0] >= u'A' && rest[0] <= u'Z' ? char16_t(rest[0] + 32) : rest[0];
    // Any word that begins with s sets sub-folders and takes no value, e.g. "-sub" or "-S".
    if (letter == u's') {
        options.subFolders = true;
        return 1;
    }
    std::u16string* value = nullptr;
    switch (letter) {
    case u'f':
        value = &options.scanFolder;
        options.scanGiven = true;
        break;
    case u'o':
        value = &options.outputFolder;
        options.outputGiven = true;
        break;
    case u'w':
        value = &options.wildcard;
        options.wildcardGiven = true;
        break;
    default:
        return 0;
    }
    // The value follows the letter, so "-wa*" gives "a*". In Attached form "-f" alone stores an
    // empty value and still marks the option as given.
    if (rest.size() > 1 || form == BatchValueForm::Attached) {
        *value = rest.substr(1);
        return 1;
    }
    // -1 tells the caller that the value is missing. The option's given flag is already set at
    // this point.
    if (next == nullptr) return -1;
    *value = *next;
    return 2;
}

CommandLineSettings ParseCommandLine(const std::vector<std::u16string>& arguments) {
    CommandLineSettings settings;
    for (const std::u16string& argument : arguments) {
        // Each bare argument overwrites the last, so the final one wins. An argument whose first
        // or second character is '?' asks for help instead.
        if (argument.empty() || argument[0] != u'-') {
            settings.fileName = argument;
            if ((argument.size() > 0 && argument[0] == u'?') ||
                (argument.size() > 1 && argument[1] == u'?')) {
                settings.showHelp = true;
                return settings;
            }
            continue;
        }
        if (argument == u"-nobanner") {
            settings.showBanner = false;
        } else if (argument.size() > 1 && argument[1] == u'?') {
            settings.showHelp = true;
            return settings;
        } else {
            // Anything else is ignored.
            TakeBatchOption(argument, nullptr, BatchValueForm::Attached, settings);
        }
    }
    return settings;
}

const std::vector<std::u16string>& CommandLineHelpLines() {
    // Function-local static: the vector is built on the first call only, and every later call
    // returns the same object.
    static const std::vector<std::u16string> lines = {
        u"  Command line options:",
        u"",
        u"filename        View the header of a single DICOM file",
        u"-fFolderName    Parse and store the headers of all DICOM files in folder ",
        u"                'FolderName'",
        u"-oFolderName    Storage folder of the header files",
        u"-w              Specify wildcard to narrow the search of DICOM files",
        u"-s              Search sub-folders",
        u"-?, ?           This window",
        u"-full           Full scan. Normal DICOM header scan stops when image data is found",
        u"",
        u"",
        u"  Example 1. View the header of a single DICOM file",
        u"Orvane /data/PatientX/StudyY/DICOMfiles00023.dcm",
        u"",
        u"",
        u"  Example 2. Search folder '/data/dicom' and its sub-folders for DICOM files.",
        u"             The parsed DICOM headers will be stored in folder '/data/output'",
        u"Orvane -f/data/dicom -s -o/data/output",
        u"",
        u"",
        u"  Example 3. As example 2. Only now we look for files starting with 'a'",
        u"Orvane -f/data/dicom -s -o/data/output -wa*",
        u"",
        u"",
        u"  Example 4. As example 3. Only now we look for files with extension 'dcm'",
        u"Orvane -f/data/dicom -s -o/data/output -w*.dcm",
        u"",
        u"",
        u"",
        u"Note 1. If no output folder is specified, a warning is issued. The DICOM ",
        u"        header files are stored in the folders of the corresponding DICOM ",
        u"        files",
        u"Note 2. Use quotes when arguments include spaces.",
        u"        F.e. Orvane \"-f/data/dicom files\"",
        u"",
    };
    return lines;
}
