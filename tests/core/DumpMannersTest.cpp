// orvane-dump's account for scripts (--csv --status-fd), its hint for a misspelt --csv keyword, and the SOP
// class of data sets the quick read misses (implicit VR without meta group), found by a parse.
#include "DicomBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

const std::string kDump = ORVANE_DUMP_PATH;

DumpRun Dump(const std::string& arguments, const TempFolder& folder) {
    return RunWithErrors(kDump + " " + arguments, folder);
}

Bytes DataSet(const std::string& id) {
    return DicomBuilder().Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0020, "LO", id).bytes();
}

// The account on the descriptor counts what the run met; its figures give the exit status of the same
// files read with -f (files that are not DICOM passed over), whatever came on stderr.
TEST(DumpManners, CsvStatusAccount) {
    TempFolder folder;
    const std::string archive = folder.path() + "/archive";
    folder.Write("archive/a.dcm", DataSet("A"));
    folder.Write("archive/b.dcm", DataSet("B"));
    folder.Write("archive/c.txt", TextBytes("not DICOM"));
    folder.Write("archive/d.dcm", DicomBuilder(Encoding::ImplicitLittle)
                                      .Preamble()
                                      .Meta("1.2.840.10008.1.2.1")
                                      .Text(0x0010, 0x0020, "LO", "NOTE")
                                      .bytes());
    const Bytes damaged = Concat({DicomBuilder().Preamble().Meta("1.2.840.10008.1.2.1").bytes(),
                                  DicomBuilder().Header(0x0010, 0x0020, "LO", 200).Raw("short").bytes()});
    struct Case {
        const char* name;
        bool damaged, dangling;
        const char* account;
        int status;
    };
    const Case cases[] = {
        {"read, not DICOM, a syntax note", false, false, "files=4 read=3 damaged=0 not-dicom=1 refused=0\n",
         0},
        {"and damaged", true, false, "files=5 read=4 damaged=1 not-dicom=1 refused=0\n", 3},
        {"and a link that leads nowhere", true, true, "files=6 read=4 damaged=1 not-dicom=1 refused=1\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.damaged) folder.Write("archive/e.dcm", damaged);
        if (c.dangling && !std::filesystem::is_symlink(archive + "/f.dcm"))
            std::filesystem::create_symlink(folder.path() + "/gone.dcm", archive + "/f.dcm");
        std::string list;
        for (const char* name : {"a.dcm", "b.dcm", "c.txt", "d.dcm", "e.dcm", "f.dcm"})
            if (std::filesystem::exists(std::filesystem::symlink_status(archive + "/" + name)))
                list += archive + "/" + name + "\n";
        folder.Write("list.txt", TextBytes(list));
        const std::string account = folder.path() + "/account.txt";
        const DumpRun listed = Dump("--csv PatientID --status-fd 3 --files-from " +
                                        Quote(folder.path() + "/list.txt") + " 3>" + Quote(account),
                                    folder);
        EXPECT_EQ(ReadAll(account), c.account) << listed.err;
        EXPECT_EQ(listed.exitCode, 1) << "a listed file that is not DICOM is a problem";
        const DumpRun walked =
            Dump("--csv PatientID --status-fd 3 -f " + Quote(archive) + " 3>" + Quote(account), folder);
        EXPECT_EQ(walked.exitCode, c.status) << walked.err;
        EXPECT_EQ(ReadAll(account), c.account);
    }
    // A descriptor that is not open, or without --csv, is bad usage.
    for (const char* usage : {"--csv PatientID --status-fd 9", "--csv PatientID --status-fd x",
                              "--json --status-fd 1", "--status-fd 1"}) {
        const DumpRun run = Dump(std::string(usage) + " " + Quote(archive + "/a.dcm") + " 9>&-", folder);
        EXPECT_EQ(run.exitCode, 2) << usage;
        EXPECT_NE(run.err.find("--status-fd"), std::string::npos) << run.err;
    }
}

// A keyword that is not one names the nearest: one that differs in case, or by an edit or two.
TEST(DumpManners, CsvKeywordHints) {
    TempFolder folder;
    const std::string file = folder.Write("a.dcm", DataSet("A"));
    struct Case {
        const char* columns;
        const char* hint; // empty: none
    };
    const Case cases[] = {
        {"PatientId", "did you mean PatientID?"},
        {"Modalty", "did you mean Modality?"},
        {"StudyDate,PatinetID", "did you mean PatientID?"},
        {"ReferencedImageSequence[0].ReferencedSopInstanceUID", "did you mean ReferencedSOPInstanceUID?"},
        {"Xyzzy", ""},
    };
    for (const Case& c : cases) {
        const DumpRun run = Dump(std::string("--csv ") + Quote(c.columns) + " " + Quote(file), folder);
        EXPECT_EQ(run.exitCode, 2) << c.columns;
        const std::size_t hint = run.err.find(*c.hint != '\0' ? c.hint : "did you mean");
        EXPECT_EQ(hint != std::string::npos, *c.hint != '\0') << run.err;
    }
}

// Data sets in implicit VR without meta group (and with one that names no SOP class) give their SOP Class
// UID through a parse of the first 4,096 bytes; one that holds none there still gives empty fields.
TEST(DumpManners, SOPClassOfImplicitDataSets) {
    TempFolder folder;
    const char* const kRTStruct = "1.2.840.10008.5.1.4.1.1.481.3";
    const std::string implicitVR = folder.Write("implicit.dcm", DicomBuilder(Encoding::ImplicitLittle)
                                                                    .Text(0x0008, 0x0005, "CS", "ISO_IR 100")
                                                                    .Text(0x0008, 0x0012, "DA", "20240101")
                                                                    .Text(0x0008, 0x0016, "UI", kRTStruct)
                                                                    .Text(0x0010, 0x0010, "PN", "Doe^John")
                                                                    .bytes());
    const std::string none = folder.Write("none.dcm", DicomBuilder(Encoding::ImplicitLittle)
                                                          .Text(0x0008, 0x0005, "CS", "ISO_IR 100")
                                                          .Text(0x0010, 0x0010, "PN", "Doe^John")
                                                          .bytes());
    DumpRun run = Dump("--sop-class " + Quote(implicitVR) + " " + Quote(none), folder);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, implicitVR + "\t" + kRTStruct + "\tRT Structure Set Storage\n" + none + "\t\t\n");
    EXPECT_EQ(run.err, none + ": no SOP class UID in its first 4096 bytes\n");

    const std::string samples = PydicomTestFiles();
    if (samples.empty()) GTEST_SKIP() << "python3-pydicom's sample files are not installed";
    run = Dump("--sop-class " + samples + "/rtstruct.dcm", folder);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, samples + "/rtstruct.dcm\t" + kRTStruct + "\tRT Structure Set Storage\n");
}

} // namespace
