// The main window: the header tree of one DICOM file above a hex dump of the file, with the pop-up menu from
// which files are opened, headers saved and text found.
#pragma once

#include "CommandLine.h"
#include "HeaderSource.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

class HeaderTreeModel;
class HexView;
class QAction;
class QMenu;
class QModelIndex;
class QStackedWidget;
class QTimer;
class QTreeView;
class QTreeWidget;
class TFindForm;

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
    QTimer* StartTimer = nullptr;
    QMenu* ParserPopup = nullptr;
    QAction* OpenFile = nullptr;
    QAction* ExtractDICOMgroups = nullptr;
    QAction* SaveAs = nullptr;
    QAction* SaveAnonymous = nullptr;
    QAction* N1 = nullptr;
    QAction* Find = nullptr;
    QAction* ThoroughScan = nullptr;
    QAction* N2 = nullptr;
    QAction* About = nullptr;
    QAction* N3 = nullptr;
    QAction* Exit = nullptr;

    // True when the file existed and the window was reset for it, whether or not it held a DICOM header.
    // False for an empty name, a missing file, or while another load runs.
    bool LoadDICOMFile(const QString& fileName);
    // Selects the next (or previous) tree node, after the find position and wrapping around, whose text
    // holds `text` without regard to case.
    void FindNodeText(const QString& text, bool forward);
    // Saves the header text under `fileName` with its extension changed to ".txt".
    bool SaveHeaderAs(const QString& fileName);

    void OpenFileClick();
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

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void BuildMenu();
    void SetStandByText(const QString& text);
    void ShowPopup(QWidget* widget, const QPoint& position);
    void RunBatchScan();

    std::unique_ptr<HeaderSource> source;
    RenderedFile current; // what the file on show needs kept alive; its lines live in the tree model
    HeaderTreeModel* treeModel = nullptr;
    TFindForm* findForm = nullptr;
    CommandLineSettings commandLine;
    QString loadedFileName;     // the DICOM file on show
    QString openDialogFileName; // the file last chosen in the open dialog or named on the command line
    int findPosition = 0;
    bool hexBuilt = false;
    bool helpShown = false;
    bool loading = false;
    bool closePending = false;
};
