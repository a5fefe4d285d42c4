// orvane-index over one large part: an archive of 12,000 names (links to one file with six text values of
// 1,000 characters) whose table is one part of about 70 MB, on a local cluster of one worker. Prints the
// part's size, the time and the peak memory of the largest process of the run (orvane-index, a worker or an
// orvane-dump), which should stay far below the part's size: the rows go from orvane-dump to the part's
// file in pieces. bench_index [ORVANE-INDEX] measures another orvane-index (an older one, to compare).
#include "ChildFigures.h"
#include "DicomBuilder.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

const std::string kDump = ORVANE_DUMP_PATH;
const char* const kPython = "/usr/bin/python3";
const int kNames = 12000;

} // namespace

int main(int argc, char** argv) {
    const std::string index = argc > 1 ? argv[1] : ORVANE_SOURCE_DIR "/app/index/orvane-index";
    if (MeasureChild(std::string(kPython) + " -c 'import distributed'").exitCode != 0) {
        std::printf("needs python3-distributed\n");
        return 0;
    }
    TempFolder temp;
    const std::string text(1000, 'x');
    DicomBuilder file;
    file.Preamble().Meta("1.2.840.10008.1.2.1");
    const std::uint16_t tags[][2] = {{0x0008, 0x1030}, {0x0008, 0x103E}, {0x0010, 0x4000},
                                     {0x0018, 0x1030}, {0x0020, 0x4000}, {0x0032, 0x4000}};
    for (const auto& tag : tags)
        file.Text(tag[0], tag[1], tag[0] == 0x0008 || tag[0] == 0x0018 ? "LO" : "LT", text);
    const std::string original = temp.Write("original.dcm", file.bytes());
    const std::string archive = temp.path() + "/archive";
    std::filesystem::create_directories(archive);
    for (int i = 0; i < kNames; ++i)
        std::filesystem::create_hard_link(original, archive + "/file" + std::to_string(i) + ".dcm");

    const std::string out = temp.path() + "/out";
    const ChildFigures run =
        MeasureChild(std::string(kPython) + " '" + index +
                     "' --columns StudyDescription,SeriesDescription,PatientComments," +
                     "ProtocolName,ImageComments,StudyComments --workers 1 --partitions 1 --dump '" + kDump +
                     "' --out '" + out + "' '" + archive + "'");
    const auto part = std::filesystem::exists(out + "/part-00000.csv")
                          ? std::filesystem::file_size(out + "/part-00000.csv")
                          : std::uintmax_t{0};
    std::printf("orvane-index over %d files, one part, one worker\n", kNames);
    std::printf("%-24s %d\n", "exit status", run.exitCode);
    std::printf("%-24s %.1f MiB\n", "part", part / 1048576.0);
    std::printf("%-24s %.1f s\n", "time", run.seconds);
    std::printf("%-24s %.1f MiB\n", "peak, largest process", run.peakKiB / 1024.0);
    if (part > 0) std::printf("%-24s %.2f\n", "peak / part", run.peakKiB * 1024.0 / part);
    return 0;
}
