// The main window: the header tree of one DICOM file above a hex dump of the file, with the pop-up menu from
// which files are opened, headers saved and text found.
#pragma once

#include "CommandLine.h"
#include "FileServices.h"
#include "HeaderSource.h"

#include <QSize>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class BatchList;
class DICOM;
class ExtractionFile;
class FolderWalk;
class HeaderTreeModel;
class HexView;
class QAction;
class QMenu;
class QModelIndex;
class QSplitter;
class QStackedWidget;
class QTimer;
class QTreeView;
class QTreeWidget;
class TExtractForm;
class TFindForm;
class TProgressUnit;

// The maker's site, opened by a click on the banner and named in the About box.
inline constexpr char MakerSite[] = "https://orvane.app";

class TOrvaneForm final : public QWidget {
  public:
    // `arguments` are the command-line arguments without the program name.
    TOrvaneForm(std::unique_ptr<HeaderSource> source, std::vector<std::u16string> arguments,
                QWidget* parent = nullptr);
    ~TOrvaneForm() override;

    // Controls.
    QWidget* TessalyImage = nullptr;
    QStackedWidget* TreeStack = nullptr; // shows DICOMTree, or DummyTreeView while a header is built
    QTreeWidget* DummyTreeView = nullptr;
    QTreeView* DICOMTree = nullptr;
    HexView* DICOMHex = nullptr;
    QSplitter* HexSplitter = nullptr; // between the tree and the hex box
    QTimer* StartTimer = nullptr;
    QMenu* ParserPopup = nullptr;
    QAction* OpenFile = nullptr;
    QAction* ExtractDICOMgroups = nullptr;
    QAction* SaveAs = nullptr;
    QAction* SaveAnonymous = nullptr;
    QAction* N1 = nullptr;
    QAction* Find = nullptr;
    QAction* ThoroughScan = nullptr;
    QAction* PrivateNames = nullptr; // checked: private elements named from the private dictionary
    QAction* N2 = nullptr;
    QAction* About = nullptr;
    QAction* N3 = nullptr;
    QAction* Exit = nullptr;
    QAction* FindNextKey = nullptr;     // F3
    QAction* FindPreviousKey = nullptr; // Shift+F3

    // True when the file existed and the window was reset for it, whether or not it held a DICOM header.
    // False for an empty name, a file that cannot be read (a message names it), or while another load runs.
    bool LoadDICOMFile(const QString& fileName);
    // Selects the next (or previous) tree node, after the find position and wrapping around, whose text
    // holds `text` without regard to case.
    void FindNodeText(const QString& text, bool forward);
    // Finds the find window's text again (F3, Shift+F3); without a text, shows the find window.
    void FindAgain(bool forward);
    // Saves the header text under `fileName` with its extension changed to ".txt".
    bool SaveHeaderAs(const QString& fileName);

    void OpenFileClick();
    void PrivateNamesClick();
    void SaveAsClick();
    void SaveAnonymousClick();
    void FindClick();
    void ThoroughScanClick();
    void AboutClick();
    void ExitClick();
    void ExtractDICOMgroupsClick();
    void TessalyImageClick();
    void DICOMTreeChange(const QModelIndex& node);
    void DICOMTreeClick(const QModelIndex& node);
    void StartTimerTimer();

    void CreateFindForm();
    TFindForm* FindForm() const { return findForm; }
    HeaderTreeModel* TreeModel() const { return treeModel; }
    const CommandLineSettings& CommandLine() const { return commandLine; }
    bool HelpRequested() const { return commandLine.showHelp; }
    void MarkHelpShown() { helpShown = true; }
    int FindPosition() const { return findPosition; }
    bool HexBuilt() const { return hexBuilt; }
    bool Loading() const { return loading; }
    const QString& LoadedFileName() const { return loadedFileName; }
    // True while the tree has no line: it then shows the one line OpenHintText().
    bool ShowsOpenHint() const;
    static QString OpenHintText();

    // The batch folder scan. ScanFolder walks the folder (and, when asked, its sub-folders) for files whose
    // names match the wildcard and adds every DICOM file to the batch list; false when the folder or the
    // wildcard is empty or the folder cannot be entered. AddFile parses one file into the batch list; false
    // when it is no DICOM file. SaveHeaders writes the header text file of every file of the batch list;
    // false when the list is empty or the output folder does not exist. A scan or save asked for while
    // another job of the window runs does nothing and gives false.
    bool ScanFolder(const std::u16string& folder, const std::u16string& wildcard, bool subFolders);
    bool AddFile(const std::u16string& path, bool showProgress);
    bool SaveHeaders(const std::u16string& outputFolder);
    // The batch list: the full path of each DICOM file found, in the order found.
    const std::vector<std::u16string>& BatchFileNames() const;
    std::uint32_t FilesSeen() const;
    std::uint32_t DICOMFilesFound() const;
    // The progress window of the folder operation in hand, if any.
    TProgressUnit* ProgressWindow() const { return progressUnit.get(); }

    // The element extraction: asks for a folder, the pairs (extraction window) and the extraction file,
    // walks the folder and writes the file; true when it was written. BrowseForFolder gives the folder
    // chosen, false when cancelled. WalkExtractionFolder reads every file under the folder into the batch
    // list; FilterBatch writes the lines of the files read since it last ran and releases them; and
    // WriteExtraction puts the extraction file in place (no DICOM file found: no file, no message).
    bool ExtractFromFolder();
    bool BrowseForFolder(const QString& initialFolder, QString& folder);
    void WalkExtractionFolder(FolderWalk& walk);
    void FilterBatch();
    bool WriteExtraction(const QString& fileName);
    void CreateExtractForm();
    TExtractForm* ExtractForm() const { return extractForm; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    QSize StoredWindowSize() const;
    bool LockBatchFolder(FolderLock& lock, const CommandLineSettings& settings);
    void BuildMenu();
    void SetStandByText(const QString& text);
    void FitTreeColumn();
    void PaintOpenHint();
    void ShowPopup(QWidget* widget, const QPoint& position);
    void RunBatchScan();
    void WalkFolder(FolderWalk& walk);
    // Shows the file about to be parsed in the progress window, if there is one, and lets events run.
    void ShowParsing(const std::u16string& path);
    void ReleaseBatchList();
    // The steps of ExtractFromFolder: the whole run, the save dialog (empty when cancelled), and the
    // extraction file opened (a message when it cannot be).
    bool RunExtraction();
    QString AskExtractionFileName();
    bool OpenExtractionFile(const QString& fileName);
    // Waits, letting events run, until the extraction window is hidden; false when the window is closing.
    bool WaitForExtractForm();
    // Lets pending events run; true when the window was asked to close meanwhile.
    bool PumpEvents();

    std::unique_ptr<HeaderSource> source;
    RenderedFile current; // what the file on show needs kept alive; its lines live in the tree model
    HeaderTreeModel* treeModel = nullptr;
    TFindForm* findForm = nullptr;
    TExtractForm* extractForm = nullptr;
    CommandLineSettings commandLine;
    QString loadedFileName;     // the DICOM file on show
    QString openDialogFileName; // the file last chosen in the open dialog or named on the command line
    int findPosition = 0;
    bool hexBuilt = false;
    bool helpShown = false;
    bool loading = false;      // a job runs: a load, the batch scan or an extraction (held by a JobScope)
    bool closePending = false; // the window was asked to close while a job ran
    class JobScope;

    // Batch list: the files found and their parsed objects, kept until the window ends.
    std::unique_ptr<BatchList> batchList;
    std::uint32_t headersWritten = 0;
    std::unique_ptr<TProgressUnit> progressUnit;
    std::chrono::steady_clock::time_point lastPump; // when the batch last let events run

    // Extraction: the last folder chosen and the file being written.
    QString lastFolder;
    std::unique_ptr<ExtractionFile> extractionFile;
};
