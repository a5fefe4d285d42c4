/*
 * Holds the DICOM files a folder walk finds as two parallel vectors, a full path in names_ and a
 * parsed object in objects_, in the order they were added. WalkFolder feeds AddFile one path at a
 * time and reports folders, files and skipped folders through the step callbacks. SaveHeaders then
 * goes over the same indexes to write one numbered header text per file, passing failures to a
 * FailureList. FilterBatch instead sends every object to an extraction file and empties the list.
 */
#include "BatchList.h"

#include "DICOM.h"
#include "FileServices.h"

#include <exception>

void FailureList::Add(std::u16string line) {
    // Only the first named_ lines are kept, but every call is counted: with named_ 3, a fourth Add
    // leaves Named() at 3 lines and raises Count() to 4.
    if (lines_.size() < named_) lines_.push_back(std::move(line));
    ++count_;
}

void FailureList::AddSkipped(const FolderWalk& walk) {
    for (const BatchProblem& folder : walk.Skipped()) Add(folder.path + u": " + folder.reason);
}

bool BatchOutputFolder(const std::u16string& outputFolder, std::u16string& folder) {
    folder.clear();
    // An empty outputFolder is accepted as "no folder", and folder stays empty.
    if (outputFolder.empty()) return true;
    BatchSettings settings;
    settings.outputFolder = outputFolder;
    if (!CheckBatchSettings(settings).outputFolderFound) return false;
    folder = GetFullPath(outputFolder);
    return true;
}

BatchList::BatchList() = default;

BatchList::~BatchList() = default;

bool BatchList::AddFile(const std::u16string& path, DICOMDataDictionary* dictionary, bool fullScan,
                        const std::function<void(const std::u16string& path)>& parsing) {
    if (path.empty()) return false;
    std::u16string fullPath = GetFullPath(path);
    // Falls back to the path as given when no full path can be made.
    if (fullPath.empty()) fullPath = path;
    std::function<void()> beforeParse;
    if (parsing) beforeParse = [&] { parsing(fullPath); };
    try {
        BatchFile file = ParseBatchFile(path, dictionary, fullScan, nullptr, beforeParse);
        // An Empty file still comes back with a null dicom and is kept, so it holds its place and
        // its number.
        if (file.status == BatchFileStatus::NotDICOM || file.status == BatchFileStatus::Unreadable)
            return false;
        // If the second push throws, the name is popped so the two vectors keep the same length
        // before the failure goes on to the outer catch.
        names_.push_back(std::move(fullPath));
        try {
            objects_.push_back(std::move(file.dicom));
        } catch (...) {
            names_.pop_back();
            throw;
        }
        return true;
    } catch (const std::exception&) {
        return false; // out of memory: the file is left out
    }
}

void BatchList::WalkFolder(FolderWalk& walk, DICOMDataDictionary* dictionary, bool fullScan,
                           const BatchWalkSteps& steps, FailureList& skipped) {
    filesSeen_ = 0;
    found_ = 0;
    // Entering a folder raises the walk's folder number, so a changed number means a new folder;
    // the one the walk already stood in is not announced.
    std::uint32_t folderNumber = walk.FolderNumber();
    std::u16string path;
    for (bool stop = false; !stop;) {
        const bool more = walk.Next(path);
        skipped.AddSkipped(walk); // only after a call of Next: it holds that call's folders
        if (!more) break;
        if (walk.FolderNumber() != folderNumber) {
            folderNumber = walk.FolderNumber();
            if (steps.folderEntered) steps.folderEntered(walk.CurrentFolder());
        }
        const bool added = AddFile(path, dictionary, fullScan, steps.parsing);
        if (added) ++found_;
        ++filesSeen_;
        // Stops after the file in hand when asked.
        stop = steps.fileDone && steps.fileDone(path, added);
    }
    walk.Stop();
}

std::uint32_t BatchList::SaveHeaders(const std::u16string& outputFolder,
                                     const DICOMDataDictionary* dictionary, const BatchSaveSteps& steps,
                                     FailureList& failures) {
    std::uint32_t written = 0;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const std::u16string& name = names_[i];
        // The number is the list position from 1: the third file (i 2) gets 3, formatted by
        // BatchOutputName as 000003.
        const std::u16string outputName = BatchOutputName(outputFolder, name, std::uint32_t(i + 1));
        const bool wanted = !steps.starting || steps.starting(i, name);
        HeaderResult result = HeaderResult::Skipped;
        if (DICOM* dicom = objects_[i].get(); dicom && wanted) {
            bool built = false;
            std::u16string error;
            if (SaveHeader(*dicom, name, outputName, dictionary, steps, built, error)) {
                ++written;
                result = HeaderResult::Written;
            } else if (built) {
                failures.Add(std::move(error));
                result = HeaderResult::Failed;
            }
            // The header text is done with: an inflated copy (up to 4 GiB) is not kept until the list goes.
            dicom->ReleaseInflatedCopy();
        }
        // fileDone is called for skipped files as well, so a window can count every index.
        if (steps.fileDone && steps.fileDone(i, result)) break;
    }
    return written;
}

bool BatchList::SaveHeader(DICOM& dicom, const std::u16string& name, const std::u16string& outputName,
                           const DICOMDataDictionary* dictionary, const BatchSaveSteps& steps, bool& built,
                           std::u16string& error) {
    const auto saving = [&] {
        // Set just before the write, so a failure after this point counts as a built header that
        // could not be saved.
        built = true;
        if (steps.saving) steps.saving(name);
    };
    try {
        return SaveBatchHeader(dicom, name, outputName, dictionary, &error, steps.building, saving);
    } catch (const std::exception&) {
        error = u"'" + outputName + u"': not enough memory to build the header";
        // Running out of memory is reported as a failure of this file rather than a skip.
        built = true;
        return false;
    }
}

void BatchList::FilterBatch(ExtractionFile* file, const ExtractRequests& requests) {
    // Each file's lines go to the extraction file at once, and the file is released: memory stays the same
    // however many files hold the requested pairs.
    for (std::size_t i = 0; i < objects_.size(); ++i) {
        // Empty entries have no object and are passed over; with file null nothing is sent, but
        // the list is still released below.
        if (!objects_[i] || file == nullptr) continue;
        try {
            file->Add(*objects_[i], names_[i], requests);
        } catch (const std::exception&) {
            // Out of memory: the file's lines are left out.
        }
    }
    Release();
}

void BatchList::Release() {
    objects_.clear();
    names_.clear();
}
