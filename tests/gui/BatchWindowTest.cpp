// The viewer's batch folder scan, started from the command line: the checks and their messages, the numbered
// header text files, the wildcard and sub-folders, Stop during the scan, files that cannot be written, and
// the same bytes as orvane-dump's batch.
#include "GuiTestSupport.h"

#include "DicomBuilder.h"
#include "FileServices.h"
#include "HostileFiles.h"
#include "OrvaneForm.h"
#include "ProgressUnit.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPushButton>
#include <QTimer>

#include <QHeaderView>
#include <QStackedWidget>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace {

constexpr char NoOutputQuestion[] =
    "No output folder is specified. All DICOM header text files will be copied in the folders of the source "
    "DICOM files!\n\nAre you sure to continue?\n\n[see 'Orvane -?' for command line options]";

Bytes DicomFile(const std::string& patient) {
    DicomBuilder file;
    file.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0010, "PN", patient);
    return file.bytes();
}

std::u16string Wide(const std::string& text) {
    return QString::fromStdString(text).toStdU16String();
}

// The names of all files under folder, relative to it.
std::set<std::string> FilesUnder(const std::string& folder) {
    std::set<std::string> names;
    QDirIterator it(QString::fromStdString(folder), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        names.insert(QDir(QString::fromStdString(folder)).relativeFilePath(it.next()).toStdString());
    return names;
}

// A header text file (UTF-16 LE with byte-order mark) as text.
QString HeaderText(const std::string& path) {
    return QString::fromStdString(ReadUtf16File(path));
}

// Watches the form's progress window while a batch runs: keeps the button captions seen and clicks the button
// the first time it carries `clickCaption`.
class ProgressWatcher {
  public:
    ProgressWatcher(TOrvaneForm& form, QString clickCaption) : clickCaption(std::move(clickCaption)) {
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, [this, &form] {
            TProgressUnit* window = form.ProgressWindow();
            if (!window) return;
            // A window of its own, without frame, beside the main window rather than blocking it.
            if (window->size() != QSize(612, 142) || !window->isWindow() ||
                !window->windowFlags().testFlag(Qt::FramelessWindowHint) || window->isModal() ||
                !window->isVisible())
                wellShaped = false;
            const QString caption = window->CancelButton->text();
            if (captions.empty() || captions.back() != caption) captions.push_back(caption);
            if (!clicked && caption == this->clickCaption) {
                clicked = true;
                window->CancelButton->click();
            }
        });
        timer.start();
    }

    std::vector<QString> captions;
    bool clicked = false;
    bool wellShaped = true;

  private:
    QString clickCaption;
    QTimer timer;
};

class BatchWindowTest : public testing::Test {
  protected:
    void SetUp() override { ClearSettings(); }

    // Makes the window with these arguments and runs what its start timer runs.
    std::unique_ptr<TOrvaneForm> MakeForm(std::vector<std::u16string> arguments) {
        arguments.insert(arguments.begin(), u"-nobanner");
        auto form = std::make_unique<TOrvaneForm>(MakeHeaderSource(), std::move(arguments));
        form->show();
        return form;
    }
    std::unique_ptr<TOrvaneForm> RunBatch(std::vector<std::u16string> arguments) {
        auto form = MakeForm(std::move(arguments));
        form->StartTimerTimer();
        return form;
    }

    TempFolder temp;
    std::string in = temp.path() + "/in";
    std::string out = temp.path() + "/out";
};

TEST_F(BatchWindowTest, NumbersTheFilesFromOneInFoundOrderAndTheWindowStaysOpen) {
    temp.Write("in/a.dcm", DicomFile("A"));
    temp.Write("in/B.dcm", DicomFile("B"));
    temp.Write("in/IM0001", DicomFile("NO EXTENSION")); // "*.*" matches names without a dot too
    temp.Write("in/notes.txt", TextBytes("a note, long enough to be tested, yet not a DICOM file at all"));
    temp.Write("in/zz.dcm", DicomFile("Z"));
    temp.Write("in/sub1/img.dcm", DicomFile("ONE"));
    temp.Write("in/sub2/img.dcm", DicomFile("TWO"));
    fs::create_directories(out);
    AnsweredMessages messages;
    auto form = RunBatch({Wide("-f" + in), Wide("-o" + out), u"-s"});

    EXPECT_TRUE(messages.asked.empty());
    EXPECT_EQ(form->FilesSeen(), 7u);
    EXPECT_EQ(form->DICOMFilesFound(), 6u);
    EXPECT_EQ(FilesUnder(out),
              (std::set<std::string>{"a.dcm.000001.txt", "B.dcm.000002.txt", "IM0001.000003.txt",
                                     "zz.dcm.000004.txt", "img.dcm.000005.txt", "img.dcm.000006.txt"}));
    // The two img.dcm keep apart by their numbers; each title names its own source.
    const QString first = HeaderText(out + "/img.dcm.000005.txt");
    const QString second = HeaderText(out + "/img.dcm.000006.txt");
    EXPECT_TRUE(first.contains(QString::fromStdString("\r\nDICOM file: '" + in + "/sub1/img.dcm'\r\n")));
    EXPECT_TRUE(first.contains("ONE"));
    EXPECT_TRUE(second.contains(QString::fromStdString("\r\nDICOM file: '" + in + "/sub2/img.dcm'\r\n")));
    EXPECT_TRUE(second.contains("TWO"));

    // The batch is over, its progress window gone; the window stays open naming the last file rendered.
    EXPECT_EQ(form->ProgressWindow(), nullptr);
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->Loading());
    EXPECT_EQ(form->windowTitle(), QString::fromStdString("FILENAME  " + in + "/sub2/img.dcm"));
    EXPECT_EQ(form->BatchFileNames().size(), 6u);

    // The summary stays on show, as wide as its text: nothing of it is cut.
    EXPECT_EQ(form->TreeStack->currentWidget(), form->DummyTreeView);
    const QString summary = form->DummyTreeView->topLevelItem(0)->text(0);
    EXPECT_TRUE(summary.endsWith("6 header text files written")) << summary.toStdString();
    const int textWidth = form->DummyTreeView->fontMetrics().horizontalAdvance(summary);
    EXPECT_GE(form->DummyTreeView->header()->sectionSize(0), textWidth);
    EXPECT_GE(form->DummyTreeView->visualItemRect(form->DummyTreeView->topLevelItem(0)).width(), textWidth);
}

TEST_F(BatchWindowTest, WildcardNarrowsTheFilesButEverySubFolderIsEntered) {
    temp.Write("in/a.dcm", DicomFile("A"));
    temp.Write("in/A2.dcm", DicomFile("A2"));
    temp.Write("in/b.dcm", DicomFile("B"));
    temp.Write("in/bsub/a3.dcm", DicomFile("A3"));
    temp.Write("in/sub/abc.dcm", DicomFile("ABC"));
    temp.Write("in/sub/img.dcm", DicomFile("IMG"));
    struct Case {
        std::vector<std::u16string> options;
        std::set<std::string> written;
    };
    const Case cases[] = {
        {{u"-wa*"}, {"a.dcm.000001.txt", "A2.dcm.000002.txt"}},
        {{u"-wa*", u"-s"},
         {"a.dcm.000001.txt", "A2.dcm.000002.txt", "a3.dcm.000003.txt", "abc.dcm.000004.txt"}},
        {{u"-w*.DCM", u"-s"},
         {"a.dcm.000001.txt", "A2.dcm.000002.txt", "b.dcm.000003.txt", "a3.dcm.000004.txt",
          "abc.dcm.000005.txt", "img.dcm.000006.txt"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(out);
        fs::create_directories(out);
        AnsweredMessages messages;
        std::vector<std::u16string> arguments{Wide("-f" + in), Wide("-o" + out)};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        auto form = RunBatch(arguments);
        EXPECT_EQ(FilesUnder(out), c.written) << QString::fromStdU16String(c.options[0]).toStdString();
        EXPECT_TRUE(messages.asked.empty());
    }
}

TEST_F(BatchWindowTest, StopDuringTheScanStillSavesWhatWasFound) {
    temp.Write("in/a.dcm", DicomFile("A"));
    temp.Write("in/b.dcm", DicomFile("B"));
    temp.Write("in/c.dcm", DicomFile("C"));
    temp.Write("in/sub/d.dcm", DicomFile("D"));
    fs::create_directories(out);
    AnsweredMessages messages;
    auto form = MakeForm({Wide("-f" + in), Wide("-o" + out), u"-s"});
    ProgressWatcher watcher(*form, "Stop searching");
    form->StartTimerTimer();

    ASSERT_TRUE(watcher.clicked);
    // Stopped after the file in hand, which is still written, under the Cancel window of the saving phase.
    EXPECT_EQ(form->DICOMFilesFound(), 1u);
    EXPECT_EQ(FilesUnder(out), (std::set<std::string>{"a.dcm.000001.txt"}));
    EXPECT_EQ(watcher.captions, (std::vector<QString>{"Stop searching", "Cancel"}));
    EXPECT_TRUE(watcher.wellShaped);
    EXPECT_TRUE(messages.asked.empty());
}

TEST_F(BatchWindowTest, CancelWhileSavingEndsAfterTheFileInHand) {
    for (const char* name : {"in/a.dcm", "in/b.dcm", "in/c.dcm"}) temp.Write(name, DicomFile(name));
    fs::create_directories(out);
    AnsweredMessages messages;
    auto form = MakeForm({Wide("-f" + in), Wide("-o" + out)});
    ProgressWatcher watcher(*form, "Cancel");
    form->StartTimerTimer();

    ASSERT_TRUE(watcher.clicked);
    EXPECT_EQ(form->DICOMFilesFound(), 3u);
    EXPECT_EQ(FilesUnder(out), (std::set<std::string>{"a.dcm.000001.txt"}));
}

TEST_F(BatchWindowTest, WithoutOutputFolderTheUserIsAskedFirst) {
    temp.Write("in/a.dcm", DicomFile("A"));
    temp.Write("in/sub/img.dcm", DicomFile("IMG"));
    const std::set<std::string> sources{"a.dcm", "sub/img.dcm"};
    for (const MessageAnswer answer : {MessageAnswer::No, MessageAnswer::Yes}) {
        AnsweredMessages messages(answer);
        auto form = RunBatch({Wide("-f" + in), u"-s"});
        ASSERT_EQ(messages.asked.size(), 1u);
        EXPECT_EQ(messages.asked[0].caption, "No output folder");
        EXPECT_EQ(messages.asked[0].text, NoOutputQuestion);
        EXPECT_EQ(messages.asked[0].buttons, MessageButtons::YesNo);
        EXPECT_EQ(messages.asked[0].icon, MessageIcon::Information);
        if (answer == MessageAnswer::No) {
            // Nothing is scanned, nothing written.
            EXPECT_EQ(form->FilesSeen(), 0u);
            EXPECT_EQ(FilesUnder(in), sources);
        } else {
            // Each header text file goes next to its source.
            EXPECT_EQ(FilesUnder(in), (std::set<std::string>{"a.dcm", "a.dcm.000001.txt", "sub/img.dcm",
                                                             "sub/img.dcm.000002.txt"}));
            EXPECT_TRUE(HeaderText(in + "/sub/img.dcm.000002.txt")
                            .contains(QString::fromStdString("DICOM file: '" + in + "/sub/img.dcm'")));
        }
    }
}

TEST_F(BatchWindowTest, MissingFoldersAreNamedAndNothingIsScanned) {
    temp.Write("in/a.dcm", DicomFile("A"));
    fs::create_directories(out);
    const std::string noScan = temp.path() + "/no such folder";
    const std::string noOutput = temp.path() + "/no output";
    struct Expected {
        const char* caption;
        std::string text;
    };
    struct Case {
        std::string scan, output;
        std::vector<Expected> messages;
    };
    const Case cases[] = {
        {noScan, out, {{"Invalid scan folder", "Cannot open folder '" + noScan + "'"}}},
        {noScan,
         noOutput,
         {{"Invalid scan folder", "Cannot open folder '" + noScan + "'"},
          {"Invalid output folder", "Cannot open folder '" + noOutput + "'"}}},
        {in, noOutput, {{"Invalid output folder", "Cannot open folder '" + noOutput + "'"}}},
        // Without output folder the question still comes; even a Yes scans nothing.
        {noScan,
         "",
         {{"Invalid scan folder", "Cannot open folder '" + noScan + "'"},
          {"No output folder", NoOutputQuestion}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scan + " | " + c.output);
        AnsweredMessages messages(MessageAnswer::Yes);
        std::vector<std::u16string> arguments{Wide("-f" + c.scan)};
        if (!c.output.empty()) arguments.push_back(Wide("-o" + c.output));
        auto form = RunBatch(arguments);
        ASSERT_EQ(messages.asked.size(), c.messages.size());
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            EXPECT_EQ(messages.asked[i].caption, c.messages[i].caption);
            EXPECT_EQ(messages.asked[i].text, QString::fromStdString(c.messages[i].text));
            EXPECT_EQ(messages.asked[i].icon, MessageIcon::Information);
        }
        EXPECT_EQ(form->FilesSeen(), 0u);
        EXPECT_EQ(FilesUnder(temp.path()), (std::set<std::string>{"in/a.dcm"}));
    }
}

TEST_F(BatchWindowTest, FilesThatCannotBeWrittenAreNamedAtTheEnd) {
    temp.Write("in/a.dcm", DicomFile("A"));
    temp.Write("in/b.dcm", DicomFile("B"));
    temp.Write("in/c.dcm", DicomFile("C"));
    fs::create_directories(out + "/b.dcm.000002.txt"); // a folder where the header text file should go
    AnsweredMessages messages;
    auto form = RunBatch({Wide("-f" + in), Wide("-o" + out)});

    EXPECT_EQ(FilesUnder(out), (std::set<std::string>{"a.dcm.000001.txt", "c.dcm.000003.txt"}));
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_EQ(messages.asked[0].caption, "Header text files not written");
    EXPECT_EQ(messages.asked[0].icon, MessageIcon::Warning);
    EXPECT_TRUE(messages.asked[0].text.startsWith("1 header text file(s) could not be written:"));
    EXPECT_TRUE(messages.asked[0].text.contains(QString::fromStdString("'" + out + "/b.dcm.000002.txt'")));
    EXPECT_TRUE(form->isVisible());
}

// The files this process holds open whose names lay in folder and are gone.
int NamelessFilesHeldFrom(const std::string& folder) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(folder + "/", 0) == 0 && target.ends_with(" (deleted)")) ++count;
    }
    return count;
}

// Each file's inflated copy is given up once its header text is written, not kept until the window ends.
TEST_F(BatchWindowTest, InflatedCopiesAreReleasedOnceTheirHeadersAreWritten) {
    const std::string copies = temp.path() + "/copies";
    fs::create_directories(copies);
    fs::create_directories(out);
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QByteArray::fromStdString(copies));
    for (int i = 0; i < 5; ++i) {
        DicomBuilder dataSet;
        dataSet.Text(0x0008, 0x0018, "UI", "1.2.3.4." + std::to_string(i))
            .Text(0x0010, 0x0010, "PN", "PATIENT" + std::to_string(i))
            .Element(0x7FE0, 0x0010, "OW", Bytes(100000, 0));
        DicomBuilder file;
        file.Preamble().Meta("1.2.840.10008.1.2.1.99").Raw(Deflate(dataSet.bytes()));
        temp.Write("in/deflated" + std::to_string(i) + ".dcm", file.bytes());
    }
    AnsweredMessages messages;
    auto form = RunBatch({Wide("-f" + in), Wide("-o" + out)});
    EXPECT_TRUE(messages.asked.empty());
    EXPECT_EQ(form->BatchFileNames().size(), 5u);
    EXPECT_EQ(FilesUnder(out).size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(
            HeaderText(out + "/deflated" + std::to_string(i) + ".dcm.00000" + std::to_string(i + 1) + ".txt")
                .contains(QString("PATIENT%1").arg(i)));
    EXPECT_EQ(NamelessFilesHeldFrom(copies), 0) << "inflated copies are still held";
    EXPECT_TRUE(fs::is_empty(copies));
    if (savedTmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", savedTmp);
}

// A folder too deep to open (a path over PATH_MAX) is named at the end of the search; the rest is written.
TEST_F(BatchWindowTest, FoldersThatCannotBeSearchedAreNamed) {
    temp.Write("in/a.dcm", DicomFile("A"));
    fs::create_directories(out);
    ASSERT_TRUE(MakeFoldersPastPathMax(in));
    AnsweredMessages messages;
    auto form = RunBatch({Wide("-f" + in), Wide("-o" + out), u"-s"});
    EXPECT_EQ(FilesUnder(out), (std::set<std::string>{"a.dcm.000001.txt"}));
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_EQ(messages.asked[0].caption, "Folders skipped");
    EXPECT_TRUE(messages.asked[0].text.startsWith("1 folder(s) could not be searched:"))
        << messages.asked[0].text.toStdString();
}

// ---- the same files as orvane-dump ----

// A folder of varied files: each transfer syntax, a deflated data set, sequences, a value past the copied
// length, another character set, a file without preamble, one without any element, and a text file.
void WriteVariedFolder(const TempFolder& temp) {
    const auto dataSet = [](Encoding encoding) {
        DicomBuilder d(encoding);
        d.Text(0x0008, 0x0005, "CS", "ISO_IR 100")
            .Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
            .Text(0x0010, 0x0010, "PN", "M\xFCller^J\xE9r\xF4me")
            .BeginSequence(0x0008, 0x1140)
            .BeginItem()
            .Text(0x0008, 0x1150, "UI", "1.2.3.4")
            .EndItem()
            .EndSequence()
            .Element(0x0028, 0x0010, "US", d.U16(512))
            .Element(0x0009, 0x1010, "OB", Bytes(3000, 0x41))
            .Element(0x7FE0, 0x0010, "OW", Bytes(256, 0x5A));
        return d.bytes();
    };
    const auto part10 = [](const char* syntax, const Bytes& set) {
        DicomBuilder file;
        file.Preamble().Meta(syntax).Raw(set);
        return file.bytes();
    };
    temp.Write("in/explicit.dcm", part10("1.2.840.10008.1.2.1", dataSet(Encoding::ExplicitLittle)));
    temp.Write("in/implicit.dcm", part10("1.2.840.10008.1.2", dataSet(Encoding::ImplicitLittle)));
    temp.Write("in/big.dcm", part10("1.2.840.10008.1.2.2", dataSet(Encoding::ExplicitBig)));
    temp.Write("in/deflated.dcm",
               part10("1.2.840.10008.1.2.1.99", Deflate(dataSet(Encoding::ExplicitLittle))));
    DicomBuilder raw(Encoding::ImplicitLittle);
    raw.Text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY")
        .Text(0x0010, 0x0010, "PN", "RAW")
        .Element(0x0028, 0x0010, "US", raw.U16(64))
        .Element(0x0029, 0x1010, "OB", Bytes(200, 0x42)); // a raw file must be long enough to be recognised
    temp.Write("in/raw/IMAGE1", raw.bytes());
    DicomBuilder empty;
    empty.Preamble();
    temp.Write("in/raw/empty.dcm", empty.bytes());
    temp.Write("in/raw/notes.txt",
               TextBytes("not a DICOM file, only a note that is long enough to be tested"));
    temp.Write("in/x/img.dcm", DicomFile("X"));
    temp.Write("in/y/img.dcm", DicomFile("Y"));
}

// Runs the viewer's batch and orvane-dump's over the same folder with the same options into two output
// folders and expects the same file names with the same bytes.
void ExpectSameFilesAsOrvaneDump(const TempFolder& temp, const std::string& in,
                                 const std::vector<std::string>& options) {
    const std::string viewerOut = temp.path() + "/viewer", dumpOut = temp.path() + "/dump";
    fs::remove_all(viewerOut);
    fs::remove_all(dumpOut);
    fs::create_directories(viewerOut);
    fs::create_directories(dumpOut);
    {
        AnsweredMessages messages;
        std::vector<std::u16string> arguments{u"-nobanner", Wide("-f" + in), Wide("-o" + viewerOut)};
        std::string command = std::string("'") + ORVANE_DUMP_PATH + "' '-f" + in + "' '-o" + dumpOut + "'";
        for (const std::string& option : options) {
            arguments.push_back(Wide(option));
            command += " '" + option + "'";
        }
        TOrvaneForm form(MakeHeaderSource(), arguments);
        form.StartTimerTimer();
        RunCommand(command + " 2>/dev/null");
        for (const MessageRequest& request : messages.asked) ADD_FAILURE() << request.text.toStdString();
    }
    const std::set<std::string> names = FilesUnder(viewerOut);
    EXPECT_FALSE(names.empty());
    ASSERT_EQ(names, FilesUnder(dumpOut));
    for (const std::string& name : names)
        EXPECT_TRUE(ReadAll(viewerOut + "/" + name) == ReadAll(dumpOut + "/" + name)) << name;
}

TEST_F(BatchWindowTest, WritesTheSameFilesAsOrvaneDump) {
    WriteVariedFolder(temp);
    ExpectSameFilesAsOrvaneDump(temp, in, {"-s"});
    // The deflated file's header text is named after it, not after its inflated copy.
    const std::string deflated = temp.path() + "/viewer/deflated.dcm.000002.txt";
    EXPECT_TRUE(
        HeaderText(deflated).contains(QString::fromStdString("DICOM file: '" + in + "/deflated.dcm'")));
    EXPECT_TRUE(HeaderText(deflated).contains(u"M\u00fcller^J\u00e9r\u00f4me"));
    // The file without elements keeps its number and gets no header text file.
    EXPECT_FALSE(fs::exists(temp.path() + "/viewer/empty.dcm.000005.txt"));
    EXPECT_TRUE(fs::exists(temp.path() + "/viewer/IMAGE1.000006.txt"));
    EXPECT_TRUE(fs::exists(temp.path() + "/viewer/img.dcm.000008.txt"));
    // Literal lines of the big endian file: its numbers swapped, its Latin-1 name, its item indented.
    const QString big = HeaderText(temp.path() + "/viewer/big.dcm.000001.txt");
    EXPECT_TRUE(big.contains(QString::fromUtf8(
        "(0010,0010)  PN          14  Patient's Name                             "
        "M\u00fcller^J\u00e9r\u00f4me \r\n"
        "(0008,1140)  SQ          -1  Referenced Image Sequence                  [sequence]\r\n"
        "  (FFFE,E000)              -1  Item                                       \r\n"
        "  (0008,1150)  UI           8  Referenced SOP Class UID                   1.2.3.4\r\n")))
        << big.toStdString();
    EXPECT_TRUE(big.contains("(0028,0010)  US           2  Rows                                       512\r\n"
                             "(0009,1010)  OB        3000  [private]                                  "
                             "[binary 8-bit data]\r\n"))
        << big.toStdString();

    ExpectSameFilesAsOrvaneDump(temp, in, {"-s", "-full", "-w*.DCM"});
}

TEST_F(BatchWindowTest, WritesTheSameFilesAsOrvaneDumpForRealSamples) {
    const std::string samples = PydicomTestFiles();
    if (samples.empty()) GTEST_SKIP() << "python3-pydicom's sample files are not installed";
    ExpectSameFilesAsOrvaneDump(temp, samples, {"-s"});
    // Literal lines of CT_small.dcm, whose values dcmdump shows the same.
    QString ct;
    for (const std::string& name : FilesUnder(temp.path() + "/viewer"))
        if (name.starts_with("CT_small.dcm.")) ct = HeaderText(temp.path() + "/viewer/" + name);
    for (const char* lines : {
             "(0009,1027)  SL           4  [private]                                  862399669\r\n",
             "(0010,0010)  PN          22  Patient's Name                             CompressedSamples^CT1 "
             "\r\n",
             "(0010,1002)  SQ          72  Other Patient IDs Sequence                 [sequence]\r\n"
             "  (FFFE,E000)              28  Item                                       \r\n"
             "  (0010,0020)  LO           8  Patient ID                                 ABCD1234\r\n",
             "(0020,0032)  DS          34  Image Position (Patient)                   "
             "-158.135803\\-179.035797\\-75.699997\r\n",
             "(0028,0010)  US           2  Rows                                       128\r\n",
             "(7FE0,0010)  OW       32768  Pixel Data                                 [binary 16-bit "
             "data]\r\n",
         })
        EXPECT_TRUE(ct.contains(lines)) << lines << ct.toStdString();
    if (const std::string charsets = PydicomCharsetFiles(); !charsets.empty())
        ExpectSameFilesAsOrvaneDump(temp, charsets, {"-full"});
}

// Another batch (here a lock the test holds, as a running orvane-dump batch would) writing into the output
// folder: the window says so and starts nothing.
TEST_F(BatchWindowTest, AFolderAnotherBatchWritesIntoIsRefused) {
    temp.Write("in/a.dcm", DicomFile("A"));
    fs::create_directories(out);
    FolderLock other;
    ASSERT_EQ(other.Take(Wide(out)), 1);
    AnsweredMessages messages;
    auto form = RunBatch({Wide("-f" + in), Wide("-o" + out)});
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_EQ(messages.asked[0].caption, "Folder in use");
    EXPECT_TRUE(FilesUnder(out).empty());
}

} // namespace
