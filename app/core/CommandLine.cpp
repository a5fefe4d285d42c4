#include "CommandLine.h"

namespace {

std::u16string AfterOptionLetter(const std::u16string& argument) {
    return argument.size() > 2 ? argument.substr(2) : std::u16string();
}

} // namespace

CommandLineSettings ParseCommandLine(const std::vector<std::u16string>& arguments) {
    CommandLineSettings settings;
    for (const std::u16string& argument : arguments) {
        if (argument.empty() || argument[0] != u'-') {
            settings.fileName = argument;
            if ((argument.size() > 0 && argument[0] == u'?') ||
                (argument.size() > 1 && argument[1] == u'?')) {
                settings.showHelp = true;
                return settings;
            }
            continue;
        }
        const std::u16string rest = argument.substr(1);
        if (rest == u"nobanner") settings.showBanner = false;
        if (rest.empty()) continue;
        switch (rest[0]) {
        case u'f':
        case u'F':
            if (rest != u"full") settings.scanFolder = AfterOptionLetter(argument);
            break;
        case u'o':
        case u'O':
            settings.outputFolder = AfterOptionLetter(argument);
            break;
        case u's':
        case u'S':
            settings.subFolders = true;
            break;
        case u'w':
        case u'W':
            settings.wildcard = AfterOptionLetter(argument);
            break;
        case u'?':
            settings.showHelp = true;
            return settings;
        default:
            break;
        }
        if (rest == u"full") settings.fullScan = true;
    }
    return settings;
}

const std::vector<std::u16string>& CommandLineHelpLines() {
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
        u"Orvane D:\\PatientX\\StudyY\\DICOMfiles00023.dcm",
        u"",
        u"",
        u"  Example 2. Search folder 'D:\\DICOM' and it's sub-folders for DICOM files.",
        u"             The parsed DICOM headers will be store in folder 'D:\\Output'",
        u"Orvane -fD:\\DICOM -s -oD:\\Output",
        u"",
        u"",
        u"  Example 3. As example 2. Only now we look for files starting with 'a'",
        u"Orvane -fD:\\DICOM -s -oD:\\Output -wa*",
        u"",
        u"",
        u"  Example 4. As example 3. Only now we look for files with extension 'dcm'",
        u"Orvane -fD:\\DICOM -s -oD:\\Output -w*.dcm",
        u"",
        u"",
        u"",
        u"Note 1. If no output folder is specified, a warning is issued. The DICOM ",
        u"        header files are stored in the folders of the corresponding DICOM ",
        u"        files",
        u"Note 2. Use quotes when arguments include spaces.",
        u"        F.e. Orvane \"-fD:\\DICOM files\"",
        u"",
    };
    return lines;
}
