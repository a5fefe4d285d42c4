// The file probes over the system's own files: every regular file under the folders given (default /usr,
// /etc, /var/lib, /opt, /boot), links not followed, is asked IsDICOM and IsRawDICOM. Each file taken for
// DICOM is read by DCMTK's dcmdump; one that dcmdump cannot read either is a false positive and is named.
// Prints the files probed, those taken for DICOM, those dcmdump reads too, the false positives and the time.
#include "DICOM.h"
#include "DicomBuilder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::vector<std::string> roots;
    for (int i = 1; i < argc; ++i) roots.emplace_back(argv[i]);
    if (roots.empty()) roots = {"/usr", "/etc", "/var/lib", "/opt", "/boot"};
    const bool haveDcmdump = !RunCommand("command -v dcmdump").empty();

    const auto start = std::chrono::steady_clock::now();
    std::size_t probed = 0;
    std::vector<std::string> taken;
    for (const std::string& root : roots) {
        std::error_code error;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            std::error_code kindError;
            if (!it->is_regular_file(kindError) || it->is_symlink(kindError)) continue;
            const std::string path = it->path().string();
            ++probed;
            if (IsDICOM(path) != 0 || IsRawDICOM(path) != 0) taken.push_back(path);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::size_t confirmed = 0;
    std::vector<std::string> falsePositives;
    std::size_t damaged = 0;
    for (const std::string& path : taken) {
        int status = 1;
        if (haveDcmdump) RunCommand("dcmdump -q " + Quote(path) + " >/dev/null 2>&1", &status);
        std::uint8_t start[132] = {};
        const std::string bytes = ReadAll(path).substr(0, 132);
        std::copy(bytes.begin(), bytes.end(), start);
        if (status == 0)
            ++confirmed;
        else if (HasDICMMarker(start, bytes.size()) != 0)
            ++damaged; // a Part 10 file by its marker, too damaged for dcmdump
        else
            falsePositives.push_back(path);
    }
    std::printf("probed %zu files in %.1f s: %zu taken for DICOM, %zu of them read by dcmdump%s, %zu Part 10 "
                "files dcmdump cannot read, %zu false positives\n",
                probed, seconds, taken.size(), confirmed, haveDcmdump ? "" : " (dcmdump missing)", damaged,
                falsePositives.size());
    for (const std::string& path : falsePositives) std::printf("  false positive: %s\n", path.c_str());
    return 0;
}
