#include "OrvaneForm.h"

#include "BatchList.h"
#include "BatchScan.h"
#include "ConsoleText.h"
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "ExtractForm.h"
#include "Extraction.h"
#include "FileServices.h"
#include "FindForm.h"
#include "HeaderText.h"
#include "HeaderTreeModel.h"
#include "HexView.h"
#include "MessageBox.h"
#include "ProgressUnit.h"
#include "Settings.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>

namespace {

constexpr char LoadHint[] = "Press right mouse button or double click to load DICOM file";
// The one line an empty tree shows.
constexpr char OpenHint[] = "Open a DICOM file: Ctrl+O, a drop, or a double click";
constexpr char NoHeaderText[] = "      No DICOM header detected      ";
constexpr int StartDelayMs = 100;
constexpr int HexBoxHeight = 111;
constexpr int MinimumHexBoxHeight = 30;
constexpr int BannerHeight = 16;
// Write failures named one by one in the message at the end of a batch; the rest are counted.
constexpr std::size_t FailuresNamed = 10;
constexpr std::chrono::milliseconds BatchPumpInterval{20};
// How often the extraction shows its counts and lets events run, and checks whether EXTRACT was pressed.
constexpr std::chrono::milliseconds ExtractionUpdateInterval{250};
constexpr int ExtractFormCheckMs = 100;

// The maker's banner: a strip across the top of the window that opens the maker's site when clicked.
class Banner final : public QWidget {
  public:
    std::function<void()> onClick;

    explicit Banner(QWidget* parent) : QWidget(parent) {
        setFixedHeight(BannerHeight);
        setCursor(Qt::PointingHandCursor);
        setToolTip(MakerSite);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QLinearGradient gradient(0, 0, width(), 0);
        gradient.setColorAt(0, QColor(0x1f, 0x4e, 0x79));
        gradient.setColorAt(1, QColor(0x4f, 0x9d, 0xc6));
        painter.fillRect(rect(), gradient);
        QFont small = font();
        small.setPixelSize(BannerHeight - 4);
        small.setBold(true);
        painter.setFont(small);
        painter.setPen(Qt::white);
        painter.drawText(rect().adjusted(6, 0, -6, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         "Tessaly  \u00b7  Orvane");
        painter.drawText(rect().adjusted(6, 0, -6, 0), Qt::AlignVCenter | Qt::AlignRight,
                         "DICOM header viewer");
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && onClick) onClick();
    }
};

QString QText(std::u16string_view text) {
    return QString::fromUtf16(text.data(), qsizetype(text.size()));
}

// The file name with its extension replaced by ".txt".
QString WithTextExtension(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    const qsizetype dot = path.lastIndexOf(u'.');
    return (dot > slash ? path.left(dot) : path) + ".txt";
}

bool IsFindKey(const QKeyEvent* event) {
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    return event->key() == Qt::Key_F && modifiers == Qt::ControlModifier;
}

// The first dropped file, or an empty name when the first dropped item is no local file.
QString FirstDroppedFile(const QMimeData* data) {
    if (!data || !data->hasUrls() || data->urls().isEmpty()) return {};
    const QUrl first = data->urls().first();
    return first.isLocalFile() ? first.toLocalFile() : QString();
}

// The path made whole (the current folder before a relative one, "." and ".." resolved as text).
QString WholePath(const QString& path) {
    const std::u16string whole = GetFullPath(path.toStdU16String());
    return whole.empty() ? path : QString::fromStdU16String(whole);
}

// Why a file cannot be read at all, or an empty text when it can.
QString UnreadableReason(const QString& fileName) {
    const QFileInfo info(fileName);
    if (!info.exists()) return "no such file";
    if (info.isDir()) return "it is a folder";
    if (!info.isFile()) return "not a regular file";
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) return file.errorString();
    return {};
}

void ShowCannotWrite(QWidget* parent, const QString& extractionFile, const std::u16string& reason) {
    ShowMessage(parent,
                {"Error",
                 QString("Cannot write the extraction file '%1': %2").arg(extractionFile, QText(reason)),
                 MessageIcon::Critical, MessageButtons::Ok});
}

// The failures of a phase in one message at its end: "N what:", the named ones a line each, the rest counted.
void ShowFailures(QWidget* parent, const FailureList& failures, const char* caption, const char* what) {
    if (failures.Count() == 0) return;
    QString text = QString("%1 %2:\n").arg(failures.Count()).arg(what);
    for (const std::u16string& failure : failures.Named()) text += "\n" + QText(failure);
    if (failures.Count() > failures.Named().size())
        text += QString("\n... and %1 more").arg(failures.Count() - failures.Named().size());
    ShowMessage(parent, {caption, text, MessageIcon::Warning, MessageButtons::Ok});
}

// What the hex view marks of an element beside its selected tag: the tag's four bytes (also where they go
// on past a line end) and, in a lighter shade, its value's bytes when its length is defined.
std::vector<HexView::Mark> ElementMarks(const HeaderLine* line) {
    std::vector<HexView::Mark> marks;
    if (line == nullptr || !line->IsElement() || line->tagOffset == 0) return marks;
    marks.push_back({line->tagOffset, std::uint64_t(line->tagOffset) + 4, true});
    if (line->length != 0 && line->length != 0xFFFFFFFF && line->valueOffset >= line->tagOffset + 4)
        marks.push_back({line->valueOffset, std::uint64_t(line->valueOffset) + line->length, false});
    return marks;
}

} // namespace

TOrvaneForm::TOrvaneForm(std::unique_ptr<HeaderSource> headerSource, std::vector<std::u16string> arguments,
                         QWidget* parent)
    : QWidget(parent), source(std::move(headerSource)), batchList(std::make_unique<BatchList>()) {
    setWindowTitle("Orvane");
    setAcceptDrops(true);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);

    auto* banner = new Banner(this);
    banner->onClick = [this] { TessalyImageClick(); };
    TessalyImage = banner;

    DummyTreeView = new QTreeWidget(this);
    DummyTreeView->setHeaderHidden(true);
    DummyTreeView->setFont(fixed);
    DummyTreeView->setRootIsDecorated(false);
    DummyTreeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DummyTreeView->addTopLevelItem(new QTreeWidgetItem(QStringList{"Stand by.... Building header view"}));
    // Its one line is as wide as its text, never cut: a long one scrolls.
    DummyTreeView->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    DummyTreeView->header()->setStretchLastSection(false);
    DummyTreeView->setTextElideMode(Qt::ElideNone);
    DummyTreeView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    treeModel = new HeaderTreeModel(this);
    DICOMTree = new QTreeView(this);
    DICOMTree->setModel(treeModel);
    DICOMTree->setHeaderHidden(true);
    DICOMTree->setFont(fixed);
    DICOMTree->setIndentation(19);
    DICOMTree->setUniformRowHeights(true);
    DICOMTree->setSelectionBehavior(QAbstractItemView::SelectRows);
    DICOMTree->setSelectionMode(QAbstractItemView::SingleSelection);
    DICOMTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DICOMTree->setExpandsOnDoubleClick(false);
    // The column is fitted to the lines by FitTreeColumn whenever they change.
    DICOMTree->header()->setSectionResizeMode(QHeaderView::Fixed);
    DICOMTree->header()->setStretchLastSection(false);
    DICOMTree->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    DICOMTree->setToolTip(LoadHint);
    // Selection is shown in the same colour whether or not the tree has the focus.
    QPalette treeColours = DICOMTree->palette();
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        treeColours.setColor(QPalette::Inactive, role, treeColours.color(QPalette::Active, role));
    DICOMTree->setPalette(treeColours);

    TreeStack = new QStackedWidget(this);
    TreeStack->addWidget(DummyTreeView);
    TreeStack->addWidget(DICOMTree);
    TreeStack->setCurrentWidget(DICOMTree);

    DICOMHex = new HexView(this);
    DICOMHex->setMinimumHeight(MinimumHexBoxHeight);
    DICOMHex->onDoubleClick = [this] { OpenFileClick(); };

    // The hex box keeps its height when the window is resized; the splitter above it changes it.
    HexSplitter = new QSplitter(Qt::Vertical, this);
    HexSplitter->addWidget(TreeStack);
    HexSplitter->addWidget(DICOMHex);
    HexSplitter->setChildrenCollapsible(false);
    HexSplitter->setStretchFactor(0, 1);
    HexSplitter->setStretchFactor(1, 0);
    HexSplitter->setSizes({QWIDGETSIZE_MAX, std::max(ReadHexBoxHeight(HexBoxHeight), MinimumHexBoxHeight)});

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(TessalyImage);
    layout->addWidget(HexSplitter, 1);

    BuildMenu();
    for (QAbstractScrollArea* area :
         std::initializer_list<QAbstractScrollArea*>{DICOMTree, DICOMHex, DummyTreeView}) {
        area->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(area, &QWidget::customContextMenuRequested, this,
                [this, area](const QPoint& position) { ShowPopup(area->viewport(), position); });
        area->installEventFilter(this);
    }
    DICOMTree->viewport()->installEventFilter(this);
    connect(DICOMTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { DICOMTreeChange(current); });
    connect(DICOMTree, &QTreeView::clicked, this, [this](const QModelIndex& node) { DICOMTreeClick(node); });

    if (source) source->SetPrivateNames(PrivateNames->isChecked());
    std::u16string dictionaryError;
    if (source && source->LoadDictionary(dictionaryError)) {
        commandLine = ParseCommandLine(arguments);
        TessalyImage->setVisible(commandLine.showBanner);
    } else {
        treeModel->SetSingleNode(dictionaryError);
        FitTreeColumn();
    }

    resize(StoredWindowSize());

    StartTimer = new QTimer(this);
    StartTimer->setSingleShot(true);
    StartTimer->setInterval(StartDelayMs);
    connect(StartTimer, &QTimer::timeout, this, [this] { StartTimerTimer(); });
    // With help the program ends once the help window closes: the command line is not acted on.
    if (!commandLine.showHelp) StartTimer->start();
}

TOrvaneForm::~TOrvaneForm() {
    if (!helpShown) {
        const QSize size = isMaximized() || isFullScreen() ? normalGeometry().size() : this->size();
        WriteWindowSize(size.width(), size.height());
        // The splitter has sizes of its own only once the window has been on the screen.
        if (windowHandle() != nullptr) WriteHexBoxHeight(HexSplitter->sizes().value(1, HexBoxHeight));
    }
}

const std::vector<std::u16string>& TOrvaneForm::BatchFileNames() const {
    return batchList->FileNames();
}

std::uint32_t TOrvaneForm::FilesSeen() const {
    return batchList->FilesSeen();
}

std::uint32_t TOrvaneForm::DICOMFilesFound() const {
    return batchList->DICOMFilesFound();
}

void TOrvaneForm::BuildMenu() {
    ParserPopup = new QMenu(this);
    auto item = [this](const char* caption, void (TOrvaneForm::*handler)()) {
        QAction* action = ParserPopup->addAction(caption);
        connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
        return action;
    };
    OpenFile = item("&Open DICOM File", &TOrvaneForm::OpenFileClick);
    // Offered in the menu, so that the extraction can be reached.
    ExtractDICOMgroups = item("Ex&tract DICOM groups from folder", &TOrvaneForm::ExtractDICOMgroupsClick);
    SaveAs = item("&Save Header", &TOrvaneForm::SaveAsClick);
    SaveAs->setEnabled(false);
    SaveAnonymous = item("Save as DICOM Anon&ymous", &TOrvaneForm::SaveAnonymousClick);
    SaveAnonymous->setEnabled(false);
    SaveAnonymous->setVisible(false);
    N1 = ParserPopup->addSeparator();
    N1->setVisible(false);
    Find = item("&Find text", &TOrvaneForm::FindClick);
    ThoroughScan = item("T&horough scan", &TOrvaneForm::ThoroughScanClick);
    ThoroughScan->setVisible(false);
    PrivateNames = item("&Private Names", &TOrvaneForm::PrivateNamesClick);
    PrivateNames->setCheckable(true);
    PrivateNames->setChecked(ReadPrivateNames());
    N2 = ParserPopup->addSeparator();
    About = item("&About", &TOrvaneForm::AboutClick);
    N3 = ParserPopup->addSeparator();
    Exit = item("&Exit", &TOrvaneForm::ExitClick);

    // Keys, shown beside the items; the window holds the actions so that they work without the menu.
    const std::pair<QAction*, QKeySequence> keys[] = {{OpenFile, QKeySequence(Qt::CTRL | Qt::Key_O)},
                                                      {SaveAs, QKeySequence(Qt::CTRL | Qt::Key_S)},
                                                      {Find, QKeySequence(Qt::CTRL | Qt::Key_F)},
                                                      {Exit, QKeySequence(Qt::CTRL | Qt::Key_Q)}};
    for (const auto& [action, key] : keys) {
        action->setShortcut(key);
        action->setShortcutVisibleInContextMenu(true);
    }
    addActions(ParserPopup->actions());
    // F3 and Shift+F3 repeat the last search, from the find window too.
    FindNextKey = new QAction(this);
    FindNextKey->setShortcut(Qt::Key_F3);
    connect(FindNextKey, &QAction::triggered, this, [this] { FindAgain(true); });
    FindPreviousKey = new QAction(this);
    FindPreviousKey->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3));
    connect(FindPreviousKey, &QAction::triggered, this, [this] { FindAgain(false); });
    addActions({FindNextKey, FindPreviousKey});
}

void TOrvaneForm::FindAgain(bool forward) {
    const QString text = findForm ? findForm->FindEdit->text() : QString();
    if (text.isEmpty())
        FindClick();
    else
        FindNodeText(text, forward);
}

void TOrvaneForm::CreateFindForm() {
    if (findForm) return;
    findForm = new TFindForm(this);
    findForm->addActions({FindNextKey, FindPreviousKey});
}

void TOrvaneForm::SetStandByText(const QString& text) {
    if (QTreeWidgetItem* node = DummyTreeView->topLevelItem(0)) node->setText(0, text);
}

// The tree's one column as wide as its widest line, measured as the view itself would (the item's size hint
// and its indentation), but only for the longest lines at each depth: fitting to contents would lay out the
// text of a thousand rows whenever the view changes.
void TOrvaneForm::FitTreeColumn() {
    int width = 0;
    const int decoration = DICOMTree->rootIsDecorated() ? 1 : 0;
    for (const auto& [index, depth] : treeModel->WidestCandidates())
        width = std::max(width, DICOMTree->sizeHintForIndex(index).width() +
                                    DICOMTree->indentation() * (depth + decoration));
    DICOMTree->header()->resizeSection(0, width);
}

void TOrvaneForm::ShowPopup(QWidget* widget, const QPoint& position) {
    ParserPopup->popup(widget->mapToGlobal(position));
}

namespace {

// The stand-by text while a header is built, with the entries done so far.
QString BuildingHeaderText(int index, int count) {
    return QString("Stand by.... Building header (%1 / %2 of entries)").arg(index).arg(count);
}

} // namespace

// One job of the window at a time: while a scope lives the window takes no other job; when it ends, however
// it ends (an exception included), the window takes jobs again and a close asked for meanwhile happens.
class TOrvaneForm::JobScope {
  public:
    explicit JobScope(TOrvaneForm& form) : form_(form) { form_.loading = true; }
    JobScope(const JobScope&) = delete;
    JobScope& operator=(const JobScope&) = delete;
    ~JobScope() {
        form_.loading = false;
        if (form_.closePending) {
            form_.closePending = false;
            QTimer::singleShot(0, &form_, &QWidget::close);
        }
    }

  private:
    TOrvaneForm& form_;
};

bool TOrvaneForm::LoadDICOMFile(const QString& name) {
    if (loading || !source || name.isEmpty()) return false;
    // The whole path: the caption, the header text and the reload name hold wherever the program runs.
    const QString fileName = WholePath(name);
    if (const QString reason = UnreadableReason(fileName); !reason.isEmpty()) {
        const QString text = QString("Cannot open '%1': %2").arg(fileName, reason);
        std::fprintf(stderr, "Orvane: %s\n", text.toLocal8Bit().constData());
        ShowMessage(this, {"Error", text, MessageIcon::Critical, MessageButtons::Ok});
        return false;
    }
    const JobScope job(*this);

    current = RenderedFile();
    hexBuilt = false;
    findPosition = 0;
    SetStandByText("Stand by.... Building header view");
    TreeStack->setCurrentWidget(DummyTreeView);
    treeModel->Clear();
    DICOMHex->Clear();
    ThoroughScan->setVisible(false);
    QCoreApplication::processEvents();

    const bool fullScan = commandLine.fullScan;
    std::optional<RenderedFile> rendered;
    QString failure;
    try {
        rendered = source->Render(fileName.toStdU16String(), fullScan, [this](int index, int count) {
            SetStandByText(BuildingHeaderText(index, count));
            QCoreApplication::processEvents();
        });
    } catch (const std::exception& error) {
        rendered.reset();
        failure = QString::fromLocal8Bit(error.what());
    }

    if (rendered) {
        current = std::move(*rendered);
        const std::u16string& shownName = current.shownName.empty() ? current.fileName : current.shownName;
        setWindowTitle(QText(HeaderCaption(shownName)));
        treeModel->SetLines(std::move(current.lines));
        current.lines.clear();
        FitTreeColumn();
        DICOMTree->expandAll();
        TreeStack->setCurrentWidget(DICOMTree);

        DICOMHex->SetMessage("Stand by.... Building hex dump");
        QCoreApplication::processEvents();
        std::optional<HexDump> dump = ReadHexDump(current.fileName, current.places);
        hexBuilt = dump.has_value();
        if (dump)
            DICOMHex->SetDump(std::move(*dump));
        else
            DICOMHex->Clear();

        DICOMTree->setCurrentIndex(treeModel->IndexOfNode(0));
        DICOMTree->scrollToTop();
        loadedFileName = fileName;
        SaveAs->setEnabled(true);
        DICOMTree->setToolTip(QString());
        if (!fullScan) ThoroughScan->setVisible(true);
    } else {
        TreeStack->setCurrentWidget(DICOMTree);
        setWindowTitle(QText(HeaderCaption(u"-empty-")));
        SaveAs->setEnabled(false);
        loadedFileName.clear();
        // The box runs its own event loop: no second load may start before it is answered.
        if (failure.isEmpty())
            ShowMessage(this, {"Error", NoHeaderText, MessageIcon::Warning, MessageButtons::Ok});
        else
            ShowMessage(this, {"Error", failure, MessageIcon::Critical, MessageButtons::Ok});
    }
    return true;
}

void TOrvaneForm::FindNodeText(const QString& text, bool forward) {
    const int count = treeModel->NodeCount();
    if (count == 0) return;
    const int step = forward ? 1 : -1;
    for (int tried = 0; tried < count; ++tried) {
        findPosition += step;
        if (findPosition < 0) findPosition = count - 1;
        if (findPosition >= count) findPosition = 0;
        if (treeModel->NodeContains(findPosition, text)) {
            const QModelIndex node = treeModel->IndexOfNode(findPosition);
            DICOMTree->setCurrentIndex(node);
            DICOMTree->scrollTo(node);
            return;
        }
    }
}

void TOrvaneForm::DICOMTreeChange(const QModelIndex& node) {
    if (!hexBuilt) return;
    const HeaderLine* line = treeModel->LineOf(node);
    const HexSelection selection = HexSelectionFor(line ? line->tagOffset : 0);
    const qsizetype target = qsizetype(selection.line);
    // Bring a few lines below the element into sight first, so that it is not shown on the bottom line.
    DICOMHex->EnsureLineVisible(std::min<qsizetype>(target + 7, DICOMHex->LineCount() - 1));
    DICOMHex->Select({target, qsizetype(selection.column)}, qsizetype(selection.length));
    DICOMHex->SetMarks(ElementMarks(line));
}

void TOrvaneForm::DICOMTreeClick(const QModelIndex& node) {
    const int position = treeModel->NodeOf(node);
    if (position >= 0) findPosition = position;
}

void TOrvaneForm::OpenFileClick() {
    if (loading) return;
    const QString chosen =
        QFileDialog::getOpenFileName(this, "Open DICOM File", ReadLastFolder(), "Any file (*)");
    if (chosen.isEmpty()) return;
    openDialogFileName = chosen;
    WriteLastFolder(QFileInfo(chosen).absolutePath());
    LoadDICOMFile(chosen);
}

// The stored window size, at least the minimum and at most the screen's available area (or a common
// desktop's size where the screen is smaller, so that a size stored on a larger screen is kept): a stored
// value is the user's file to edit, and a huge one must not make a window of gigabytes.
QSize TOrvaneForm::StoredWindowSize() const {
    QSize size(std::max(ReadWindowWidth(DefaultWindowWidth), MinimumWindowWidth),
               std::max(ReadWindowHeight(DefaultWindowHeight), MinimumWindowHeight));
    QSize largest(1920, 1200);
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr)
        largest = largest.expandedTo(screen->availableGeometry().size());
    return size.boundedTo(largest);
}

void TOrvaneForm::SaveAsClick() {
    if (loading || !SaveAs->isEnabled()) return;
    const QString proposed = WithTextExtension(loadedFileName);
    QFileDialog dialog(this, "Save DICOM Header As Text", QFileInfo(proposed).absolutePath(),
                       "Text file (*.txt)");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(proposed);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    SaveHeaderAs(dialog.selectedFiles().first());
}

bool TOrvaneForm::SaveHeaderAs(const QString& fileName) {
    const QString target = WithTextExtension(fileName);
    // The dialog asked before replacing the name it was given, not the one with the extension changed.
    if (target != fileName && QFileInfo::exists(target)) {
        const MessageAnswer answer = ShowMessage(
            this, {"Save Header", QString("'%1' already exists.\nDo you want to replace it?").arg(target),
                   MessageIcon::Question, MessageButtons::YesNo});
        if (answer != MessageAnswer::Yes) return false;
    }
    // Written where the name leads (a link's file, a device, a pipe), never over the file shown.
    std::vector<FileIdentity> inputs(1);
    if (!GetFileIdentity(loadedFileName.toStdU16String(), inputs[0])) inputs.clear();
    std::u16string reason;
    if (SaveHeaderText(treeModel->Lines(), target.toStdU16String(), &reason, inputs)) return true;
    ShowMessage(this, {"Error", QString("Cannot write the header to '%1': %2").arg(target, QText(reason)),
                       MessageIcon::Critical, MessageButtons::Ok});
    return false;
}

void TOrvaneForm::SaveAnonymousClick() {}

void TOrvaneForm::ExtractDICOMgroupsClick() {
    ExtractFromFolder();
}

void TOrvaneForm::FindClick() {
    CreateFindForm();
    findForm->show();
    findForm->raise();
    findForm->activateWindow();
}

void TOrvaneForm::ThoroughScanClick() {
    if (loading) return;
    const QString fileName = loadedFileName;
    commandLine.fullScan = true;
    LoadDICOMFile(fileName);
    commandLine.fullScan = false;
    ThoroughScan->setVisible(false);
}

// Kept in the settings; the file on show is read again with the names shown or not, as far as it was
// scanned before.
void TOrvaneForm::PrivateNamesClick() {
    const bool shown = PrivateNames->isChecked();
    WritePrivateNames(shown);
    if (source) source->SetPrivateNames(shown);
    if (loading || loadedFileName.isEmpty()) return;
    const bool fullScan = commandLine.fullScan;
    commandLine.fullScan = !ThoroughScan->isVisible();
    LoadDICOMFile(loadedFileName);
    commandLine.fullScan = fullScan;
}

void TOrvaneForm::AboutClick() {
    const QString text = QString("Orvane %1\nDICOM header viewer\n\nTessaly\n%2")
                             .arg(QCoreApplication::applicationVersion(), QString(MakerSite));
    ShowMessage(this, {"About Orvane", text, MessageIcon::Information, MessageButtons::Ok});
}

void TOrvaneForm::ExitClick() {
    close();
}

void TOrvaneForm::TessalyImageClick() {
    QDesktopServices::openUrl(QUrl(MakerSite));
}

void TOrvaneForm::StartTimerTimer() {
    StartTimer->stop();
    if (!commandLine.fileName.empty()) {
        const QString fileName = QString::fromStdU16String(commandLine.fileName);
        if (LoadDICOMFile(fileName)) {
            openDialogFileName = fileName;
            WriteLastFolder(fileName);
        }
    } else if (!commandLine.scanFolder.empty()) {
        RunBatchScan();
    }
}

// The batch of the command line: checks the folders, scans, then writes the header text files.
void TOrvaneForm::RunBatchScan() {
    if (loading) return;
    const JobScope job(*this);
    const CommandLineSettings settings = commandLine;
    const auto cannotOpen = [this](const char* caption, const std::u16string& folder) {
        ShowMessage(this, {caption, QString("Cannot open folder '%1'").arg(QText(folder)),
                           MessageIcon::Information, MessageButtons::Ok});
    };
    const auto checksPass = [&] {
        const BatchSettingsCheck check = CheckBatchSettings({.scanFolder = settings.scanFolder,
                                                             .outputFolder = settings.outputFolder,
                                                             .wildcard = settings.wildcard});
        // Both folders are reported before the batch is refused; without an output folder the user is asked
        // first.
        if (!check.scanFolderFound) cannotOpen("Invalid scan folder", settings.scanFolder);
        if (!settings.outputFolder.empty()) {
            if (!check.outputFolderFound) {
                cannotOpen("Invalid output folder", settings.outputFolder);
                return false;
            }
            if (!check.scanFolderFound) return false;
        } else {
            const MessageAnswer answer = ShowMessage(
                this,
                {"No output folder",
                 "No output folder is specified. All DICOM header text files will be copied in the folders "
                 "of the source DICOM files!\n\nAre you sure to continue?\n\n"
                 "[see 'Orvane -?' for command line options]",
                 MessageIcon::Information, MessageButtons::YesNo});
            if (!check.scanFolderFound || answer != MessageAnswer::Yes) return false;
        }
        if (!check.wildcardValid) {
            ShowMessage(this, {"Invalid wildcard",
                               QString("Cannot search with the wildcard '%1': give a pattern for file names, "
                                       "without folder")
                                   .arg(QText(settings.wildcard)),
                               MessageIcon::Information, MessageButtons::Ok});
            return false;
        }
        return true;
    };

    // The window may have been closed while a message was answered.
    FolderLock folderLock;
    if (checksPass() && !closePending && LockBatchFolder(folderLock, settings)) {
        current = RenderedFile();
        hexBuilt = false;
        treeModel->Clear();
        DICOMHex->Clear();
        SaveAs->setEnabled(false);
        ThoroughScan->setVisible(false);
        loadedFileName.clear();
        SetStandByText("Stand by.... Searching DICOM files");
        TreeStack->setCurrentWidget(DummyTreeView);
        headersWritten = 0;
        if (ScanFolder(settings.scanFolder, settings.wildcard, settings.subFolders) && !closePending)
            SaveHeaders(settings.outputFolder);
        // The window stays open; its stand-by view tells what the batch did.
        SetStandByText(
            QString("Batch scan of '%1': %2 files seen, %3 DICOM files found, %4 header text files "
                    "written")
                .arg(QText(settings.scanFolder))
                .arg(batchList->FilesSeen())
                .arg(batchList->DICOMFilesFound())
                .arg(headersWritten));
    }
}

// The folder the batch writes into (the output folder, else the scan folder) is held while the batch runs:
// a second batch writing there at the same time would give its files the same numbered names.
bool TOrvaneForm::LockBatchFolder(FolderLock& lock, const CommandLineSettings& settings) {
    const std::u16string folder =
        GetFullPath(settings.outputFolder.empty() ? settings.scanFolder : settings.outputFolder);
    if (lock.Take(folder) != 0 || !lock.Busy()) return true;
    ShowMessage(this,
                {"Folder in use",
                 QString("Another batch is writing into '%1'; this batch does not start.").arg(QText(folder)),
                 MessageIcon::Information, MessageButtons::Ok});
    return false;
}

bool TOrvaneForm::PumpEvents() {
    // Painting the progress window for every one of thousands of small files would cost more than reading
    // them: events run at once at the start of a phase, then at most every BatchPumpInterval.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPump >= BatchPumpInterval) {
        if (progressUnit) progressUnit->Refresh();
        QCoreApplication::processEvents();
        lastPump = std::chrono::steady_clock::now();
    }
    return closePending;
}

bool TOrvaneForm::ScanFolder(const std::u16string& folder, const std::u16string& wildcard, bool subFolders) {
    if (progressUnit || folder.empty() || wildcard.empty() || DirectoryExists(folder) == 0) return false;
    FolderWalk walk(folder, wildcard, subFolders);
    if (!walk.Start()) return false;
    progressUnit = std::make_unique<TProgressUnit>(this, "Stop searching");
    progressUnit->ProgressBar->setRange(0, 99);
    progressUnit->ShowCentred();
    lastPump = {};
    WalkFolder(walk);
    progressUnit.reset();
    return true;
}

void TOrvaneForm::WalkFolder(FolderWalk& walk) {
    FailureList skipped(FailuresNamed);
    const BatchWalkSteps steps{
        .folderEntered =
            [this](const std::u16string& folder) {
                progressUnit->SetLine1(QText(folder));
                progressUnit->SetLine2(QString());
                PumpEvents();
            },
        .parsing = [this](const std::u16string& path) { ShowParsing(path); },
        .fileDone =
            [this](const std::u16string&, bool) {
                progressUnit->SetPosition(int(batchList->FilesSeen() % 100));
                // Stop after the file in hand when asked, by the button or by closing the window.
                return PumpEvents() || progressUnit->Cancelled();
            },
    };
    batchList->WalkFolder(walk, GetDICOMDictionary(), commandLine.fullScan, steps, skipped);
    ShowFailures(this, skipped, "Folders skipped", "folder(s) could not be searched");
}

void TOrvaneForm::ShowParsing(const std::u16string& path) {
    if (!progressUnit) return;
    progressUnit->SetLine1(QText(path));
    progressUnit->SetLine2("Parsing DICOM header");
    PumpEvents();
}

bool TOrvaneForm::AddFile(const std::u16string& path, bool showProgress) {
    DICOMDataDictionary* dictionary = GetDICOMDictionary();
    if (!showProgress) return batchList->AddFile(path, dictionary, commandLine.fullScan);
    return batchList->AddFile(path, dictionary, commandLine.fullScan,
                              [this](const std::u16string& fullPath) { ShowParsing(fullPath); });
}

bool TOrvaneForm::SaveHeaders(const std::u16string& outputFolder) {
    if (progressUnit || batchList->FileNames().empty()) return false;
    std::u16string folder;
    if (!BatchOutputFolder(outputFolder, folder)) {
        ShowMessage(this,
                    {"Invalid output folder", QString("Cannot open folder '%1'").arg(QText(outputFolder)),
                     MessageIcon::Information, MessageButtons::Ok});
        return false;
    }
    const std::size_t count = batchList->FileNames().size();
    progressUnit = std::make_unique<TProgressUnit>(this, "Cancel");
    progressUnit->ProgressBar->setRange(0, int(std::clamp<std::size_t>(count - 1, 1, INT_MAX)));
    progressUnit->ShowCentred();
    lastPump = {};

    const BatchSaveSteps steps{
        .starting =
            [this](std::size_t index, const std::u16string& name) {
                progressUnit->SetPosition(int(std::min<std::size_t>(index, INT_MAX)));
                progressUnit->SetLine1(QText(name));
                progressUnit->SetLine2("Building DICOM header");
                PumpEvents();
                return !closePending;
            },
        .building =
            [this](int index, int entries) {
                SetStandByText(BuildingHeaderText(index, entries));
                PumpEvents();
            },
        .saving =
            [this](const std::u16string& name) {
                setWindowTitle(QText(HeaderCaption(name)));
                progressUnit->SetLine2("Saving DICOM header");
                PumpEvents();
            },
        .fileDone = [this](std::size_t, HeaderResult) { return closePending || progressUnit->Cancelled(); },
    };
    FailureList failures(FailuresNamed); // why a header text file could not be written, a line each
    headersWritten += batchList->SaveHeaders(folder, GetDICOMDictionary(), steps, failures);
    progressUnit.reset();
    ShowFailures(this, failures, "Header text files not written", "header text file(s) could not be written");
    return true;
}

// ---- element extraction ----

void TOrvaneForm::CreateExtractForm() {
    if (!extractForm) extractForm = new TExtractForm(this);
}

bool TOrvaneForm::ExtractFromFolder() {
    if (loading || progressUnit || !source) return false;
    const JobScope job(*this);
    const bool written = RunExtraction();
    extractionFile.reset();
    ReleaseBatchList();
    return written;
}

bool TOrvaneForm::RunExtraction() {
    if (lastFolder.isEmpty()) lastFolder = ReadLastFolder();
    QString folder;
    if (!BrowseForFolder(lastFolder, folder) || closePending) return false;
    lastFolder = folder;
    // A folder that cannot be listed ends the run without a message.
    const std::unique_ptr<FolderWalk> walk = MakeExtractionWalk(folder.toStdU16String());
    if (!walk->Start()) return false;
    WriteLastFolder(folder);
    CreateExtractForm();
    extractForm->PrepareForExtraction();
    if (!WaitForExtractForm() || extractForm->Cancelled()) return false;
    const QString fileName = AskExtractionFileName();
    if (fileName.isEmpty() || !OpenExtractionFile(fileName)) return false;

    // A batch scan's files are no part of the extraction.
    ReleaseBatchList();
    progressUnit = std::make_unique<TProgressUnit>(this, "Stop extracting");
    progressUnit->ProgressBar->setRange(0, 99);
    progressUnit->SetPosition(50);
    progressUnit->ShowCentred();
    walk->Start(); // the folder as it is now, after the dialogs
    WalkExtractionFolder(*walk);
    progressUnit.reset();
    return WriteExtraction(fileName);
}

QString TOrvaneForm::AskExtractionFileName() {
    QFileDialog dialog(this, "Save DICOM Header As Text", ReadLastFolder(), "Text file (*.txt)");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile("Extraction.txt");
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty() || closePending) return {};
    return dialog.selectedFiles().first();
}

bool TOrvaneForm::OpenExtractionFile(const QString& fileName) {
    // The file is written as the folder is read, into a private file that takes its name at the end.
    extractionFile = std::make_unique<ExtractionFile>();
    if (extractionFile->Open(fileName.toStdU16String())) return true;
    ShowCannotWrite(this, fileName, extractionFile->Error());
    return false;
}

bool TOrvaneForm::BrowseForFolder(const QString& initialFolder, QString& folder) {
    const QFileInfo initial(initialFolder);
    QFileDialog dialog(this, "Select folder to scan",
                       initial.isDir() || initialFolder.isEmpty() ? initialFolder : initial.absolutePath());
    dialog.setFileMode(QFileDialog::Directory);
    // Folders only, and none made here.
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    folder = dialog.selectedFiles().first();
    return !folder.isEmpty();
}

bool TOrvaneForm::WaitForExtractForm() {
    QEventLoop wait;
    QTimer check;
    connect(&check, &QTimer::timeout, &wait, [&] {
        if (!extractForm->isVisible() || closePending) wait.quit();
    });
    check.start(ExtractFormCheckMs);
    wait.exec();
    if (!closePending) return true;
    extractForm->hide();
    return false;
}

void TOrvaneForm::WalkExtractionFolder(FolderWalk& walk) {
    using Clock = std::chrono::steady_clock;
    auto lastUpdate = Clock::time_point();
    FailureList skipped(FailuresNamed);
    const BatchWalkSteps steps{
        .fileDone =
            [&](const std::u16string& path, bool) {
                bool stop = false;
                // The counts are shown at the first file and then every 250 ms; the stop button is seen then
                // too.
                if (Clock::now() - lastUpdate > ExtractionUpdateInterval) {
                    progressUnit->SetLine1(QText(DisplayText(path)));
                    progressUnit->SetLine2(QString("#scanned: %1  -  #DICOM headers: %2")
                                               .arg(batchList->FilesSeen())
                                               .arg(batchList->DICOMFilesFound()));
                    progressUnit->Refresh();
                    QCoreApplication::processEvents();
                    if (progressUnit->Cancelled() || closePending) stop = true;
                    lastUpdate = Clock::now();
                }
                FilterBatch();
                return stop;
            },
    };
    batchList->WalkFolder(walk, GetDICOMDictionary(), commandLine.fullScan, steps, skipped);
    ShowFailures(this, skipped, "Folders skipped", "folder(s) could not be searched");
}

void TOrvaneForm::FilterBatch() {
    if (extractForm)
        batchList->FilterBatch(extractionFile.get(), extractForm->Requests);
    else
        batchList->Release();
}

bool TOrvaneForm::WriteExtraction(const QString& fileName) {
    if (!extractionFile) return false;
    FilterBatch();
    // No DICOM file found at all: no file and no message.
    const bool found = batchList->DICOMFilesFound() != 0;
    if (!extractionFile->Finish(found)) {
        if (found) ShowCannotWrite(this, fileName, extractionFile->Error());
        return false;
    }
    ShowMessage(this, {"Finished", "Extraction file is saved", MessageIcon::None, MessageButtons::Ok});
    return true;
}

void TOrvaneForm::ReleaseBatchList() {
    batchList->Release();
}

void TOrvaneForm::keyPressEvent(QKeyEvent* event) {
    if (IsFindKey(event))
        FindClick();
    else
        QWidget::keyPressEvent(event);
}

bool TOrvaneForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && IsFindKey(static_cast<QKeyEvent*>(event))) {
        FindClick();
        return true;
    }
    if (watched == DICOMTree->viewport() && event->type() == QEvent::Paint && ShowsOpenHint()) {
        PaintOpenHint();
        return true;
    }
    if (watched == DICOMTree->viewport() && event->type() == QEvent::MouseButtonDblClick &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        OpenFileClick();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

bool TOrvaneForm::ShowsOpenHint() const {
    return treeModel->NodeCount() == 0;
}

QString TOrvaneForm::OpenHintText() {
    return OpenHint;
}

// The hint, where the tree's first line would be.
void TOrvaneForm::PaintOpenHint() {
    QPainter painter(DICOMTree->viewport());
    painter.setFont(DICOMTree->font());
    painter.setPen(DICOMTree->palette().color(QPalette::PlaceholderText));
    const int margin = DICOMTree->indentation() / 2;
    const QRect line(margin, 0, DICOMTree->viewport()->width() - margin,
                     DICOMTree->fontMetrics().height() + 2 * margin);
    painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, OpenHint);
}

void TOrvaneForm::closeEvent(QCloseEvent* event) {
    if (loading) {
        // The load in hand still uses the window; close once it is done.
        closePending = true;
        event->ignore();
        return;
    }
    if (findForm) findForm->hide();
    event->accept();
}

void TOrvaneForm::dragEnterEvent(QDragEnterEvent* event) {
    if (!FirstDroppedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TOrvaneForm::dragMoveEvent(QDragMoveEvent* event) {
    if (!FirstDroppedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TOrvaneForm::dropEvent(QDropEvent* event) {
    const QString fileName = FirstDroppedFile(event->mimeData());
    if (fileName.isEmpty()) return;
    event->acceptProposedAction();
    // Load once the drop is over, so that the desktop is not kept waiting by a message box.
    QTimer::singleShot(0, this, [this, fileName] { LoadDICOMFile(fileName); });
}
