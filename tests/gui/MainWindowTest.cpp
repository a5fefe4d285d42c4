/*
 * Tests of the main viewer window, fed by FakeHeaderSource so that every load gives the same
 * sample lines or no header at all. The tests cover finding text, matching tree selections to
 * bytes in the hex box, the tree column width, load errors, shortcuts, the stored splitter height,
 * starting from the command line, drops, a thorough rescan and Save Header. MakeForm keeps a raw
 * pointer to the fake after the form takes ownership, so a test can still add lines or hook into
 * Render. The shared Record shows which files were rendered, in order, and in which scan mode.
 * Files hold counting bytes, so the hex text of a selection shows its offset.
 */
#include "GuiTestSupport.h"

#include "FindForm.h"
#include "HeaderText.h"
#include "HeaderTreeModel.h"
#include "HexView.h"
#include "OrvaneForm.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace {

// Byte i holds i mod 256. A selection at offset 132 therefore reads "84 85 86 87", and one at
// offset 270 starts at 0E.
QByteArray CountingBytes(int count) {
    QByteArray bytes(count, '\0');
    for (int i = 0; i < count; ++i) bytes[i] = char(i & 0xFF);
    return bytes;
}

// What the view would fit its column to: every line's size hint with its indentation.
// The fake source's sample lines as Save Header writes them: UTF-16 with its byte-order mark, CR LF, two
// blanks a level.
QByteArray SavedSampleHeader() {
    // One level of nesting adds two blanks, as on the item and its element. Other lines keep the
    // text of FakeHeaderSource::SampleLines.
    const std::u16string text = u"\uFEFF"
                                u"Orvane DICOM header\r\n"
                                u"DICOM file: 'sample.dcm'\r\n"
                                u"\r\n"
                                u"    TAG      VR        SIZE     NAME\r\n"
                                u"(0002,0010)  UI          20  Transfer Syntax UID\r\n"
                                u"(0008,0005)  CS          10  Specific Character Set\r\n"
                                u"(0008,1110)  SQ          -1  Referenced Study Sequence\r\n"
                                u"  (FFFE,E000)              -1  Item\r\n"
                                u"  (0008,1150)  UI          18  Referenced SOP Class UID\r\n"
                                u"(0010,0010)  PN           8  Patient's Name\r\n"
                                u"(0010,0020)  LO           6  Patient ID\r\n";
    // The char16_t units are copied in host byte order. On a little-endian host the mark comes out
    // as FF FE, which is what the save test checks.
    return QByteArray(reinterpret_cast<const char*>(text.data()), qsizetype(text.size() * 2));
}

// Takes the widest of each row's size hint plus one indentation per level, depth 0 included, and
// of the rows under it. A line at depth 2 therefore counts three indentations.
int WidestLine(const QTreeView& tree, const QModelIndex& parent = {}, int depth = 0) {
    int width = 0;
    for (int row = 0; row < tree.model()->rowCount(parent); ++row) {
        const QModelIndex index = tree.model()->index(row, 0, parent);
        width = std::max({width, tree.sizeHintForIndex(index).width() + tree.indentation() * (depth + 1),
                          WidestLine(tree, index, depth + 1)});
    }
    return width;
}

class MainWindowTest : public testing::Test {
  protected:
    void SetUp() override {
        ClearSettings();
        // Every file a test writes goes into this folder, so it must exist.
        ASSERT_TRUE(folder.isValid());
    }

    std::unique_ptr<TOrvaneForm> MakeForm(bool isDICOM, std::vector<std::u16string> arguments = {}) {
        // The form owns the source, and fake stays valid only while that form lives.
        auto source = std::make_unique<FakeHeaderSource>(record, isDICOM);
        fake = source.get();
        auto form = std::make_unique<TOrvaneForm>(std::move(source), std::move(arguments));
        // Creating the find window up front makes FindForm() usable by every test.
        form->CreateFindForm();
        return form;
    }

    QTemporaryDir folder;
    std::shared_ptr<FakeHeaderSource::Record> record = std::make_shared<FakeHeaderSource::Record>();
    FakeHeaderSource* fake = nullptr;
};

TEST_F(MainWindowTest, ControlOnFOpensTheFindWindowAndFAloneDoesNot) {
    auto form = MakeForm(true);
    // F with no modifier, in the tree or in the hex box, must not open the find window.
    QTest::keyClick(form->DICOMTree, Qt::Key_F);
    QTest::keyClick(form->DICOMHex, Qt::Key_F);
    EXPECT_FALSE(form->FindForm()->isVisible());
    QTest::keyClick(form->DICOMTree, Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(form->FindForm()->isVisible());
    form->FindForm()->hide();
    QTest::keyClick(form->DICOMHex, Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(form->FindForm()->isVisible());
    form->FindForm()->hide();
    QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(form->FindForm()->isVisible());
}

TEST_F(MainWindowTest, FindWalksTheNodesAndWrapsAround) {
    AnsweredMessages messages;
    auto form = MakeForm(true);
    ASSERT_TRUE(form->LoadDICOMFile(WriteFile(folder, "a.dcm", CountingBytes(300))));
    HeaderTreeModel* model = form->TreeModel();
    // The sample has eight nodes: 0 is the heading, 1 and 2 are elements, 3 is the sequence, 4 the
    // item, 5 the element under it, 6 Patient's Name and 7 Patient ID.
    ASSERT_EQ(model->NodeCount(), 8);
    auto selected = [&] { return model->NodeOf(form->DICOMTree->currentIndex()); };

    // Display order: heading 0, three elements, the sequence's item and element (its children), two more.
    EXPECT_EQ(model->rowCount(model->IndexOfNode(3)), 2);
    EXPECT_EQ(model->IndexOfNode(5).parent(), model->IndexOfNode(3));

    // "patient" matches nodes 6 and 7 only, so the search moves between the two.
    form->FindNodeText("patient", true);
    EXPECT_EQ(selected(), 6);
    form->FindNodeText("patient", true);
    EXPECT_EQ(selected(), 7);
    form->FindNodeText("patient", true); // from the last node back to the first match
    EXPECT_EQ(selected(), 6);
    // Worked example: looking back from node 6 checks nodes 5 down to 0 and then wraps to 7. The
    // upper-case text still matches, so the search ignores case.
    form->FindNodeText("PATIENT", false);
    EXPECT_EQ(selected(), 7);
    form->FindNodeText("TAG", true); // only the heading: past the last node to index 0
    EXPECT_EQ(selected(), 0);
    form->FindNodeText("nowhere", true);
    // No match leaves both the selection and the find position where they were.
    EXPECT_EQ(selected(), 0);
    EXPECT_EQ(form->FindPosition(), 0);

    // "Find previous" from the start position looks at the last node first.
    form->DICOMTreeClick(model->IndexOfNode(0));
    form->FindNodeText("i", false);
    EXPECT_EQ(selected(), 7);
    EXPECT_TRUE(messages.asked.empty());
}

TEST_F(MainWindowTest, FindWindowButtonsFollowTheSearchText) {
    AnsweredMessages messages;
    auto form = MakeForm(true);
    ASSERT_TRUE(form->LoadDICOMFile(WriteFile(folder, "a.dcm", CountingBytes(300))));
    TFindForm* find = form->FindForm();
    // Both buttons stay disabled while the search text is empty.
    EXPECT_FALSE(find->FindNextButton->isEnabled());
    EXPECT_FALSE(find->FindPreviousButton->isEnabled());
    QTest::keyClick(find->FindEdit, Qt::Key_Return); // nothing to find: nothing happens
    EXPECT_EQ(form->FindPosition(), 0);

    QTest::keyClicks(find->FindEdit, "sequence");
    EXPECT_TRUE(find->FindNextButton->isEnabled());
    QTest::keyClick(find->FindEdit, Qt::Key_Return);
    // "sequence" matches only node 3.
    EXPECT_EQ(form->FindPosition(), 3);
    find->FindPreviousButton->click();
    EXPECT_EQ(form->FindPosition(), 3); // the only match, found again after a full round
}

TEST_F(MainWindowTest, SelectingANodeSelectsItsTagInTheHexBox) {
    AnsweredMessages messages;
    auto form = MakeForm(true);
    ASSERT_TRUE(form->LoadDICOMFile(WriteFile(folder, "a.dcm", CountingBytes(300))));
    ASSERT_TRUE(form->HexBuilt());
    // 300 bytes at 16 a line need 19 lines, the last one partly filled.
    EXPECT_EQ(form->DICOMHex->LineCount(), 19);
    EXPECT_EQ(form->windowTitle(), "FILENAME  " + folder.filePath("a.dcm"));
    EXPECT_TRUE(form->SaveAs->isEnabled());
    EXPECT_TRUE(form->ThoroughScan->isVisible());

    form->DICOMTree->setCurrentIndex(form->TreeModel()->IndexOfNode(1)); // tag at offset 132
    // The column is 11 plus 3 per byte within the line. Offset 132 is row 8 and byte 4, so column
    // 11 + 12 = 23.
    EXPECT_EQ(form->DICOMHex->SelectionStart(), (HexView::Position{8, 23}));
    EXPECT_EQ(form->DICOMHex->SelectedText(), "84 85 86 87");

    form->DICOMTree->setCurrentIndex(form->TreeModel()->IndexOfNode(4)); // offset 202: 202 mod 16 = 10
    // 202 is row 12 and byte 10, so column 11 + 30 = 41.
    EXPECT_EQ(form->DICOMHex->SelectionStart(), (HexView::Position{12, 41}));
    EXPECT_EQ(form->DICOMHex->SelectedText(), "CA CB CC CD");

    form->DICOMTree->setCurrentIndex(form->TreeModel()->IndexOfNode(7)); // offset 270: mod 16 = 14
    // Only two of the tag's four bytes fit before the end of the line, so the selection stops at
    // the line end.
    EXPECT_EQ(form->DICOMHex->SelectedText(), "0E 0F");

    form->DICOMTree->setCurrentIndex(form->TreeModel()->IndexOfNode(0)); // the heading
    // The heading has no bytes: the caret goes to the start and nothing is selected.
    EXPECT_EQ(form->DICOMHex->Caret(), (HexView::Position{0, 0}));
    EXPECT_EQ(form->DICOMHex->SelectedText(), "");
}

// The column is fitted by measuring only the longest lines of each depth; it must come out as wide as the
// view's own measure of every line, whichever line is the widest.
TEST_F(MainWindowTest, TheTreeColumnIsAsWideAsItsWidestLine) {
    AnsweredMessages messages;
    auto form = MakeForm(true);
    ASSERT_TRUE(form->LoadDICOMFile(WriteFile(folder, "a.dcm", CountingBytes(300))));
    // Reading the header section gives the width the form fitted the column to.
    const int fitted = form->DICOMTree->header()->sectionSize(0);
    EXPECT_GT(fitted, 0);
    EXPECT_EQ(fitted, WidestLine(*form->DICOMTree));

    // Widest at depth 0 by its characters, then at depth 2 once its indentation counts; many short lines.
    for (int i = 0; i < 50; ++i) fake->extraLines.push_back({u"(0010,0020)  LO  short", 0, 300, true});
    fake->extraLines.push_back(
        {u"(0008,1111)  SQ  a top-level line, longer than the lines before it", 0, 300, true});
    fake->extraLines.push_back({u"(FFFE,E000)  item", 1, 310, true});
    fake->extraLines.push_back(
        {u"(0008,1150)  UI  nested twice, as wide as the top-level line", 2, 320, true});
    ASSERT_TRUE(form->LoadDICOMFile(WriteFile(folder, "b.dcm", CountingBytes(300))));
    const int wider = form->DICOMTree->header()->sectionSize(0);
    EXPECT_GT(wider, fitted);
    EXPECT_EQ(wider, WidestLine(*form->DICOMTree));
    // Making the deepest line longer makes it the widest once its indentation counts, and the
    // column must grow again.
    fake->extraLines.back().text += u" and then some";
    ASSERT_TRUE(form->LoadDICOMFile(WriteFile(folder, "c.dcm", CountingBytes(300))));
    EXPECT_GT(form->DICOMTree->header()->sectionSize(0), wider);
    EXPECT_EQ(form->DICOMTree->header()->sectionSize(0), WidestLine(*form->DICOMTree));
}

TEST_F(MainWindowTest, AFileWithoutHeaderIsReported) {
    AnsweredMessages messages;
    auto form = MakeForm(false);
    // An empty path returns false and shows no message.
    EXPECT_FALSE(form->LoadDICOMFile(QString()));
    EXPECT_TRUE(messages.asked.empty());

    // True although the file has no header. The message and the emptied window show the result: no
    // title file, Save disabled and no nodes.
    EXPECT_TRUE(form->LoadDICOMFile(WriteFile(folder, "notes.txt", "just text")));
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_EQ(messages.asked[0].caption, "Error");
    EXPECT_EQ(messages.asked[0].text, "      No DICOM header detected      ");
    EXPECT_EQ(form->windowTitle(), "FILENAME  -empty-");
    EXPECT_FALSE(form->SaveAs->isEnabled());
    EXPECT_FALSE(form->HexBuilt());
    EXPECT_EQ(form->TreeModel()->NodeCount(), 0);
}

TEST_F(MainWindowTest, AFileThatCannotBeReadIsNamedInAMessage) {
    AnsweredMessages messages;
    auto form = MakeForm(true);
    QDir(folder.path()).mkdir("scans");
    const QString unreadable = WriteFile(folder, "locked.dcm", CountingBytes(300));
    QFile::setPermissions(unreadable, QFileDevice::WriteOwner);
    struct Case {
        QString path;
        QString reason;
    };
    std::vector<Case> cases = {{folder.filePath("missing.dcm"), "no such file"},
                               {folder.filePath("scans"), "it is a folder"}};
    // The permission case is added only when the test itself cannot open the file.
    if (!QFile(unreadable).open(QIODevice::ReadOnly)) // the superuser reads it anyway
        cases.push_back({unreadable, "Permission denied"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        messages.asked.clear();
        EXPECT_FALSE(form->LoadDICOMFile(c.path));
        ASSERT_EQ(messages.asked.size(), 1u);
        EXPECT_EQ(messages.asked[0].caption, "Error");
        // Each message names the path in quotes, followed by the system's reason.
        EXPECT_TRUE(messages.asked[0].text.startsWith("Cannot open '" + c.path + "': "));
        EXPECT_TRUE(messages.asked[0].text.contains(c.reason, Qt::CaseInsensitive))
            << messages.asked[0].text.toStdString();
    }
    // None of the failures reached the header source.
    EXPECT_TRUE(record->rendered.empty());

    // Named on the command line: the same message once the window has started.
    messages.asked.clear();
    auto started = MakeForm(true, {folder.filePath("missing.dcm").toStdU16String()});
    // A file named on the command line is loaded after the window has started, so the test waits
    // for the message.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.asked.empty(); }, kEventWaitGuardMs));
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_EQ(messages.asked[0].text, "Cannot open '" + folder.filePath("missing.dcm") + "': no such file");
    // A file that failed to open is not stored as the last folder.
    EXPECT_EQ(StoredSetting("Folder"), "");
}

TEST_F(MainWindowTest, KeysReachTheItemsAndAreShownBesideThem) {
    AnsweredMessages messages;
    auto form = MakeForm(true);
    const std::pair<QAction*, QString> items[] = {{form->OpenFile, "&Open DICOM File"},
                                                  {form->SaveAs, "&Save Header"},
                                                  {form->Find, "&Find text"},
                                                  {form->Exit, "&Exit"}};
    const QString keys[] = {"Ctrl+O", "Ctrl+S", "Ctrl+F", "Ctrl+Q"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(items[i].first->text(), items[i].second);
        EXPECT_EQ(items[i].first->shortcut().toString(), keys[i]);
        EXPECT_TRUE(items[i].first->isShortcutVisibleInContextMenu());
    }
    ASSERT_TRUE(form->LoadDICOMFile(WriteFile(folder, "a.dcm", CountingBytes(300))));
    form->show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    form->DICOMTree->setFocus();

    // Open and Save run their dialogs; here only that the keys reach them is looked at.
    for (QAction* action : {form->OpenFile, form->SaveAs}) {
        // Their dialogs are cut off, and the spy only counts whether the shortcut fired its
        // action.
        QObject::disconnect(action, &QAction::triggered, nullptr, nullptr);
        QSignalSpy triggered(action, &QAction::triggered);
        QTest::keySequence(form->DICOMTree, action->shortcut());
        EXPECT_EQ(triggered.count(), 1) << action->text().toStdString();
    }

    // F3 without a search text opens the find window; with one it finds the next and Shift+F3 the previous.
    QTest::keyClick(form->DICOMTree, Qt::Key_F3);
    EXPECT_TRUE(form->FindForm()->isVisible());
    form->FindForm()->FindEdit->setText("patient");
    // Opening the find window took the activation, so the main window is made active again before
    // the next F3.
    QApplication::setActiveWindow(form.get());
    QTest::keyClick(form->DICOMTree, Qt::Key_F3);
    EXPECT_EQ(form->FindPosition(), 6);
    QTest::keyClick(form->DICOMTree, Qt::Key_F3);
    EXPECT_EQ(form->FindPosition(), 7);
    QTest::keyClick(form->DICOMTree, Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(form->FindPosition(), 6);
    // From the find window too.
    QApplication::setActiveWindow(form->FindForm());
    QTest::keyClick(form->FindForm()->FindEdit, Qt::Key_F3);
    EXPECT_EQ(form->FindPosition(), 7);

    QApplication::setActiveWindow(form.get());
    // Ctrl+Q closes the window without asking anything.
    QTest::keySequence(form->DICOMTree, QKeySequence("Ctrl+Q"));
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(messages.asked.empty());
}

TEST_F(MainWindowTest, TheHexBoxHeightFollowsTheSplitterAndIsKept) {
    // A form that was never shown stores no height.
    MakeForm(true).reset(); // never shown: nothing to keep
    EXPECT_EQ(StoredSetting("Hex Height"), "");
    {
        auto form = MakeForm(true);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        EXPECT_EQ(form->DICOMHex->height(), 111); // as designed
        form->resize(form->width(), form->height() + 100);
        QCoreApplication::processEvents();
        EXPECT_EQ(form->DICOMHex->height(), 111); // the tree takes what the window gains
        const QList<int> sizes = form->HexSplitter->sizes();
        // The hex pane is given 250 pixels and the tree keeps the rest of the splitter's total.
        form->HexSplitter->setSizes({sizes[0] + sizes[1] - 250, 250});
        EXPECT_EQ(form->DICOMHex->height(), 250);
    }
    // The height is stored when the form is destroyed at the end of the block above.
    EXPECT_EQ(StoredSetting("Hex Height"), "250");
    EXPECT_EQ(StoredSetting("Width"), "950"); // beside the designed values
    auto form = MakeForm(true);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // A new form reads the stored height back.
    EXPECT_EQ(form->DICOMHex->height(), 250);
}

TEST_F(MainWindowTest, ARelativePathIsLoadedAndStoredWhole) {
    AnsweredMessages messages;
    QDir(folder.path()).mkdir("sub");
    const QString file = WriteFile(folder, "start.dcm", CountingBytes(300));
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder.path() + "/sub"));
    // The relative path is resolved against the current folder at startup, here the sub folder, so
    // it names start.dcm.
    auto form = MakeForm(true, {u"./../start.dcm"});
    const bool started = QTest::qWaitFor([&] { return !record->rendered.empty(); }, kEventWaitGuardMs);
    // The folder is restored before the ASSERT, which would otherwise return early and leave it
    // changed for the tests that follow.
    QDir::setCurrent(before);
    ASSERT_TRUE(started);
    ASSERT_EQ(record->rendered.size(), 1u);
    EXPECT_EQ(QString::fromStdU16String(record->rendered[0]), file);
    // The stored setting and the title hold the whole path, not the relative one given.
    EXPECT_EQ(StoredSetting("Folder"), file);
    EXPECT_EQ(form->windowTitle(), "FILENAME  " + file);
}

TEST_F(MainWindowTest, ADropOfThreeFilesLoadsTheFirst) {
    AnsweredMessages messages;
    auto form = MakeForm(false);
    QList<QUrl> urls;
    for (const char* name : {"one.dcm", "two.dcm", "three.dcm"})
        urls << QUrl::fromLocalFile(WriteFile(folder, name, "DICM"));
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(form.get(), &enter);
    // The drag has to be accepted, or no drop would follow.
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(form.get(), &drop);
    QCoreApplication::processEvents();

    ASSERT_EQ(record->rendered.size(), 1u);
    EXPECT_EQ(QString::fromStdU16String(record->rendered[0]), folder.filePath("one.dcm"));
    // The fake reports no header here, so the one load gives one message.
    EXPECT_EQ(messages.asked.size(), 1u);
    EXPECT_EQ(StoredSetting("Folder"), ""); // a drop leaves the last folder alone
}

TEST_F(MainWindowTest, NoSecondLoadWhileOneRuns) {
    AnsweredMessages messages;
    auto form = MakeForm(true);
    const QString first = WriteFile(folder, "a.dcm", CountingBytes(300));
    const QString second = WriteFile(folder, "b.dcm", CountingBytes(300));
    bool secondStarted = true;
    fake->duringRender = [&](const RenderProgress& progress) {
        // The fake reports progress and then tries a second load and a close, both from inside the
        // first render.
        progress(1, 8);
        secondStarted = form->LoadDICOMFile(second);
        form->close(); // waits for the load to end
    };
    form->show();
    EXPECT_TRUE(form->LoadDICOMFile(first));
    // The second load is refused while the first one runs, so only one file is rendered.
    EXPECT_FALSE(secondStarted);
    ASSERT_EQ(record->rendered.size(), 1u);
    // The close is held back until the load ends, so the window is still visible and holds the
    // full tree.
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->TreeModel()->NodeCount(), 8);
    QCoreApplication::processEvents();
    EXPECT_FALSE(form->isVisible()); // closed once the load was done
}

TEST_F(MainWindowTest, ThoroughScanReloadsTheFileInFull) {
    AnsweredMessages messages;
    auto form = MakeForm(true);
    const QString file = WriteFile(folder, "a.dcm", CountingBytes(300));
    ASSERT_TRUE(form->LoadDICOMFile(file));
    form->ThoroughScanClick();
    // The rescan renders the same file again, this time in full.
    ASSERT_EQ(record->fullScans, (std::vector<bool>{false, true}));
    EXPECT_EQ(QString::fromStdU16String(record->rendered[1]), file);
    EXPECT_FALSE(form->ThoroughScan->isVisible());
    // The rescan does not turn on the command line's full-scan option.
    EXPECT_FALSE(form->CommandLine().fullScan);
}

TEST_F(MainWindowTest, StartWithAFileLoadsItAndRemembersItsPath) {
    AnsweredMessages messages;
    const QString file = WriteFile(folder, "start.dcm", CountingBytes(300));
    auto form = MakeForm(true, {u"-nobanner", file.toStdU16String()});
    // -nobanner hides the banner image.
    EXPECT_FALSE(form->TessalyImage->isVisibleTo(form.get()));
    // Loading waits for the event loop, so nothing is rendered during construction.
    EXPECT_TRUE(record->rendered.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !record->rendered.empty(); }, kEventWaitGuardMs));
    EXPECT_EQ(record->rendered.size(), 1u);
    EXPECT_EQ(StoredSetting("Folder"), file);
}

TEST_F(MainWindowTest, HelpOnTheCommandLineArmsNoStartTimer) {
    AnsweredMessages messages;
    const QString file = WriteFile(folder, "start.dcm", CountingBytes(300));
    auto form = MakeForm(true, {file.toStdU16String(), u"-?"});
    EXPECT_TRUE(form->HelpRequested());
    // With -? on the command line, the start timer is never armed and the file given is ignored.
    EXPECT_FALSE(form->StartTimer->isActive());
    // The wait gives any stray start a chance to show before the checks below.
    QTest::qWait(300);
    EXPECT_TRUE(record->rendered.empty());
    EXPECT_EQ(StoredSetting("Folder"), "");
}

TEST_F(MainWindowTest, ADictionaryErrorIsTheOnlyNodeAndTheCommandLineIsNotRead) {
    auto source = std::make_unique<FakeHeaderSource>(record, true);
    source->dictionaryError = u"Dictionary resource not found";
    TOrvaneForm form(std::move(source), {u"-nobanner", u"-full"});
    ASSERT_EQ(form.TreeModel()->NodeCount(), 1);
    // The error text is the only node.
    EXPECT_EQ(form.TreeModel()->NodeText(0), "Dictionary resource not found");
    // Both flags keep their defaults although -nobanner and -full were given, because the command
    // line is never read.
    EXPECT_TRUE(form.CommandLine().showBanner);
    EXPECT_FALSE(form.CommandLine().fullScan);
}

TEST_F(MainWindowTest, SaveHeaderWritesUtf16WithCrLf) {
    // Every question is answered No, which matters only for the second save below.
    AnsweredMessages messages(MessageAnswer::No);
    auto form = MakeForm(true);
    ASSERT_TRUE(form->LoadDICOMFile(WriteFile(folder, "a.dcm", CountingBytes(300))));
    // Saving as header.dat writes header.txt: the name's extension is replaced.
    ASSERT_TRUE(form->SaveHeaderAs(folder.filePath("header.dat")));
    QFile saved(folder.filePath("header.txt"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    EXPECT_EQ(bytes, SavedSampleHeader());
    // The first bytes are the FF FE mark and then 'O' and 'r' as 16-bit units.
    EXPECT_TRUE(bytes.startsWith(QByteArray("\xFF\xFEO\0r\0", 6)));
    // The item line, indented one level, with its line end.
    const QString text =
        QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2), (bytes.size() - 2) / 2);
    EXPECT_TRUE(text.contains("\r\n  (FFFE,E000)              -1  Item\r\n"));
    EXPECT_TRUE(text.endsWith("Patient ID\r\n"));
    EXPECT_TRUE(messages.asked.empty());

    // Saving as header.dat again would replace header.txt, which the dialog did not ask about.
    saved.close();
    // Emptying the file first means any write the No answer should prevent would show in its size.
    ASSERT_TRUE(QFile::resize(folder.filePath("header.txt"), 0));
    EXPECT_FALSE(form->SaveHeaderAs(folder.filePath("header.dat")));
    ASSERT_EQ(messages.asked.size(), 1u);
    // The file already exists, so a Yes/No question comes up. The No answer makes the save return
    // false and leaves the file at 0 bytes.
    EXPECT_EQ(messages.asked[0].buttons, MessageButtons::YesNo);
    EXPECT_EQ(QFileInfo(folder.filePath("header.txt")).size(), 0);
}

TEST_F(MainWindowTest, AboutNamesTheProgram) {
    AnsweredMessages messages;
    auto form = MakeForm(true);
    form->AboutClick();
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_TRUE(messages.asked[0].text.startsWith("Orvane"));
    EXPECT_TRUE(messages.asked[0].text.contains(MakerSite));
}

TEST_F(MainWindowTest, TheAnonymousSaveStaysHiddenAndDisabled) {
    auto form = MakeForm(true);
    ASSERT_NE(form->SaveAnonymous, nullptr);
    EXPECT_EQ(form->SaveAnonymous->text(), "Save as DICOM Anon&ymous");
    EXPECT_FALSE(form->SaveAnonymous->isVisible());
    EXPECT_FALSE(form->SaveAnonymous->isEnabled());
}

TEST(HeaderTreeModel, ManyLinesMakeAFlatTree) {
    // Lines follow the level pattern 0, 0, 1, so a third of them are children.
    HeaderLines lines(200000);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        lines[i].text = u"(0009,1001)  LO  line";
        lines[i].level = i % 3 == 2 ? 1 : 0;
        lines[i].tagOffset = std::uint32_t(i * 10);
    }
    HeaderTreeModel model;
    model.SetLines(std::move(lines));
    ASSERT_EQ(model.NodeCount(), 200000);
    // Heading first, then each level-0 line with the level-1 line after it as its child.
    EXPECT_EQ(model.rowCount(), 1 + 133333);
    EXPECT_EQ(model.rowCount(model.IndexOfNode(1)), 1);
    EXPECT_EQ(model.NodeOf(model.index(0, 0, model.IndexOfNode(1))), 2);
    // 199999 mod 3 is 1, a top-level line, and the last node still maps back to itself.
    EXPECT_EQ(model.NodeOf(model.IndexOfNode(199999)), 199999);
}

// Without a file the tree shows one line telling how to open one; a loaded file's lines replace it.
TEST_F(MainWindowTest, AnEmptyTreeTellsHowToOpenAFile) {
    AnsweredMessages messages;
    auto form = MakeForm(true);
    form->resize(800, 600);
    form->show();
    EXPECT_EQ(TOrvaneForm::OpenHintText(), "Open a DICOM file: Ctrl+O, a drop, or a double click");
    EXPECT_TRUE(form->ShowsOpenHint());
    EXPECT_EQ(form->TreeStack->currentWidget(), form->DICOMTree);
    // The hint is drawn on the first line: its band holds text, the rest of the view does not.
    const QImage shot = form->DICOMTree->viewport()->grab().toImage();
    // The background is the colour of the bottom-right pixel, which the hint never reaches.
    const QRgb background = shot.pixel(shot.width() - 1, shot.height() - 1);
    // The hint's band is one line of text plus one indentation. Any other colour below it counts
    // as a pixel drawn outside the first line.
    const int band = form->DICOMTree->fontMetrics().height() + form->DICOMTree->indentation();
    int inked = 0, below = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (shot.pixel(x, y) != background) ++(y < band ? inked : below);
    EXPECT_GT(inked, 50);
    EXPECT_EQ(below, 0);

    ASSERT_TRUE(form->LoadDICOMFile(WriteFile(folder, "a.dcm", CountingBytes(300))));
    EXPECT_FALSE(form->ShowsOpenHint());
}

// The hex box marks the selected element's tag (also its bytes past a line end) and, in a lighter shade,
// its value; the tag stays the selection.
TEST_F(MainWindowTest, TheSelectedElementsTagAndValueAreMarked) {
    AnsweredMessages messages;
    auto form = MakeForm(true);
    HeaderLine element(u"(0010,0030)  DA          20  Patient's Birth Date  19700101", 0, 141);
    element.tag = 0x00100030;
    element.length = 20;
    element.valueStart = 48;
    element.valueOffset = 149;
    fake->extraLines = {element};
    ASSERT_TRUE(form->LoadDICOMFile(WriteFile(folder, "a.dcm", CountingBytes(300))));
    form->DICOMTree->setCurrentIndex(form->TreeModel()->IndexOfNode(8));
    // The tag at 141 is row 8 and byte 13, so column 11 + 39 = 50.
    EXPECT_EQ(form->DICOMHex->SelectionStart(), (HexView::Position{8, 50}));
    // Only three of the tag's bytes fit on its line, so the selection stops there. The mark below
    // still covers all four.
    EXPECT_EQ(form->DICOMHex->SelectedText(), "8D 8E 8F");
    const std::vector<HexView::Mark>& marks = form->DICOMHex->Marks();
    ASSERT_EQ(marks.size(), 2u);
    // The first mark is the tag's four bytes from 141, strong. The second is the value's 20 bytes
    // from 149 to 169, in the lighter shade.
    EXPECT_EQ(marks[0].first, 141u);
    EXPECT_EQ(marks[0].end, 145u);
    EXPECT_TRUE(marks[0].strong);
    EXPECT_EQ(marks[1].first, 149u);
    EXPECT_EQ(marks[1].end, 169u);
    EXPECT_FALSE(marks[1].strong);
    form->resize(900, 700);
    form->show();
    // Drawing with both marks must produce an image.
    EXPECT_FALSE(form->DICOMHex->viewport()->grab().isNull());

    // Elements without a value of known length mark their tag only; the heading nothing.
    form->DICOMTree->setCurrentIndex(form->TreeModel()->IndexOfNode(0));
    EXPECT_TRUE(form->DICOMHex->Marks().empty());
}

// Save Header writes where the name points: a link's file (the link stays), a FIFO directly; a link to the
// file on show is refused with its reason.
TEST_F(MainWindowTest, SaveHeaderWritesWhereTheNamePoints) {
    AnsweredMessages messages(MessageAnswer::Yes);
    auto form = MakeForm(true);
    ASSERT_TRUE(form->LoadDICOMFile(WriteFile(folder, "a.dcm", CountingBytes(300))));
    const QByteArray bytes = SavedSampleHeader();

    WriteFile(folder, "target.txt", QByteArray("old"));
    // The link is relative to its own folder and points at target.txt.
    ASSERT_TRUE(QFile::link("target.txt", folder.filePath("link.txt")));
    ASSERT_TRUE(form->SaveHeaderAs(folder.filePath("link.txt")));
    EXPECT_TRUE(QFileInfo(folder.filePath("link.txt")).isSymLink());
    QFile target(folder.filePath("target.txt"));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    // The link's target receives the header bytes in place of "old".
    EXPECT_EQ(target.readAll(), bytes);

    const QString fifo = folder.filePath("fifo.txt");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QByteArray received;
    // The FIFO is read on its own thread: without a reader the save could not finish writing.
    std::thread reader([&] {
        QFile pipe(fifo);
        if (pipe.open(QIODevice::ReadOnly)) received = pipe.readAll();
    });
    EXPECT_TRUE(form->SaveHeaderAs(fifo));
    reader.join();
    EXPECT_EQ(received, bytes);

    // A link to the file on show is refused with a message, and the link is left in place.
    ASSERT_TRUE(QFile::link("a.dcm", folder.filePath("dicom.txt")));
    EXPECT_FALSE(form->SaveHeaderAs(folder.filePath("dicom.txt")));
    ASSERT_FALSE(messages.asked.empty());
    EXPECT_TRUE(messages.asked.back().text.contains("never replaced"))
        << messages.asked.back().text.toStdString();
    EXPECT_TRUE(QFileInfo(folder.filePath("dicom.txt")).isSymLink());
}

} // namespace
