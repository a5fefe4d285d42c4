// orvane-anonymize with its defaults (the Basic Profile, UIDs replaced through a store) against copying the
// same bytes with cp (and with cp and a sync of every copy, the promise orvane-anonymize keeps), and against
// the nearest jobs of GDCM's gdcmanon (dumb mode, emptying identifying tags into an output folder) and
// DCMTK's dcmodify (cp, then erasing the same tags at every level in place): (a) pydicom's sample folder (the
// files every tool takes) twenty times over, (b) 512 MB of generated files with 4 MB of pixel data each.
// Times are the best of two runs; MB/s counts the input bytes.
#include "DicomBuilder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kRepeats = 2;

// Tags the peers are asked to empty: those of the list most files carry. dcmodify reports the tags a file
// lacks as errors, so its exit status is not taken.
const char* const kTags[] = {"0008,0020", "0008,0030", "0008,0050", "0008,0080", "0008,0090", "0008,1010",
                             "0008,1030", "0008,103E", "0008,1070", "0010,0010", "0010,0020", "0010,0030",
                             "0010,0040", "0010,1010", "0010,1030", "0018,1000", "0020,0010"};

// Runs a shell command with its output discarded: its wall time in milliseconds, or -1 when it failed.
double Time(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    int code = -1;
    RunCommand(command + " >/dev/null 2>&1", &code);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return code == 0 ? ms : -1;
}

bool Available(const std::string& program) {
    return !RunCommand("command -v " + program).empty();
}

std::uint64_t FolderBytes(const std::string& folder) {
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

// The best of kRepeats runs; before each, prepare() clears the outputs (not timed).
double Best(const std::function<void()>& prepare, const std::function<double()>& run) {
    double best = std::numeric_limits<double>::max();
    for (int r = 0; r < kRepeats; ++r) {
        prepare();
        const double ms = run();
        if (ms < 0) return -1;
        best = std::min(best, ms);
    }
    return best;
}

void Measure(const std::string& title, const std::string& input, const std::string& work) {
    const double mb = static_cast<double>(FolderBytes(input)) / (1024.0 * 1024.0);
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(input))
        files += entry.is_regular_file() ? 1 : 0;
    std::printf("%s: %zu files, %.1f MB\n", title.c_str(), files, mb);
    const std::string out = work + "/out";
    const auto clear = [&] { fs::remove_all(out); };
    std::string erase, empty;
    for (const char* tag : kTags) {
        erase += std::string(" -ea '(") + tag + ")'";
        empty += std::string(" --empty ") + tag;
    }
    struct Row {
        std::string name;
        double ms;
    };
    std::vector<Row> rows;
    rows.push_back({"cp", Best(clear, [&] { return Time("cp -r '" + input + "' '" + out + "'"); })});
    // Every copy is flushed to disk before it takes its name: cp followed by a sync of its files keeps the
    // same promise.
    rows.push_back({"cp + sync", Best(clear, [&] {
                        return Time("cp -r '" + input + "' '" + out + "' && find '" + out +
                                    "' -type f -exec sync {} +");
                    })});
    // The defaults with a new store each time: every UID is a new pair.
    rows.push_back({"orvane-anonymize (defaults)", Best(clear, [&] {
                        fs::remove(work + "/store.ini");
                        return Time(std::string(ORVANE_ANONYMIZE_PATH) + " --store '" + work +
                                    "/store.ini' -o '" + out + "' '" + input + "'");
                    })});
    rows.push_back({"orvane-anonymize --keep-uids", Best(clear, [&] {
                        return Time(std::string(ORVANE_ANONYMIZE_PATH) + " --keep-uids -o '" + out + "' '" +
                                    input + "'");
                    })});
    if (Available("gdcmanon"))
        rows.push_back({"gdcmanon --dumb", Best(clear, [&] {
                            return Time("gdcmanon --dumb --continue -r -i '" + input + "' -o '" + out + "'" +
                                        empty);
                        })});
    else
        std::printf("  gdcmanon is not installed: left out\n");
    if (Available("dcmodify"))
        rows.push_back({"cp + dcmodify", Best(clear, [&] {
                            return Time("cp -r '" + input + "' '" + out + "' && find '" + out +
                                        "' -type f -exec dcmodify -nb -q -ie" + erase + " {} + ; true");
                        })});
    else
        std::printf("  dcmodify is not installed: left out\n");
    const double cp = rows[0].ms, cpSync = rows[1].ms;
    for (const Row& row : rows) {
        if (row.ms < 0) {
            std::printf("  %-32s failed to run\n", row.name.c_str());
            continue;
        }
        std::printf("  %-32s %9.1f ms  %7.3f ms/file  %8.1f MB/s  %5.2f x cp  %5.2f x cp + sync\n",
                    row.name.c_str(), row.ms, row.ms / static_cast<double>(files), mb / (row.ms / 1000.0),
                    row.ms / cp, row.ms / cpSync);
    }
    clear();
}

// A Part 10 file with a short identifying header and size bytes of pixel data.
Bytes GeneratedFile(int number, std::size_t size) {
    const std::string instance = "1.2.826.0.1.3680043.2.1143." + std::to_string(number);
    DicomBuilder d;
    d.Preamble().Meta("1.2.840.10008.1.2.1", instance, "1.2.840.10008.5.1.4.1.1.2");
    d.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2")
        .Text(0x0008, 0x0018, "UI", instance)
        .Text(0x0008, 0x0020, "DA", "20240131")
        .Text(0x0008, 0x0050, "SH", "ACC" + std::to_string(number))
        .Text(0x0010, 0x0010, "PN", "Doe^John")
        .Text(0x0010, 0x0020, "LO", "PID" + std::to_string(number % 7))
        .Text(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.2.1143.1")
        .Text(0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.2.1143.2")
        .Element(0x7FE0, 0x0010, "OW", Bytes(size, static_cast<std::uint8_t>(number)));
    return d.bytes();
}

} // namespace

int main() {
    TempFolder work;
    std::printf(
        "Goal: orvane-anonymize with its defaults within 2x the per-file time of cp + sync, and ahead of "
        "both peers.\n\n");

    const std::string samples = PydicomTestFiles();
    if (samples.empty()) {
        std::printf("python3-pydicom is not installed: the sample folder is left out\n");
    } else {
        const std::string input = work.path() + "/samples";
        // The sample files every tool takes: gdcmanon stops at the first file it cannot write.
        std::vector<fs::path> taken;
        const std::string probe = work.path() + "/probe";
        for (const auto& entry : fs::directory_iterator(samples)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".dcm") continue;
            const std::string file = entry.path().string();
            fs::remove_all(probe);
            bool fine = Time(std::string(ORVANE_ANONYMIZE_PATH) + " --keep-uids -o '" + probe + "' '" + file +
                             "'") >= 0;
            if (fine && Available("gdcmanon"))
                fine = Time("gdcmanon --dumb -i '" + file + "' -o '" + probe + "/g.dcm' --empty 10,10") >= 0;
            if (fine) taken.push_back(entry.path());
        }
        fs::remove_all(probe);
        for (int copy = 0; copy < 20; ++copy) {
            const std::string folder = input + "/" + std::to_string(copy);
            fs::create_directories(folder);
            for (const fs::path& file : taken) fs::copy_file(file, folder + "/" + file.filename().string());
        }
        Measure("pydicom's sample folder x20 (" + std::to_string(taken.size()) + " sample files)", input,
                work.path());
        fs::remove_all(input);
    }

    const std::string generated = work.path() + "/generated";
    fs::create_directories(generated);
    for (int i = 0; i < 128; ++i)
        work.Write("generated/" + std::to_string(i) + ".dcm", GeneratedFile(i, 4 << 20));
    std::printf("\n");
    Measure("generated files", generated, work.path());
    return 0;
}
