// Headers as data: orvane-dump --json one process per file beside dcm2json (one process per file), and over
// a file list in one process beside pydicom's to_json_dict; orvane-dump --csv over 2,000 and 20,000
// generated files beside a pydicom script that makes the same table; peak memory of each run, which should
// not grow with the number of files. Goals: --json at most 0.2 of dcm2json's time per file, the table at
// most 0.05 of pydicom's.
#include "ChildFigures.h"
#include "DicomBuilder.h"
#include "ExtractBenchFiles.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Path of the orvane-dump binary, taken from the ORVANE_DUMP_PATH macro.
const std::string kDump = ORVANE_DUMP_PATH;
const char* const kPython = "/usr/bin/python3";
// The whole list is passed as one single-quoted shell argument. The last column reads into a
// sequence item: the pydicom script splits "ReferencedSeriesSequence[0].SeriesInstanceUID" at the
// dot, takes item 0 of the sequence, then reads SeriesInstanceUID in that item, and it yields ""
// when the sequence or item is absent.
const char* const kColumns = "PatientName,PatientID,StudyDate,Modality,SeriesDescription,InstanceNumber,Rows,"
                             "Columns,SliceThickness,ImagePositionPatient,ReferencedSeriesSequence[0]."
                             "SeriesInstanceUID";

// The pydicom script that makes the same table: every file under the folder, its path and the columns as
// pydicom gives them, through the csv module.
const char* const kPydicomTable = R"(
import csv, os, sys, warnings
import pydicom
from pydicom.datadict import tag_for_keyword
warnings.simplefilter("ignore")
folder, columns = sys.argv[1], sys.argv[2].split(",")
out = csv.writer(sys.stdout)
out.writerow(["path"] + columns)
def value(ds, column):
    for step in column.split(".")[:-1]:
        name, _, index = step.partition("[")
        seq = ds.get(tag_for_keyword(name))
        index = int(index.rstrip("]") or 0)
        if seq is None or len(seq.value) <= index:
            return ""
        ds = seq.value[index]
    element = ds.get(tag_for_keyword(column.split(".")[-1]))
    if element is None or element.value is None:
        return ""
    return "\\".join(str(v) for v in element.value) if element.VM > 1 else str(element.value)
for root, dirs, files in os.walk(folder):
    dirs.sort()
    for name in sorted(files):
        path = os.path.join(root, name)
        try:
            ds = pydicom.dcmread(path, stop_before_pixels=True)
        except Exception:
            continue
        out.writerow([path] + [value(ds, c) for c in columns])
)";

// Reads the list file one path per line and prints one JSON object per file, with force=True. A
// file that raises is skipped without output.
const char* const kPydicomJson = R"(
import json, sys, warnings
import pydicom
warnings.simplefilter("ignore")
for line in open(sys.argv[1]):
    path = line.rstrip("\n")
    try:
        ds = pydicom.dcmread(path, force=True)
        print(json.dumps({"path": path, "dataset": ds.to_json_dict()}))
    except Exception:
        pass
)";

// The stream is flushed and closed when it goes out of scope at return, so the script is complete
// before a child runs it.
std::string WriteScript(const TempFolder& temp, const std::string& name, const char* text) {
    const std::string path = temp.path() + "/" + name;
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return path;
}

// Time per file is 1000 * seconds / files; for example, 4 s over 2,000 files shows 2.00 ms/file.
// Peak memory is converted from KiB to MiB.
void Row(const char* what, const ChildFigures& f, double files) {
    std::printf("%-44s %5d %9.2f s %9.2f ms/file %9.1f MiB\n", what, f.exitCode, f.seconds,
                1000.0 * f.seconds / files, f.peakKiB / 1024.0);
}

// A goal counts as met when the ratio is at most the goal.
void Goal(const char* what, double ratio, double goal) {
    std::printf("%-44s %9.3f   (goal <= %.2f: %s)\n", what, ratio, goal, ratio <= goal ? "met" : "NOT MET");
}

} // namespace

int main() {
    TempFolder temp;
    // pydicom counts as available only if the interpreter exists and can import it. Otherwise the
    // pydicom rows and their goals are skipped.
    const bool python = std::filesystem::exists(kPython) &&
                        MeasureChild(std::string(kPython) + " -c 'import pydicom'").exitCode == 0;
    // dcm2json counts as present when its --version run exits with 0.
    const bool dcm2json = MeasureProgram({"dcm2json", "--version"}).exitCode == 0;

    // --json, file by file: pydicom's samples and 200 generated CT headers.
    std::vector<std::string> files = PydicomSampleFiles();
    std::printf("making 200 + 2,000 + 20,000 files...\n");
    MakeFolder(temp, "json", 200);
    // Appends every regular file under the generated folder to the sample list.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path() + "/json"))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    // One path per line. The inner block closes the stream so the list is on disk before the runs
    // that read it.
    const std::string list = temp.path() + "/list.txt";
    {
        std::ofstream out(list);
        for (const std::string& file : files) out << file << "\n";
    }
    std::printf("\n--json over %zu files (pydicom's samples and generated CT headers)\n", files.size());
    std::printf("%-44s %5s %11s %17s %13s\n", "", "exit", "time", "per file", "peak");
    // Runs one child per file. It sums the seconds, keeps the largest peak, and keeps the last
    // nonzero exit code, or 0 if every file succeeded.
    const auto perFile = [&](const std::vector<std::string>& program) {
        ChildFigures total;
        total.exitCode = 0;
        for (const std::string& file : files) {
            std::vector<std::string> arguments = program;
            arguments.push_back(file);
            const ChildFigures f = MeasureProgram(arguments);
            total.seconds += f.seconds;
            total.peakKiB = std::max(total.peakKiB, f.peakKiB);
            if (f.exitCode != 0) total.exitCode = f.exitCode;
        }
        return total;
    };
    const ChildFigures oursPerFile = perFile({kDump, "--json"});
    Row("orvane-dump --json, a process per file", oursPerFile, files.size());
    ChildFigures peerPerFile;
    if (dcm2json) {
        peerPerFile = perFile({"dcm2json"});
        Row("dcm2json, a process per file", peerPerFile, files.size());
    }
    const ChildFigures oursList = MeasureChild(kDump + " --json --files-from '" + list + "'");
    Row("orvane-dump --json --files-from, one process", oursList, files.size());
    ChildFigures pydicomList;
    if (python) {
        const std::string script = WriteScript(temp, "pydicom-to-json.py", kPydicomJson);
        pydicomList = MeasureChild(std::string(kPython) + " '" + script + "' '" + list + "'");
        Row("pydicom to_json_dict, one process", pydicomList, files.size());
    }
    // The ratio is our total time over dcm2json's total for the same files.
    if (dcm2json) Goal("--json per file / dcm2json per file", oursPerFile.seconds / peerPerFile.seconds, 0.2);
    if (python) Goal("--json list / pydicom list", oursList.seconds / pydicomList.seconds, 1.0);

    // --csv over folders of 2,000 and 20,000 files.
    const int counts[] = {2000, 20000};
    for (const int count : counts) MakeFolder(temp, "in" + std::to_string(count), count);
    std::printf("\n--csv %s\n", kColumns);
    std::printf("%-44s %5s %11s %17s %13s\n", "", "exit", "time", "per file", "peak");
    long peaks[2] = {0, 0}, listPeaks[2] = {0, 0};
    double ours20000 = 0;
    // For each folder there are three runs: --csv over the folder with -f and -s, the same table
    // with paths piped from find on one thread, and --json over the piped list.
    for (int i = 0; i < 2; ++i) {
        const std::string folder = temp.path() + "/in" + std::to_string(counts[i]);
        const ChildFigures f = MeasureChild(kDump + " --csv '" + kColumns + "' -f '" + folder + "' -s");
        peaks[i] = f.peakKiB;
        // Only the 20,000-file --csv time is kept, for the comparison with the pydicom script.
        if (i == 1) ours20000 = f.seconds;
        Row(("orvane-dump --csv -f -s, " + std::to_string(counts[i]) + " files").c_str(), f, counts[i]);
        const ChildFigures one = MeasureChild("find '" + folder + "' -type f | " + kDump + " --csv '" +
                                              kColumns + "' --threads 1 --files-from -");
        Row("  the same, --files-from -, one thread", one, counts[i]);
        const ChildFigures json =
            MeasureChild("find '" + folder + "' -type f | " + kDump + " --json --files-from -");
        listPeaks[i] = json.peakKiB;
        Row(("orvane-dump --json --files-from, " + std::to_string(counts[i])).c_str(), json, counts[i]);
    }
    // Growth is (large - small) / small; for example, 100 MiB against 110 MiB prints +10.0 %.
    std::printf("peak memory, 20,000 files against 2,000: --csv %+.1f %%, --json %+.1f %%\n",
                100.0 * (peaks[1] - peaks[0]) / peaks[0],
                100.0 * (listPeaks[1] - listPeaks[0]) / listPeaks[0]);
    if (python) {
        const std::string script = WriteScript(temp, "pydicom-table.py", kPydicomTable);
        // The pydicom table is made only for the 20,000-file folder.
        const ChildFigures f = MeasureChild(std::string(kPython) + " '" + script + "' '" + temp.path() +
                                            "/in20000' '" + kColumns + "'");
        Row("pydicom script, 20000 files", f, 20000);
        // On failure, the script is run again with stdout discarded, and the last four lines of
        // its error output are printed under the script's path.
        if (f.exitCode != 0)
            std::printf("%s\n%s\n", script.c_str(),
                        RunCommand(std::string(kPython) + " '" + script + "' '" + temp.path() +
                                   "/in20000' '" + kColumns + "' 2>&1 >/dev/null | tail -4")
                            .c_str());
        Goal("--csv / pydicom, 20,000 files", ours20000 / f.seconds, 0.05);
    }
    return 0;
}
