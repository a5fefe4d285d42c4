// Deflated data sets: the data set after the meta group is inflated into a temporary Part 10 copy.
#include "DICOM.h"

#include "LogFile.h"

std::unique_ptr<FileStream> DICOM::InflateFile(std::u16string* fileName, std::int32_t dataSetOffset) {
    Trace(__LINE__, "InflateFile");
    if (fileName == nullptr || dataSetOffset < 0) return nullptr;
    if (log_ != nullptr) log_->Print("InflateFile, inflate error %d", -1);
    return nullptr;
}
