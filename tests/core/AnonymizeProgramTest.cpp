// orvane-anonymize: the output tree mirrors the inputs, files that are not DICOM are skipped in folders and
// reported when named, inputs are never written over, the UID store is kept, and the exit status tells.
#include "DicomBuilder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Result {
    int code = -1;
    std::string out, err;
};

Result Anonymize(const TempFolder& folder, const std::string& arguments) {
    Result result;
    const std::string errFile = folder.path() + "/stderr.txt";
    result.out = RunCommand("cd '" + folder.path() + "' && " ORVANE_ANONYMIZE_PATH " " + arguments + " 2>'" +
                                errFile + "'",
                            &result.code);
    result.err = ReadAll(errFile);
    fs::remove(errFile);
    return result;
}

Bytes Sample(const std::string& name, const std::string& instance) {
    DicomBuilder d;
    d.Preamble().Meta("1.2.840.10008.1.2.1", instance);
    d.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
        .Text(0x0008, 0x0018, "UI", instance)
        .Text(0x0010, 0x0010, "PN", name)
        .Text(0x0010, 0x0020, "LO", "ID42")
        .Text(0x0020, 0x000D, "UI", "1.2.3.4.5.6")
        .Element(0x7FE0, 0x0010, "OW", Bytes(64, 0x11));
    return d.bytes();
}

class AnonymizeProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(folder.path() + "/in/sub");
        folder.Write("in/a.dcm", Sample("Doe^John", "1.2.3.4.5.7"));
        folder.Write("in/sub/b.dcm", Sample("Roe^Jane", "1.2.3.4.5.8"));
        folder.Write("in/notes.txt", Bytes{'h', 'i'});
    }
    TempFolder folder;
};

TEST_F(AnonymizeProgram, MirrorsTheInputTreeAndSkipsWhatIsNotDICOM) {
    const Result r = Anonymize(folder, "-o out in");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string a = ReadAll(folder.path() + "/out/a.dcm"),
                      b = ReadAll(folder.path() + "/out/sub/b.dcm");
    EXPECT_NE(a.find("ORVANE_"), std::string::npos);
    EXPECT_EQ(a.find("Doe"), std::string::npos);
    EXPECT_EQ(b.find("Roe"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder.path() + "/out/notes.txt"));
    EXPECT_EQ(r.out, folder.path() + "/out/a.dcm\n" + folder.path() + "/out/sub/b.dcm\n");
    const Bytes original = Sample("Doe^John", "1.2.3.4.5.7");
    EXPECT_EQ(ReadAll(folder.path() + "/in/a.dcm"), std::string(original.begin(), original.end()));

    // A second run over its own output below the input: the output is not walked again.
    const Result again = Anonymize(folder, "-o in/out in");
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(fs::exists(folder.path() + "/in/out/sub/b.dcm"));
    EXPECT_FALSE(fs::exists(folder.path() + "/in/out/out"));
}

TEST_F(AnonymizeProgram, OptionsReachTheCopy) {
    const Result r = Anonymize(folder, "--patient-id ANON1 --replace-uids --store store.ini -o out in/a.dcm");
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string copy = ReadAll(folder.path() + "/out/a.dcm");
    EXPECT_NE(copy.find("ANON1 "), std::string::npos);
    EXPECT_EQ(copy.find("1.2.3.4.5.7"), std::string::npos);
    EXPECT_EQ(copy.find("1.2.3.4.5.6"), std::string::npos);
    const std::string store = ReadAll(folder.path() + "/store.ini");
    EXPECT_NE(store.find("<UIDORIGINAL>1.2.3.4.5.6</UIDORIGINAL>"), std::string::npos);

    // The store keeps the replacements: a second run gives the same copy's UIDs.
    const Result second = Anonymize(folder, "--replace-uids --store store.ini -o out2 in/a.dcm");
    EXPECT_EQ(second.code, 0) << second.err;
    const std::string other = ReadAll(folder.path() + "/out2/a.dcm");
    for (const char* header : {"\x08\x00\x18\x00UI", "\x20\x00\x0D\x00UI"}) {
        const std::string tag(header, 6);
        ASSERT_NE(copy.find(tag), std::string::npos);
        EXPECT_EQ(other.substr(other.find(tag), 20), copy.substr(copy.find(tag), 20));
    }
}

TEST_F(AnonymizeProgram, ProblemsAreNamedAndTheStatusTells) {
    struct Case {
        const char* arguments;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"in", 2, "no output folder (-o) given"},
        {"-o out", 2, "no input given"},
        {"--store s.ini -o out in", 2, "--store goes with --replace-uids"},
        {"--bogus -o out in", 2, "unknown option --bogus"},
        {"-o in in", 2, "is an input folder"},
        {"-o out in/notes.txt", 1, "notes.txt: not recognised: No DICOM header detected"},
        {"-o out in/missing.dcm", 1, "missing.dcm: cannot be read"},
        {"-o out in/a.dcm in/a.dcm", 1, "another input's copy is written to"},
    };
    for (const Case& c : cases) {
        const Result r = Anonymize(folder, c.arguments);
        EXPECT_EQ(r.code, c.code) << c.arguments << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << "\n" << r.err;
    }
    // A usage error is one line; control characters of names and reasons show as escapes.
    const Result usage = Anonymize(folder, "--bogus -o out in");
    EXPECT_EQ(usage.err, "orvane-anonymize: unknown option --bogus (see orvane-anonymize --help)\n");
    const Result named = Anonymize(folder, "-o out \"$(printf 'in/bad\\nname\\033.dcm')\"");
    EXPECT_EQ(named.code, 1);
    EXPECT_NE(named.err.find("in/bad\\nname\\x1B.dcm: cannot be read"), std::string::npos) << named.err;
    EXPECT_EQ(std::count(named.err.begin(), named.err.end(), '\n'), 1) << named.err;
    EXPECT_EQ(Anonymize(folder, "--help").code, 0);
    EXPECT_NE(Anonymize(folder, "--version").out.find("orvane-anonymize (Orvane) "), std::string::npos);
}

TEST_F(AnonymizeProgram, AStoreThatCannotBeWrittenStopsTheRunBeforeAnyCopy) {
    fs::create_directories(folder.path() + "/store.ini");
    const Result r = Anonymize(folder, "--replace-uids --store store.ini -o out in");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the UID store cannot be written"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(folder.path() + "/out/a.dcm"));
}

TEST_F(AnonymizeProgram, AStoreThatCannotBeReadIsLeftAsItWas) {
    // A pipe at the store's name cannot be read as a store, also by root, whom permissions do not stop.
    const std::string store = folder.path() + "/store.ini";
    ASSERT_EQ(mkfifo(store.c_str(), 0600), 0);
    const Result r = Anonymize(folder, "--replace-uids --store store.ini -o out in");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the UID store cannot be read"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_fifo(store));
    EXPECT_FALSE(fs::exists(folder.path() + "/out/a.dcm"));
}

TEST_F(AnonymizeProgram, DamagedFilesAreNamedWithTheirDamageAndNotCopied) {
    // Cut inside the pixel data, and encapsulated pixel data without its end (the parse itself fails).
    const Bytes sample = Sample("Doe^John", "1.2.3.4.5.9");
    folder.Write("in/cut.dcm", Bytes(sample.begin(), sample.end() - 10));
    DicomBuilder open;
    open.Preamble().Meta("1.2.840.10008.1.2.1", "1.2.3.4.5.10");
    open.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
        .Text(0x0010, 0x0010, "PN", "Doe^John")
        .BeginSequence(0x7FE0, 0x0010, "OB")
        .BeginItem()
        .Raw(Bytes(64, 0x22));
    folder.Write("in/open.dcm", open.bytes());
    const Result r = Anonymize(folder, "-o out in/cut.dcm in/open.dcm in/a.dcm");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("in/cut.dcm: not anonymised: the file is damaged: element (7FE0,0010) at offset "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("in/open.dcm: not anonymised: the file is damaged: the file ends inside element "
                         "(7FE0,0010)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_FALSE(fs::exists(folder.path() + "/out/cut.dcm"));
    EXPECT_FALSE(fs::exists(folder.path() + "/out/open.dcm"));
    EXPECT_TRUE(fs::exists(folder.path() + "/out/a.dcm"));
}

} // namespace
