// The element extraction of the viewer: the extraction window's keys, memo lines and requests; the whole
// run through its dialogs (folder, pairs, extraction file), Stop, no DICOM file, a DICOM file refused as
// output; and the same bytes as orvane-dump --extract over pydicom's sample files.
#include "GuiTestSupport.h"

#include "DicomBuilder.h"
#include "ExtractForm.h"
#include "OrvaneForm.h"
#include "ProgressUnit.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Walks the memo's items in list order, so a test can compare the whole memo with one QStringList;
// an empty memo gives an empty list.
QStringList MemoLines(const TExtractForm& form) {
    QStringList lines;
    for (int i = 0; i < form.GroupMemo->count(); ++i) lines << form.GroupMemo->item(i)->text();
    return lines;
}

// Types the pair (and the difference text, ticking the box, when given) and presses Enter.
void EnterPair(TExtractForm& form, const QString& group, const QString& element,
               const QString& different = {}) {
    // keyClicks sends real key events, so the edits' filtering (hex digits only, four at most)
    // applies as it would to a user's typing.
    QTest::keyClicks(form.GroupEdit, group);
    QTest::keyClicks(form.ElementEdit, element);
    // The difference text is set directly and the box ticked before Return, so the pair added by
    // Return takes that text.
    if (!different.isEmpty()) {
        form.DifferentCheckBox->setChecked(true);
        form.DifferentEdit->setText(different);
    }
    // Return in the element edit adds the pair; the tests show that it also empties both edits and
    // unticks the difference box.
    QTest::keyClick(form.ElementEdit, Qt::Key_Return);
}

// A file with a modality, a patient and a sequence of two items, each with a referenced SOP class UID.
Bytes StudyFile(const std::string& modality, const std::string& patient) {
    // The modality comes before the sequence and the patient's name after it in the file. The
    // extraction output still lists values in the order of the requests, as the expected text
    // below shows.
    DicomBuilder file;
    file.Preamble()
        .Meta("1.2.840.10008.1.2.1")
        .Text(0x0008, 0x0060, "CS", modality)
        .BeginSequence(0x0008, 0x1140)
        .BeginItem()
        .Text(0x0008, 0x1150, "UI", "1.2.3")
        .EndItem()
        .BeginItem()
        .Text(0x0008, 0x1150, "UI", "1.2.4")
        .EndItem()
        .EndSequence()
        .Text(0x0010, 0x0010, "PN", patient);
    return file.bytes();
}

// Plays the user through ExtractFromFolder: answers the folder dialog, enters the pairs in the extraction
// window and presses EXTRACT, answers the save dialog (and its question before replacing a file), and clicks
// "Stop extracting" when asked. An empty folder or file name cancels that dialog.
class ExtractionUser {
  public:
    struct Pair {
        QString group, element, different;
    };

    // The zero-interval timer fires whenever the event loop runs, including the modal loops opened
    // by ExtractFromFolder. The user must therefore be built before that call, which blocks until
    // the run is over.
    ExtractionUser(TOrvaneForm& form, QString folder, std::vector<Pair> pairs, QString output)
        : form(form), folder(std::move(folder)), pairs(std::move(pairs)), output(std::move(output)) {
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, [this] { Act(); });
        timer.start();
    }

    // Set by the test before the run. The other three fields are results that the test reads
    // afterwards.
    bool clickStop = false;
    std::vector<QString> dialogTitles;
    bool stopClicked = false;
    bool extractShown = false;

  private:
    // Each tick does at most one thing, checked in this order: a file dialog, a message box, the
    // visible extraction window, then the progress window's Stop button.
    void Act() {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            // The property marks a dialog already answered, so ticks that come before the queued
            // accept runs do not select and accept it again.
            if (dialog->property("answered").toBool()) return;
            dialog->setProperty("answered", true);
            dialogTitles.push_back(dialog->windowTitle());
            // Only the folder dialog is in Directory mode, which tells it apart from the save
            // dialog.
            const bool forFolder = dialog->fileMode() == QFileDialog::Directory;
            const QString answer = forFolder ? folder : output;
            if (answer.isEmpty()) {
                dialog->reject();
            } else {
                if (!forFolder) {
                    // The save dialog must propose the name Extraction.txt inside the scanned
                    // folder.
                    EXPECT_EQ(dialog->selectedFiles().value(0).section('/', -1), "Extraction.txt");
                    EXPECT_EQ(dialog->directory().absolutePath(), folder);
                }
                dialog->selectFile(answer);
                // As the dialog's own button does, once this call is over: a question before replacing a file
                // runs a loop of its own.
                QTimer::singleShot(0, dialog, [dialog] { static_cast<QDialog*>(dialog)->accept(); });
            }
            return;
        }
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            // The question before replacing a file has a Yes button, which is clicked. Any other
            // box is simply accepted.
            box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes)->click() : box->accept();
            return;
        }
        // The window keeps its requests between showings. Clearing the pairs stops a later showing
        // from entering them twice; it only gets EXTRACT pressed again.
        TExtractForm* extract = form.ExtractForm();
        if (extract && extract->isVisible()) {
            extractShown = true;
            for (const Pair& pair : pairs) EnterPair(*extract, pair.group, pair.element, pair.different);
            pairs.clear();
            extract->ExtractButton->click();
            return;
        }
        TProgressUnit* progress = form.ProgressWindow();
        // Clicked once, and only while the button reads "Stop extracting", so no other use of the
        // progress window's button is hit.
        if (clickStop && !stopClicked && progress && progress->CancelButton->text() == "Stop extracting") {
            stopClicked = true;
            progress->CancelButton->click();
        }
    }

    // A reference, so the form must outlive the user. The timer stops when the user is destroyed.
    TOrvaneForm& form;
    QString folder;
    std::vector<Pair> pairs;
    QString output;
    QTimer timer;
};

class ExtractWindowTest : public testing::Test {
  protected:
    // Clears the stored settings so that a folder kept by one test cannot reach the next one.
    void SetUp() override { ClearSettings(); }

    std::unique_ptr<TOrvaneForm> MakeForm() {
        // Uses the real header source, not the fake one, so real files are parsed; showing the
        // window lets its child windows and dialogs appear as they would for a user.
        auto form =
            std::make_unique<TOrvaneForm>(MakeHeaderSource(), std::vector<std::u16string>{u"-nobanner"});
        form->show();
        return form;
    }

    TempFolder temp;
    // The output file sits beside the input folder, not inside it, so a scan of the folder never
    // meets it.
    QString in = QString::fromStdString(temp.path() + "/in");
    QString out = QString::fromStdString(temp.path() + "/Extraction.txt");
};

TEST_F(ExtractWindowTest, TheWindowAsDesignedAndTheMenuItemOffered) {
    auto form = MakeForm();
    EXPECT_TRUE(form->ExtractDICOMgroups->isVisible());
    EXPECT_EQ(form->ExtractDICOMgroups->text(), "Ex&tract DICOM groups from folder");
    form->CreateExtractForm();
    TExtractForm& extract = *form->ExtractForm();
    EXPECT_EQ(extract.windowTitle(), "Add groups and elements to extract from the DICOM headers");
    // The fixed design size of the window.
    EXPECT_EQ(extract.size(), QSize(656, 192));
    EXPECT_TRUE(extract.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(extract.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_EQ(extract.AddButton->text(), "Add");
    EXPECT_EQ(extract.SpeedButton2->text(), "Clear all");
    EXPECT_EQ(extract.ExtractButton->text(), "EXTRACT");
    EXPECT_EQ(extract.DifferentCheckBox->text(), "Only if different from this text:");
    // Tab skips the check box and the difference edit, so it moves only between the group and
    // element edits and the buttons.
    EXPECT_FALSE(extract.DifferentCheckBox->focusPolicy() & Qt::TabFocus);
    EXPECT_FALSE(extract.DifferentEdit->focusPolicy() & Qt::TabFocus);
    EXPECT_EQ(extract.GroupEdit->maxLength(), 4);
    EXPECT_EQ(extract.ElementEdit->maxLength(), 4);
}

// EXTRACT with no pair listed asks for one and stays; with a pair it hides the window for the extraction.
// Escape and the close button hide it with the extraction cancelled.
TEST_F(ExtractWindowTest, ExtractNeedsAPairAndEscapeOrCloseCancel) {
    auto form = MakeForm();
    form->CreateExtractForm();
    TExtractForm& extract = *form->ExtractForm();
    AnsweredMessages messages;
    // Makes the window ready for a run; as shown below, it also resets the cancelled flag.
    extract.PrepareForExtraction();
    extract.ExtractButton->click();
    EXPECT_TRUE(extract.isVisible());
    // AnsweredMessages records the warning instead of showing it.
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_EQ(messages.asked[0].text, "Add a group and an element to extract first.");
    EnterPair(extract, "10", "10");
    extract.ExtractButton->click();
    EXPECT_FALSE(extract.isVisible());
    EXPECT_FALSE(extract.Cancelled());

    extract.PrepareForExtraction();
    QTest::keyClick(extract.GroupEdit, Qt::Key_Escape);
    EXPECT_FALSE(extract.isVisible());
    EXPECT_TRUE(extract.Cancelled());
    extract.PrepareForExtraction();
    // The next preparation clears the flag left by Escape.
    EXPECT_FALSE(extract.Cancelled());
    extract.close();
    EXPECT_FALSE(extract.isVisible());
    EXPECT_TRUE(extract.Cancelled());
    EXPECT_EQ(MemoLines(extract), QStringList{"10 - 10"}); // the pairs stay for the next time

    // At most four digits each.
    QTest::keyClicks(extract.GroupEdit, "123456");
    // Only the first four of the six digits are kept.
    EXPECT_EQ(extract.GroupEdit->text(), "1234");
}

// Escape in the window ends the extraction: no save dialog, no file.
TEST_F(ExtractWindowTest, EscapeEndsTheExtraction) {
    temp.Write("in/a.dcm", StudyFile("CT", "ALPHA"));
    AnsweredMessages messages;
    auto form = MakeForm();
    QTimer escape;
    escape.setInterval(0);
    std::vector<QString> dialogs;
    // Any file dialog other than the folder dialog is recorded and refused. Recording it lets the
    // test prove that no save dialog was ever shown.
    QObject::connect(&escape, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            if (dialog->fileMode() != QFileDialog::Directory) {
                dialogs.push_back(dialog->windowTitle());
                dialog->reject();
                return;
            }
            dialog->selectFile(in);
            // Accepting is queued so the dialog's own modal loop is running when it happens.
            QTimer::singleShot(0, dialog, [dialog] { static_cast<QDialog*>(dialog)->accept(); });
            return;
        }
        // Escape goes to the group edit while the extraction window is visible, which cancels the
        // run.
        if (TExtractForm* extract = form->ExtractForm(); extract && extract->isVisible())
            QTest::keyClick(extract->GroupEdit, Qt::Key_Escape);
    });
    escape.start();
    // Cancelling makes the whole run report false, with no file written and no message shown.
    EXPECT_FALSE(form->ExtractFromFolder());
    EXPECT_TRUE(dialogs.empty());
    EXPECT_FALSE(QFileInfo::exists(out));
    EXPECT_TRUE(messages.asked.empty());
}

TEST_F(ExtractWindowTest, PairsAreTypedInHexadecimalAndListedOnce) {
    auto form = MakeForm();
    form->CreateExtractForm();
    TExtractForm& extract = *form->ExtractForm();
    extract.PrepareForExtraction();

    EnterPair(extract, "10", "10");
    EXPECT_EQ(MemoLines(extract), QStringList{"10 - 10"});
    EXPECT_TRUE(extract.GroupEdit->text().isEmpty());
    EXPECT_TRUE(extract.ElementEdit->text().isEmpty());
    // Focus goes back to the group edit, ready for the next pair.
    EXPECT_EQ(extract.focusWidget(), extract.GroupEdit);

    // Upper-case letters count like lower-case ones; other keys are swallowed, backspace passes.
    QTest::keyClicks(extract.GroupEdit, "7gx -FE+0");
    // Worked example: of "7gx -FE+0" only 7, F, E and 0 pass; g, x, the space, '-' and '+' are
    // swallowed.
    EXPECT_EQ(extract.GroupEdit->text(), "7FE0");
    QTest::keyClicks(extract.ElementEdit, "1z0");
    QTest::keyClick(extract.ElementEdit, Qt::Key_Backspace);
    QTest::keyClicks(extract.ElementEdit, "1");
    // Worked example: "1z0" becomes "10", Backspace leaves "1", and the last "1" gives "11".
    EXPECT_EQ(extract.ElementEdit->text(), "11");
    // A hex letter typed with Control held adds nothing, so "11" stays as it was.
    QTest::keyClick(extract.ElementEdit, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(extract.ElementEdit->text(), "11");
    extract.AddButton->click();
    // The memo shows the group in lower case without leading zeros: 0x7FE0 appears as "7fe0".
    EXPECT_EQ(MemoLines(extract), (QStringList{"10 - 10", "7fe0 - 11"}));

    // An empty edit adds nothing.
    QTest::keyClicks(extract.GroupEdit, "8");
    extract.AddButton->click();
    // With the element edit empty the request count stays at 2.
    EXPECT_EQ(extract.Requests.size(), 2u);
    // Emptied so that the leftover "8" does not run into the next pair's group.
    extract.GroupEdit->clear();

    // The difference text goes with the pair when the box is ticked; the box is then unticked, its text kept.
    EnterPair(extract, "8", "60", "CT");
    EXPECT_FALSE(extract.DifferentCheckBox->isChecked());
    EXPECT_EQ(extract.DifferentEdit->text(), "CT");
    // The same pair again stays one request; the memo shows the pair entered.
    EnterPair(extract, "0010", "0010");
    // 0010,0010 has the same numbers as the first pair 10,10, so the requests stay at three.
    ASSERT_EQ(extract.Requests.size(), 3u);
    EXPECT_EQ(MemoLines(extract), (QStringList{"10 - 10", "7fe0 - 11", "8 - 60", "10 - 10"}));
    EXPECT_EQ(extract.Requests[0].Group, 0x10u);
    EXPECT_EQ(extract.Requests[0].Element, 0x10u);
    // A pair added with the box unticked carries no difference text at all, not an empty one.
    EXPECT_FALSE(extract.Requests[0].OnlyIfDifferent.has_value());
    EXPECT_EQ(extract.Requests[1].Group, 0x7FE0u);
    EXPECT_EQ(extract.Requests[2].OnlyIfDifferent, "CT");

    // Clear all empties both the memo and the request list.
    extract.SpeedButton2->click();
    EXPECT_TRUE(MemoLines(extract).isEmpty());
    EXPECT_TRUE(extract.Requests.empty());
}

TEST_F(ExtractWindowTest, ExtractsThePairsOfEveryFileUnderTheFolder) {
    temp.Write("in/a.dcm", StudyFile("CT", "ALPHA"));
    temp.Write("in/b.dcm", StudyFile("MR", "BRAVO"));
    // The modality "CT  " is not equal to the difference text "CT", so this file's modality is
    // still written.
    temp.Write("in/sub/c.dcm", StudyFile("CT  ", "CHARLIE"));
    temp.Write("in/notes.txt", TextBytes("not a DICOM file, just a note that is long enough to be tested"));
    DicomBuilder bare;
    // A DICOM file holding none of the requested pairs: it counts as found but adds no block to
    // the output.
    bare.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0020, 0x0010, "SH", "S1");
    temp.Write("in/sub/d.dcm", bare.bytes());
    AnsweredMessages messages;
    auto form = MakeForm();
    // The modality is written only where it differs from "CT"; the other two pairs are always
    // written.
    ExtractionUser user(*form, in, {{"10", "10", ""}, {"8", "60", "CT"}, {"8", "1150", ""}}, out);
    // Runs the dialogs, the extraction window and the save dialog through the user's timer, and
    // returns true once the file is saved.
    EXPECT_TRUE(form->ExtractFromFolder());

    EXPECT_TRUE(user.extractShown);
    EXPECT_EQ(user.dialogTitles,
              (std::vector<QString>{"Select folder to scan", "Save DICOM Header As Text"}));
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_EQ(messages.asked[0].caption, "Finished");
    EXPECT_EQ(messages.asked[0].text, "Extraction file is saved");
    const std::string root = in.toStdString();
    // Each block is a leading space and the file's path, one line per value in request order, then
    // a blank line; lines end in CR LF. The odd values are written with one pad byte: ALPHA has 5
    // characters, length 6, and its pad shows as a trailing space. The UI pad does not show. a.dcm
    // has no modality line because its value equals CT.
    EXPECT_EQ(ReadUtf16File(out.toStdString()), " " + root + "/a.dcm\r\n" +
                                                    "(0x0010),(0x0010)  PN           6 : ALPHA \r\n"
                                                    "(0x0008),(0x1150)  UI           6 : 1.2.3\r\n"
                                                    "(0x0008),(0x1150)  UI           6 : 1.2.4\r\n\r\n" +
                                                    " " + root + "/b.dcm\r\n" +
                                                    "(0x0010),(0x0010)  PN           6 : BRAVO \r\n"
                                                    "(0x0008),(0x0060)  CS           2 : MR\r\n"
                                                    "(0x0008),(0x1150)  UI           6 : 1.2.3\r\n"
                                                    "(0x0008),(0x1150)  UI           6 : 1.2.4\r\n\r\n" +
                                                    " " + root + "/sub/c.dcm\r\n" +
                                                    "(0x0010),(0x0010)  PN           8 : CHARLIE \r\n"
                                                    "(0x0008),(0x0060)  CS           4 : CT  \r\n"
                                                    "(0x0008),(0x1150)  UI           6 : 1.2.3\r\n"
                                                    "(0x0008),(0x1150)  UI           6 : 1.2.4\r\n\r\n");
    // The folder is kept; the requests stay for the next extraction; nothing is left held.
    EXPECT_EQ(StoredSetting("Folder"), in);
    EXPECT_EQ(form->ExtractForm()->Requests.size(), 3u);
    EXPECT_TRUE(form->BatchFileNames().empty());
    // Five files seen, the note included. Four are DICOM: a, b, c and the bare d.
    EXPECT_EQ(form->FilesSeen(), 5u);
    EXPECT_EQ(form->DICOMFilesFound(), 4u);
    // After the run the form holds no file list, no load and no progress window.
    EXPECT_FALSE(form->Loading());
    EXPECT_EQ(form->ProgressWindow(), nullptr);
}

TEST_F(ExtractWindowTest, StopExtractingStillWritesWhatWasFound) {
    for (const char* name : {"in/a.dcm", "in/b.dcm", "in/c.dcm", "in/sub/d.dcm"})
        temp.Write(name, StudyFile("CT", name));
    AnsweredMessages messages;
    auto form = MakeForm();
    ExtractionUser user(*form, in, {{"10", "10", ""}}, out);
    user.clickStop = true;
    EXPECT_TRUE(form->ExtractFromFolder());
    ASSERT_TRUE(user.stopClicked);
    // Stop is clicked at the first progress step, so only one file is seen and only a.dcm's block
    // is written. The run still ends in success with the usual message.
    EXPECT_EQ(form->FilesSeen(), 1u);
    EXPECT_EQ(ReadUtf16File(out.toStdString()),
              " " + in.toStdString() + "/a.dcm\r\n(0x0010),(0x0010)  PN           8 : in/a.dcm\r\n\r\n");
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_EQ(messages.asked[0].text, "Extraction file is saved");
}

TEST_F(ExtractWindowTest, NoDICOMFileCancelledDialogsAndADICOMFileAsOutputWriteNothing) {
    temp.Write("in/notes.txt", TextBytes("not a DICOM file, just a note that is long enough to be tested"));
    temp.Write("dicom/a.dcm", StudyFile("CT", "ALPHA"));
    const QString dicomFolder = QString::fromStdString(temp.path() + "/dicom");
    const QString dicomFile = dicomFolder + "/a.dcm";
    struct Case {
        const char* what;
        QString folder, output;
        std::size_t messages;
    };
    // The last field is the number of messages expected. Only the refused output raises one, an
    // Error.
    const Case cases[] = {
        {"no DICOM file", in, out, 0},
        {"folder dialog cancelled", "", out, 0},
        {"save dialog cancelled", dicomFolder, "", 0},
        {"a DICOM file as output", dicomFolder, dicomFile, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnsweredMessages messages;
        auto form = MakeForm();
        ExtractionUser user(*form, c.folder, {{"10", "10", ""}}, c.output);
        EXPECT_FALSE(form->ExtractFromFolder());
        // In no case does the default output file appear.
        EXPECT_FALSE(fs::exists(out.toStdString()));
        ASSERT_EQ(messages.asked.size(), c.messages);
        if (c.messages == 1) {
            EXPECT_EQ(messages.asked[0].caption, "Error");
            EXPECT_TRUE(messages.asked[0].text.contains("DICOM file"))
                << messages.asked[0].text.toStdString();
        }
        // The DICOM file keeps its full size in every case, so choosing it as output leaves it
        // whole.
        EXPECT_EQ(ReadAll(dicomFile.toStdString()).size(), StudyFile("CT", "ALPHA").size());
        EXPECT_FALSE(form->Loading());
    }
}

// The window and orvane-dump write the same bytes for the same folder and pairs: one pair inside sequences,
// one with a difference text.
TEST_F(ExtractWindowTest, SameBytesAsOrvaneDumpOverPydicomSamples) {
    const std::string samples = PydicomTestFiles();
    // The samples come with the pydicom package. Without it the test is skipped rather than
    // failed.
    if (samples.empty()) GTEST_SKIP() << "python3-pydicom is not installed";
    // The folder scanned is the one holding the sample file named by PydicomTestFiles.
    const QString folder = QString::fromStdString(fs::path(samples).parent_path().string());
    AnsweredMessages messages;
    auto form = MakeForm();
    // --only-if-different applies to every pair, as if the box were ticked for each.
    ExtractionUser user(
        *form, folder, {{"8", "1150", "CT"}, {"8", "60", "CT"}, {"10", "10", "CT"}, {"28", "10", "CT"}}, out);
    ASSERT_TRUE(form->ExtractFromFolder());

    const std::string dumped = temp.path() + "/dump.txt";
    int exitCode = -1;
    // The command-line tool is given the same four pairs and difference text. Its output goes to a
    // second file beside the window's.
    RunCommand(std::string(ORVANE_DUMP_PATH) +
                   " --extract 8,1150 --extract 8,60 --extract 10,10 --extract 28,10 --only-if-different CT "
                   "--out '" +
                   dumped + "' '" + folder.toStdString() + "' 2>/dev/null",
               &exitCode);
    // Only an exit code of 1 fails here.
    EXPECT_NE(exitCode, 1);
    const std::string window = ReadAll(out.toStdString());
    // The raw bytes are compared, so the encoding and line ends must match as well as the text.
    EXPECT_EQ(window, ReadAll(dumped));
    const std::string text = ReadUtf16File(out.toStdString());
    // The sequence element is found inside items, a modality of MR is written, and a modality of
    // exactly CT never is.
    EXPECT_NE(text.find("(0x0008),(0x1150)  UI"), std::string::npos);
    EXPECT_NE(text.find("(0x0008),(0x0060)  CS           2 : MR"), std::string::npos);
    EXPECT_EQ(text.find("(0x0008),(0x0060)  CS           2 : CT\r\n"), std::string::npos);
}

} // namespace
