// The viewer's batch list: the DICOM files a folder walk finds, parsed and held in found order. The viewer's
// batch scan runs in two phases: WalkFolder finds and parses every file first (AddFile), then SaveHeaders
// writes the header text of each. Both are loops of steps with callbacks between them, through which a
// window shows progress, lets events run and asks to stop, and learns what became of each file. The element
// extraction walks through the same list and writes each file's lines as it is read (FilterBatch), so that
// only the file in hand is held.
#pragma once

#include "BatchScan.h"
#include "Extraction.h"
#include "HeaderText.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class DICOM;
class DICOMDataDictionary;

// Failures gathered for one message at the end of a phase: the first few named, a line each, the rest only
// counted, so that memory stays the same however many there are.
class FailureList {
  public:
    explicit FailureList(std::size_t named) : named_(named) {}
    void Add(std::u16string line);
    // The folders the walk's last step skipped, as "path: reason".
    void AddSkipped(const FolderWalk& walk);
    std::size_t Count() const { return count_; }
    const std::vector<std::u16string>& Named() const { return lines_; }

  private:
    std::size_t named_;
    std::vector<std::u16string> lines_;
    std::size_t count_ = 0;
};

// What a window does between the steps of a walk; each may be left empty.
struct BatchWalkSteps {
    // The walk has entered another folder, whose files come next.
    std::function<void(const std::u16string& folder)> folderEntered{};
    // A file found to be DICOM is about to be parsed (its full path).
    std::function<void(const std::u16string& path)> parsing{};
    // A file of the walk is done, added to the list (a DICOM file) or not: true stops the walk.
    std::function<bool(const std::u16string& path, bool added)> fileDone{};
};

// What became of one file of the list in the saving phase.
enum class HeaderResult {
    Written,
    Failed,  // its header was built but could not be written (a line in the failures)
    Skipped, // no header text: no element could be read, or starting asked to pass it over
};

// What a window does between the steps of the saving phase; each may be left empty.
struct BatchSaveSteps {
    // The index-th file is next: false passes over it (its header is not written).
    std::function<bool(std::size_t index, const std::u16string& path)> starting{};
    // The header build's progress.
    HeaderProgress building{};
    // The header is built and is about to be written.
    std::function<void(const std::u16string& path)> saving{};
    // The index-th file is done: true stops the phase.
    std::function<bool(std::size_t index, HeaderResult result)> fileDone{};
};

class BatchList {
  public:
    BatchList();
    ~BatchList();
    BatchList(const BatchList&) = delete;
    BatchList& operator=(const BatchList&) = delete;

    // Tests and parses one file (the whole file with fullScan) and appends it with its full path: false when
    // it is no DICOM file, cannot be read, or memory ran out. A DICOM file of which no element could be read
    // keeps its place (and its number) without object. parsing runs just before the parse.
    bool AddFile(const std::u16string& path, DICOMDataDictionary* dictionary, bool fullScan,
                 const std::function<void(const std::u16string& path)>& parsing = nullptr);

    // The first phase: adds every file of a started walk, counting the files seen and the DICOM files
    // found (both from 0), until the walk ends or fileDone asks to stop; the folders it skipped go to
    // skipped. The walk is stopped at the end.
    void WalkFolder(FolderWalk& walk, DICOMDataDictionary* dictionary, bool fullScan,
                    const BatchWalkSteps& steps, FailureList& skipped);

    // The second phase: writes the header text file of each file of the list in order, named by
    // BatchOutputName with outputFolder (a full path, or empty: next to each source), and gives each file's
    // inflated copy up once it is done. Files that could not be written go to failures. The number written.
    std::uint32_t SaveHeaders(const std::u16string& outputFolder, const DICOMDataDictionary* dictionary,
                              const BatchSaveSteps& steps, FailureList& failures);

    // The lines of every file held go to the extraction file (none with file null), and the list is
    // released.
    void FilterBatch(ExtractionFile* file, const ExtractRequests& requests);

    // Drops every file of the list.
    void Release();

    // The full path of each DICOM file held, in the order found.
    const std::vector<std::u16string>& FileNames() const { return names_; }
    std::uint32_t FilesSeen() const { return filesSeen_; }
    std::uint32_t DICOMFilesFound() const { return found_; }

  private:
    // Builds and writes one header text file; false with the reason in error, built telling whether the
    // header was built.
    static bool SaveHeader(DICOM& dicom, const std::u16string& name, const std::u16string& outputName,
                           const DICOMDataDictionary* dictionary, const BatchSaveSteps& steps, bool& built,
                           std::u16string& error);

    // Parallel: the files found and their parsed objects (without read buffer, and without inflated copy
    // once their header text is written). An entry without object is a DICOM file of which no element
    // could be read.
    std::vector<std::u16string> names_;
    std::vector<std::unique_ptr<DICOM>> objects_;
    std::uint32_t filesSeen_ = 0;
    std::uint32_t found_ = 0;
};

// Where a batch's header text files go: true with folder the full path of outputFolder (empty when none is
// given), false when a given folder does not exist.
bool BatchOutputFolder(const std::u16string& outputFolder, std::u16string& folder);
