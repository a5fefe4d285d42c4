// Anonymised copies of pydicom's sample files, and of DCMTK-made twins in the four transfer syntaxes, are
// read cleanly by dcmdump and walked beside their originals with pydicom (AnonymizerPeer.py): every element
// kept in place with its tag, VR, level and length, the blank list blanked at every level, no original UID
// left and one replacement for each across the run, the pixel data unchanged.
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DicomBuilder.h"
#include "ReplaceUID.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const kPython = "/usr/bin/python3";

// Sample files whose structure pydicom and this library read alike: each byte order and encoding, nested
// and private sequences, encapsulated and RLE pixel data, a deflated file, structured reports, RT objects.
const char* const kSamples[] = {
    "CT_small.dcm",
    "MR_small.dcm",
    "MR_small_bigendian.dcm",
    "MR_small_implicit.dcm",
    "MR_small_expb.dcm",
    "rtplan.dcm",
    "rtdose.dcm",
    "reportsi.dcm",
    "test-SR.dcm",
    "waveform_ecg.dcm",
    "priv_SQ.dcm",
    "JPEG2000.dcm",
    "MR_small_RLE.dcm",
    "SC_rgb_rle.dcm",
    "image_dfl.dcm",
    "ExplVR_BigEnd.dcm",
    "liver_1frame.dcm",
    "UN_sequence.dcm",
    "emri_small.dcm",
    "rtdose_rle.dcm", // every element stored as UN
};
// Files converted by dcmconv into implicit, explicit, big endian and deflated twins: private sequences,
// which dcmconv writes as UN in big endian, and a sequence in group 0001 right after the meta group. (The
// last two have no SOP class, so their own copies cannot get meta information; their twins have one.)
const char* const kTwinSources[] = {"CT_small.dcm", "rtplan.dcm",         "reportsi.dcm",
                                    "priv_SQ.dcm",  "nested_priv_SQ.dcm", "meta_missing_tsyntax.dcm"};
const char* const kTwinSyntaxes[] = {"+ti", "+te", "+tb", "+td"};

bool Available(const std::string& program) {
    int code = -1;
    RunCommand("command -v " + program + " >/dev/null 2>&1", &code);
    return code == 0;
}

// dciodvfy's error lines about a file, normalised (numbers of bytes dropped), one each.
std::set<std::string> ValidatorErrors(const std::string& file) {
    int code = -1;
    const std::string output = RunCommand("dciodvfy '" + file + "' 2>&1", &code);
    std::set<std::string> errors;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Error") != std::string::npos)
            errors.insert(std::regex_replace(std::regex_replace(line, std::regex("[0-9]+ bytes"), "N bytes"),
                                             std::regex("<[0-9.]+>"), "<UID>"));
    return errors;
}

// Errors a copy may have that its source lacks, each for the standard's reason: a sequence the profile
// replaces by a dummy (D) is left without items at the top level, since a dummy item would need the
// module's own attributes; and a reference sequence (X/Z/U*) inside another sequence, which keeps its size,
// becomes one filler item without the references' attributes (liver_1frame.dcm's Source Image Sequence in
// its functional groups).
bool Unavoidable(const std::string& error) {
    for (const char* reference : {"<ReferencedSOPClassUID> Module=<SOPInstanceReferenceMacro>",
                                  "<ReferencedSOPInstanceUID> Module=<SOPInstanceReferenceMacro>",
                                  "<PurposeOfReferenceCodeSequence> Module=<DerivationImageMacro>"})
        if (error.find("Missing attribute Type 1") != std::string::npos &&
            error.find(reference) != std::string::npos)
            return true;
    for (const char* sequence : {"<ContentSequence>", "<VerifyingObserverSequence>"})
        if (error.find("Empty attribute (no value) Type 1C") != std::string::npos &&
            error.find(sequence) != std::string::npos)
            return true;
    return false;
}

// No error of dciodvfy in the copy that its source lacks (a source dciodvfy cannot read through has none to
// compare: what it stops at, such as a private group before the meta group's end, the copy may not have).
void ExpectNoNewValidatorErrors(const std::string& source, const std::string& copy) {
    const std::set<std::string> before = ValidatorErrors(source);
    if (before.count("Error - Dicom dataset read failed") != 0 ||
        before.count(
            "Error - Tags out of order - trailing garbage, wrong transfer syntax, or not valid DICOM") != 0)
        return;
    for (const std::string& error : ValidatorErrors(copy))
        if (before.count(error) == 0 && !Unavoidable(error)) ADD_FAILURE() << copy << ": " << error;
}

int DcmdumpStatus(const std::string& file) {
    int code = -1;
    RunCommand("dcmdump -q '" + file + "' >/dev/null 2>&1", &code);
    return code;
}

TEST(AnonymizerPeer, CopiesOfRealFilesAreCleanAndKeepTheirStructure) {
    const std::string samples = PydicomTestFiles();
    if (samples.empty() || !fs::exists(kPython) || !Available("dcmconv") || !Available("dcmdump"))
        GTEST_SKIP() << "needs python3-pydicom and dcmtk";
    DICOMDataDictionary* dictionary = GetDICOMDictionary();
    if (dictionary == nullptr) dictionary = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
    ASSERT_NE(dictionary, nullptr);

    TempFolder folder;
    std::vector<std::string> inputs;
    for (const char* name : kSamples)
        if (fs::exists(samples + "/" + name)) inputs.push_back(samples + "/" + name);
    for (const char* name : kTwinSources) {
        for (const char* syntax : kTwinSyntaxes) {
            const std::string twin = folder.path() + "/" +
                                     std::string(name).substr(0, std::string(name).size() - 4) + "_" +
                                     (syntax + 2) + ".dcm";
            int code = -1;
            RunCommand(std::string("dcmconv ") + syntax + " '" + samples + "/" + name + "' '" + twin +
                           "' 2>&1",
                       &code);
            ASSERT_EQ(code, 0) << twin;
            inputs.push_back(twin);
        }
    }
    ASSERT_GE(inputs.size(), 40u);

    // Three runs: the Basic Profile with every option (orvane-anonymize's defaults) and every option with one
    // UID store for all files, and none.
    struct Run {
        const char* options;
        std::string folder;
    };
    const Run runs[] = {{"BRPC", folder.path() + "/profile"},
                        {"RPC", folder.path() + "/all"},
                        {"", folder.path() + "/plain"}};
    ReplaceUID store(TextFromUtf8(folder.path() + "/store.ini"));
    std::string manifest;
    for (const Run& run : runs) {
        fs::create_directories(run.folder);
        for (const std::string& input : inputs) {
            const std::string copy = run.folder + "/" + fs::path(input).filename().string();
            DICOM dicom;
            dicom.SetFileName(TextFromUtf8(input));
            dicom.SetDictionary(dictionary);
            ASSERT_EQ(dicom.ParseHeader(true), 1) << input;
            const std::string options = run.options;
            DICOM::AnonymizeSettings settings = DICOM::OrvaneAnonymizeSettings();
            if (options.find('R') != std::string::npos) {
                settings.replaceUIDs = true;
                settings.replaceStore = &store;
            }
            settings.removePrivateGroups = options.find('P') != std::string::npos;
            settings.removeCurves = options.find('C') != std::string::npos;
            settings.basicProfile = options.find('B') != std::string::npos;
            dicom.SetAnonymizeSettings(settings);
            ASSERT_EQ(dicom.SaveFileAnonymous(TextFromUtf8(copy)), 0)
                << input << ": " << TextToUtf8(dicom.GetLastMessage());
            if (DcmdumpStatus(input) == 0) {
                EXPECT_EQ(DcmdumpStatus(copy), 0) << copy;
            }
            manifest += input + "\t" + copy + "\t" + options + "\n";
            if (options == "BRPC" && Available("dciodvfy")) ExpectNoNewValidatorErrors(input, copy);
        }
    }
    const std::string manifestFile = folder.path() + "/manifest.txt";
    std::ofstream(manifestFile) << manifest;
    int code = -1;
    const std::string report = RunCommand(
        std::string(kPython) +
            " " ORVANE_SOURCE_DIR "/tests/lib/AnonymizerPeer.py " ORVANE_SOURCE_DIR
            "/tests/data/blanked-tags.txt " ORVANE_SOURCE_DIR "/tests/data/confidentiality-profile.tsv < '" +
            manifestFile + "' 2>/dev/null",
        &code);
    EXPECT_EQ(code, 0) << report;
    EXPECT_NE(report.find("pairs " + std::to_string(3 * inputs.size()) + " "), std::string::npos) << report;
}

// Every sample file of pydicom that orvane-anonymize's settings copy is as valid as its source for dciodvfy;
// those it refuses are refused for their damage, a missing SOP class, or a transfer syntax that cannot
// describe their pixel data (SC_rgb_jpeg.dcm: JPEG Baseline named over an implicit VR data set).
TEST(AnonymizerPeer, EverySampleCopyIsAsValidAsItsSourceForDciodvfy) {
    const std::string samples = PydicomTestFiles();
    if (samples.empty() || !Available("dciodvfy")) GTEST_SKIP() << "needs python3-pydicom and dicom3tools";
    DICOMDataDictionary* dictionary = GetDICOMDictionary();
    if (dictionary == nullptr) dictionary = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
    ASSERT_NE(dictionary, nullptr);
    TempFolder folder;
    ReplaceUID store(TextFromUtf8(folder.path() + "/store.ini"));
    int copies = 0;
    std::set<std::string> refused;
    for (const auto& entry : fs::directory_iterator(samples)) {
        const std::string input = entry.path().string();
        if (entry.path().extension() != ".dcm") continue;
        DICOM dicom;
        dicom.SetFileName(TextFromUtf8(input));
        dicom.SetDictionary(dictionary);
        if (dicom.ParseHeader(true) == 0) continue;
        DICOM::AnonymizeSettings settings = DICOM::OrvaneAnonymizeSettings();
        settings.basicProfile = true;
        settings.replaceUIDs = true;
        settings.replaceStore = &store;
        settings.removePrivateGroups = true;
        settings.removeCurves = true;
        dicom.SetAnonymizeSettings(settings);
        const std::string copy = folder.path() + "/" + entry.path().filename().string();
        if (dicom.SaveFileAnonymous(TextFromUtf8(copy)) != DICOM::AnonymizeOK) {
            refused.insert(entry.path().filename().string());
            continue;
        }
        ++copies;
        ExpectNoNewValidatorErrors(input, copy);
    }
    EXPECT_GE(copies, 50);
    EXPECT_EQ(refused.count("SC_rgb_jpeg.dcm"), 1u);
}

// DICOMDIR copies placed beside the files their records reference are read by pydicom's FileSet with every
// record and instance (DicomdirPeer.py): the record offsets follow the copy's longer meta group, in each
// byte order and encoding pydicom ships.
TEST(AnonymizerPeer, DirectoryCopiesKeepEveryRecordForPydicomsFileSet) {
    const std::string samples = PydicomTestFiles();
    if (samples.empty() || !fs::exists(kPython) || !fs::exists(samples + "/dicomdirtests/DICOMDIR"))
        GTEST_SKIP() << "needs python3-pydicom";
    DICOMDataDictionary* dictionary = GetDICOMDictionary();
    if (dictionary == nullptr) dictionary = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
    ASSERT_NE(dictionary, nullptr);
    TempFolder folder;
    const std::string tree = folder.path() + "/tree";
    fs::copy(samples + "/dicomdirtests", tree, fs::copy_options::recursive);
    std::string arguments;
    for (const char* name : {"DICOMDIR", "DICOMDIR-bigEnd", "DICOMDIR-implicit"}) {
        const std::string original = samples + "/dicomdirtests/" + name, copy = tree + "/" + name;
        DICOM dicom;
        dicom.SetFileName(TextFromUtf8(original));
        dicom.SetDictionary(dictionary);
        ASSERT_EQ(dicom.ParseHeader(true), 1) << original;
        DICOM::AnonymizeSettings settings;
        settings.implementationClassUID = DICOM::OrvaneUIDRoot();
        settings.implementationName = DICOM::OrvaneImplementationName;
        // A longer version name than any of the originals' makes the meta group longer in every copy.
        settings.buildString = DICOM::OrvaneBuildString() + u"-peer-test";
        settings.removePrivateGroups = true;
        dicom.SetAnonymizeSettings(settings);
        ASSERT_EQ(dicom.SaveFileAnonymous(TextFromUtf8(copy)), 0) << TextToUtf8(dicom.GetLastMessage());
        arguments += " '" + original + "' '" + copy + "'";
    }
    int code = -1;
    const std::string report =
        RunCommand(std::string(kPython) + " " ORVANE_SOURCE_DIR "/tests/lib/DicomdirPeer.py" + arguments +
                       " 2>/dev/null",
                   &code);
    EXPECT_EQ(code, 0) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3) << report;
    EXPECT_NE(report.find("DICOMDIR-implicit records 52 instances 31"), std::string::npos) << report;
}

} // namespace
