// orvane-anonymize with its defaults (the Basic Profile, UIDs replaced through a store) against copying the
// same bytes with cp (and with cp and a sync of every copy, the promise orvane-anonymize keeps), and against
// the nearest jobs of GDCM's gdcmanon (dumb mode, emptying identifying tags into an output folder) and
// DCMTK's dcmodify (cp, then erasing the same tags at every level in place): (a) 2,000 small files in 20
// studies, side by side with cp -r + sync and gdcmanon --dumb with the profile's removals, each tool run in
// turn three times; (b) pydicom's sample folder (the files every tool takes) twenty times over, (c) 512 MB of
// generated files with 4 MB of pixel data each. Times are the best of the runs; MB/s counts the input bytes.
// "bench_anonymize small" measures (a) only.
#include "DicomBuilder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// ---- 2,000 small files ----

// The tags the profile removes (its action begins with X), as gdcmanon's --remove options.
std::string ProfileRemovals() {
    std::ifstream table(std::string(ORVANE_SOURCE_DIR) + "/tests/data/confidentiality-profile.tsv");
    std::string line, options;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::vector<std::string> fields(1);
        for (const char c : line) {
            if (c == '\t')
                fields.emplace_back();
            else
                fields.back() += c;
        }
        // "(0018,4000)" becomes "0018,4000"; ranges ("(50xx,xxxx)") are not tags gdcmanon takes.
        const std::string tag = fields[0].size() == 11 ? fields[0].substr(1, 9) : "";
        if (fields.size() > 3 && fields[3].rfind('X', 0) == 0 && !tag.empty() &&
            tag.find_first_not_of("0123456789ABCDEFabcdef,") == std::string::npos)
            options += " --remove " + tag;
    }
    return options;
}

// A small Part 10 file of a study of 100 files in series of 20: its instance UID is new, its study's and
// series' are shared.
Bytes SmallFile(int number) {
    const std::string root = "1.2.826.0.1.3680043.2.1143.";
    const std::string instance = root + "3." + std::to_string(number);
    DicomBuilder d;
    d.Preamble().Meta("1.2.840.10008.1.2.1", instance, "1.2.840.10008.5.1.4.1.1.7");
    d.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
        .Text(0x0008, 0x0018, "UI", instance)
        .Text(0x0008, 0x0020, "DA", "20240131")
        .Text(0x0008, 0x0050, "SH", "ACC" + std::to_string(number))
        .Text(0x0008, 0x0060, "CS", "OT")
        .Text(0x0010, 0x0010, "PN", "Doe^John")
        .Text(0x0010, 0x0020, "LO", "PID" + std::to_string(number / 100))
        .Text(0x0020, 0x000D, "UI", root + "1." + std::to_string(number / 100))
        .Text(0x0020, 0x000E, "UI", root + "2." + std::to_string(number / 20))
        .Element(0x7FE0, 0x0010, "OB", Bytes(1024, static_cast<std::uint8_t>(number)));
    return d.bytes();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each tool in turn, three times over, so that the load of the machine falls on all alike; before each run
// the output is removed and the disk flushed (not timed).
void MeasureSmallFiles(const TempFolder& work) {
    constexpr int Files = 2000, Rounds = 3;
    const std::string input = work.path() + "/small";
    for (int i = 0; i < Files; ++i)
        work.Write("small/study" + std::to_string(i / 100) + "/" + std::to_string(i) + ".dcm", SmallFile(i));
    const double mb = static_cast<double>(FolderBytes(input)) / (1024.0 * 1024.0);
    std::printf("2,000 small files in 20 studies (%.1f MB), %d rounds, each tool in turn\n", mb, Rounds);
    const std::string out = work.path() + "/out", store = work.path() + "/store.ini";
    const std::string anonymize = std::string(ORVANE_ANONYMIZE_PATH) + " -o '" + out + "' '" + input + "'";
    struct Tool {
        std::string name;
        std::function<double()> run;
        std::vector<double> ms;
    };
    std::vector<Tool> tools;
    tools.push_back(
        {"cp -r + sync", [&] { return Time("cp -r '" + input + "' '" + out + "' && sync"); }, {}});
    tools.push_back({"orvane-anonymize (new store)",
                     [&] {
                         fs::remove(store);
                         return Time(anonymize + " --store '" + store + "'");
                     },
                     {}});
    // The store the run before left: every pair is known.
    tools.push_back(
        {"orvane-anonymize (warm store)", [&] { return Time(anonymize + " --store '" + store + "'"); }, {}});
    tools.push_back({"orvane-anonymize --keep-uids", [&] { return Time(anonymize + " --keep-uids"); }, {}});
    if (Available("gdcmanon")) {
        const std::string removals = ProfileRemovals();
        tools.push_back({"gdcmanon --dumb (profile's removals)",
                         [&, removals] {
                             return Time("gdcmanon --dumb --continue -r -i '" + input + "' -o '" + out + "'" +
                                         removals);
                         },
                         {}});
    } else {
        std::printf("  gdcmanon is not installed: left out\n");
    }
    for (int round = 0; round < Rounds; ++round) {
        for (Tool& tool : tools) {
            fs::remove_all(out);
            RunCommand("sync");
            tool.ms.push_back(tool.run());
        }
    }
    fs::remove_all(out);
    const double cpSync =
        tools[0].ms.empty() ? -1 : *std::min_element(tools[0].ms.begin(), tools[0].ms.end());
    for (const Tool& tool : tools) {
        if (std::find(tool.ms.begin(), tool.ms.end(), -1.0) != tool.ms.end()) {
            std::printf("  %-38s failed to run\n", tool.name.c_str());
            continue;
        }
        std::string each;
        for (const double ms : tool.ms)
            each += (each.empty() ? "" : " ") + std::to_string(static_cast<int>(ms));
        const double best = *std::min_element(tool.ms.begin(), tool.ms.end());
        std::printf("  %-38s best %7.1f ms  median %7.1f ms  (%s)  %5.2f x cp -r + sync\n", tool.name.c_str(),
                    best, Median(tool.ms), each.c_str(), best / cpSync);
    }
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

int main(int argc, char** argv) {
    TempFolder work;
    std::printf("Goal: orvane-anonymize with a new store on 2,000 small files no slower than gdcmanon --dumb "
                "with the profile's removals, and within 3x cp -r + sync.\n\n");
    MeasureSmallFiles(work);
    if (argc > 1 && std::strcmp(argv[1], "small") == 0) return 0;
    std::printf(
        "\nGoal: orvane-anonymize with its defaults within 2x the per-file time of cp + sync, and ahead "
        "of both peers.\n\n");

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
