// The main window on real files through the library: the tree, the hex box, Save Header and the message
// for a file without header.
#include "GuiTestSupport.h"

#include "DicomBuilder.h"

#include "HeaderTreeModel.h"
#include "HexView.h"
#include "OrvaneForm.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTreeView>

#include <gtest/gtest.h>

namespace {

const QString kSample = QStringLiteral(ORVANE_SOURCE_DIR "/resources/sample.dcm");

class RealFileTest : public testing::Test {
  protected:
    void SetUp() override { ClearSettings(); }
    std::unique_ptr<TOrvaneForm> MakeForm() {
        auto form = std::make_unique<TOrvaneForm>(MakeHeaderSource(), std::vector<std::u16string>{});
        form->CreateFindForm();
        return form;
    }
    QTemporaryDir folder;
};

TEST_F(RealFileTest, LoadingFillsTreeAndHexBox) {
    AnsweredMessages messages;
    auto form = MakeForm();
    ASSERT_TRUE(form->LoadDICOMFile(kSample));
    EXPECT_TRUE(messages.asked.empty());
    const HeaderTreeModel* model = form->TreeModel();
    // A node per line but the three title lines.
    const HeaderLines& lines = model->Lines();
    int nodes = 0;
    for (const HeaderLine& line : lines) nodes += line.isNode ? 1 : 0;
    EXPECT_EQ(model->NodeCount(), nodes);
    EXPECT_EQ(nodes + 3, static_cast<int>(lines.size()));
    // Nested by level: the item of the sequence hangs below the sequence's node.
    int item = -1;
    for (int n = 0; n < model->NodeCount(); ++n)
        if (model->NodeText(n).startsWith("(FFFE,E000)")) item = n;
    ASSERT_GT(item, 0);
    const QModelIndex parent = model->IndexOfNode(item).parent();
    ASSERT_TRUE(parent.isValid());
    EXPECT_TRUE(model->LineOf(parent)->text.starts_with(u"(0008,9215)"));
    EXPECT_EQ(model->LineOf(model->IndexOfNode(item))->level, 1);

    ASSERT_TRUE(form->HexBuilt());
    // The first element of the meta group starts at offset 132: line 8, column 23.
    form->DICOMTree->setCurrentIndex(model->IndexOfNode(1));
    EXPECT_EQ(form->DICOMHex->SelectionStart(), (HexView::Position{8, 23}));
    EXPECT_EQ(form->DICOMHex->SelectedText(), "02 00 00 00");
    EXPECT_EQ(form->windowTitle(), "FILENAME  " + kSample);
}

// Private Names, a checked item of the pop-up menu kept in the settings, reads the file on show again with
// the private dictionary's names instead of "[private]".
TEST_F(RealFileTest, PrivateNamesItemNamesPrivateElements) {
    AnsweredMessages messages;
    TempFolder temp;
    DicomBuilder file;
    file.Preamble()
        .Meta("1.2.840.10008.1.2.1")
        .Text(0x0009, 0x0010, "LO", "GEMS_IDEN_01")
        .Text(0x0009, 0x1001, "LO", "GE_GENESIS_FF");
    const QString path = QString::fromStdString(temp.Write("private.dcm", file.bytes()));
    const auto nameOf = [](const TOrvaneForm& form, const char16_t* tag) {
        const HeaderTreeModel* model = form.TreeModel();
        for (int n = 0; n < model->NodeCount(); ++n)
            if (const HeaderLine* line = model->LineOf(model->IndexOfNode(n)); line->text.starts_with(tag))
                return QString::fromStdU16String(std::u16string(line->Name()));
        return QString();
    };
    {
        auto form = MakeForm();
        EXPECT_TRUE(form->PrivateNames->isCheckable());
        EXPECT_FALSE(form->PrivateNames->isChecked());
        ASSERT_TRUE(form->LoadDICOMFile(path));
        EXPECT_EQ(nameOf(*form, u"(0009,1001)"), "[private]");
        form->PrivateNames->trigger();
        EXPECT_TRUE(form->PrivateNames->isChecked());
        EXPECT_EQ(nameOf(*form, u"(0009,1001)"), "FullFidelity");
        EXPECT_EQ(nameOf(*form, u"(0009,0010)"), "PrivateCreator");
    }
    // Kept for the next start.
    auto form = MakeForm();
    EXPECT_TRUE(form->PrivateNames->isChecked());
    ASSERT_TRUE(form->LoadDICOMFile(path));
    EXPECT_EQ(nameOf(*form, u"(0009,1001)"), "FullFidelity");
    form->PrivateNames->trigger();
    EXPECT_EQ(nameOf(*form, u"(0009,1001)"), "[private]");
    EXPECT_TRUE(messages.asked.empty());
}

// A deflated file is shown from its inflated copy, which has no name in the temporary folder: the hex box
// reads it through the file the parsed object holds open.
TEST_F(RealFileTest, ADeflatedFileShowsItsInflatedCopy) {
    AnsweredMessages messages;
    TempFolder temp;
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QByteArray::fromStdString(temp.path() + "/copies"));
    QDir().mkpath(QString::fromStdString(temp.path() + "/copies"));
    DicomBuilder dataSet;
    dataSet.Text(0x0008, 0x0018, "UI", "1.2.3.4.5").Text(0x0010, 0x0010, "PN", "Doe^John");
    DicomBuilder file;
    file.Preamble().Meta("1.2.840.10008.1.2.1.99").Raw(Deflate(dataSet.bytes()));
    const QString path = QString::fromStdString(temp.Write("deflated.dcm", file.bytes()));
    {
        auto form = MakeForm();
        ASSERT_TRUE(form->LoadDICOMFile(path));
        EXPECT_TRUE(messages.asked.empty());
        EXPECT_EQ(form->windowTitle(), "FILENAME  " + path);
        ASSERT_TRUE(form->HexBuilt());
        ASSERT_GT(form->DICOMHex->LineCount(), 8);
        EXPECT_TRUE(form->DICOMHex->LineText(8).contains("DICM"))
            << form->DICOMHex->LineText(8).toStdString();
        EXPECT_TRUE(QDir(QString::fromStdString(temp.path() + "/copies")).isEmpty());
    }
    if (savedTmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", savedTmp);
}

TEST_F(RealFileTest, SaveHeaderWritesWhatOrvaneDumpWrites) {
    AnsweredMessages messages;
    auto form = MakeForm();
    ASSERT_TRUE(form->LoadDICOMFile(kSample));
    const QString saved = folder.filePath("viewer.txt");
    ASSERT_TRUE(form->SaveHeaderAs(saved));
    const QString dumped = folder.filePath("dump.txt");
    ASSERT_EQ(QProcess::execute(ORVANE_DUMP_PATH, {"--out", dumped, kSample}), 0);
    QFile a(saved), b(dumped);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    ASSERT_TRUE(b.open(QIODevice::ReadOnly));
    const QByteArray bytes = a.readAll();
    EXPECT_EQ(bytes, b.readAll());
    EXPECT_TRUE(bytes.startsWith("\xFF\xFE"));
    EXPECT_TRUE(bytes.endsWith(QByteArray("\r\0\n\0", 4)));
    // Literal lines of the sample, whose values dcmdump shows the same.
    const QString text =
        QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2), (bytes.size() - 2) / 2);
    for (const char* lines : {
             "(0008,9215)  SQ          62  Derivation Code Sequence                   [sequence]\r\n"
             "  (FFFE,E000)              54  Item                                       \r\n"
             "  (0008,0100)  SH           6  Code Value                                 121327\r\n",
             "(0010,0010)  PN          14  Patient's Name                             Sample^Patient\r\n",
             "(0028,0010)  US           2  Rows                                       64\r\n",
             "(7FE0,0010)  OB        4096  Pixel Data                                 [binary 8-bit "
             "data]\r\n",
         })
        EXPECT_TRUE(text.contains(lines)) << lines << text.toStdString();
}

TEST_F(RealFileTest, ATextFileGivesTheMessage) {
    AnsweredMessages messages;
    auto form = MakeForm();
    ASSERT_TRUE(form->LoadDICOMFile(WriteFile(folder, "notes.txt", "Just some text, no DICOM at all.\n")));
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_EQ(messages.asked[0].text, "      No DICOM header detected      ");
    EXPECT_FALSE(form->SaveAs->isEnabled());
}

} // namespace
