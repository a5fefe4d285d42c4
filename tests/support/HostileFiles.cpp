/*
 * Builds the oversized test inputs declared in HostileFiles.h and the helpers that run them. Each
 * file starts from a DicomBuilder header plus the short data set from DataSetStart. The two sparse
 * files then get their bulk from truncate, and the deflated one from compressing a gigabyte of
 * zeros in 1 MiB chunks. RunLimited forks a shell under an address-space limit, sends its stderr
 * to a temporary file and reads that file back after the child ends.
 */
#include "HostileFiles.h"

#include "DicomBuilder.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace {

// kHole is the final file size (5 × 2^30 bytes), so the hole is kHole minus the header bytes;
// kZeros is 2^30 bytes.
constexpr unsigned long long kHole = 5ULL << 30;
constexpr std::size_t kZeros = std::size_t{1} << 30;

// Three text elements so the data set begins validly before the zeros; callers append its bytes
// with Raw.
DicomBuilder DataSetStart(Encoding encoding = Encoding::ExplicitLittle) {
    DicomBuilder data(encoding);
    data.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
        .Text(0x0008, 0x0018, "UI", "1.2.3.4.5.6.7")
        .Text(0x0010, 0x0010, "PN", "HOSTILE^FILE");
    return data;
}

std::string WriteSparse(const std::string& path, const Bytes& start) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(start.data()), static_cast<std::streamsize>(start.size()));
    // Extending the file with truncate adds zero bytes without writing them, so the file stays
    // small on disk.
    if (::truncate(path.c_str(), static_cast<off_t>(kHole)) != 0) throw std::runtime_error("truncate failed");
    return path;
}

} // namespace

std::string MakeHeaderWithHole(const std::string& folder) {
    DicomBuilder file;
    file.Preamble().Meta("1.2.840.10008.1.2.1").Raw(DataSetStart().bytes());
    return WriteSparse(folder + "/hole.dcm", file.bytes());
}

std::string MakeSequenceWithHole(const std::string& folder) {
    DicomBuilder file;
    file.Preamble()
        .Meta("1.2.840.10008.1.2.1")
        .Raw(DataSetStart().bytes())
        .BeginSequence(0x0040, 0xA730)
        .BeginItem();
    return WriteSparse(folder + "/sequence-hole.dcm", file.bytes());
}

std::string MakeDeflatedZeros(const std::string& folder) {
    DicomBuilder head;
    // Only the data set after the meta group is compressed; the meta group stays plain.
    head.Preamble().Meta("1.2.840.10008.1.2.1.99");
    const Bytes data = DataSetStart().bytes();
    Bytes out = head.bytes();
    z_stream stream{};
    // Level 1 with window bits -15 gives raw deflate with no zlib header, as the reader of
    // deflated data sets expects.
    if (deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    const Bytes zeros(1 << 20, 0);
    std::uint8_t piece[1 << 16];
    // The loop repeats while deflate fills the whole buffer, since a full buffer may mean more
    // output is pending; with Z_FINISH it ends once space remains.
    const auto pump = [&](const std::uint8_t* in, std::size_t size, int flush) {
        stream.next_in = const_cast<Bytef*>(in);
        stream.avail_in = static_cast<uInt>(size);
        do {
            stream.next_out = piece;
            stream.avail_out = sizeof piece;
            deflate(&stream, flush);
            out.insert(out.end(), piece, piece + (sizeof piece - stream.avail_out));
        } while (stream.avail_out == 0);
    };
    pump(data.data(), data.size(), Z_NO_FLUSH);
    // 1024 rounds of 1 MiB make kZeros.
    for (std::size_t done = 0; done < kZeros; done += zeros.size())
        pump(zeros.data(), zeros.size(), Z_NO_FLUSH);
    pump(nullptr, 0, Z_FINISH);
    deflateEnd(&stream);
    const std::string path = folder + "/deflated-zeros.dcm";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return path;
}

std::vector<HostileFile> MakeHostileFiles(const std::string& folder) {
    return {{"header + 5 GiB hole", MakeHeaderWithHole(folder)},
            {"sequence + 5 GiB hole", MakeSequenceWithHole(folder)},
            {"deflated 1 GiB of zeros", MakeDeflatedZeros(folder)}};
}

int RunLimited(const std::string& command, unsigned long long limitBytes, std::string* errors) {
    // mkstemp rewrites the XXXXXX in place, so the name must be a writable array.
    char errorsPath[] = "/tmp/orvane-limited-XXXXXX";
    const int errorsFile = ::mkstemp(errorsPath);
    if (errorsFile < 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        // Soft and hard limits are both set, so the child cannot raise them again; _exit(127) is
        // reached only when execl fails.
        rlimit limit{limitBytes, limitBytes};
        ::setrlimit(RLIMIT_AS, &limit);
        ::dup2(errorsFile, 2);
        ::execl("/bin/sh", "sh", "-c", (command + " >/dev/null").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // When fork fails there is nothing to wait for; the child < 0 check below then gives -1.
    if (child > 0) ::waitpid(child, &status, 0);
    ::close(errorsFile);
    if (errors != nullptr) *errors = ReadAll(errorsPath);
    ::unlink(errorsPath);
    if (child < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

bool MakeFoldersPastPathMax(const std::string& parent) {
    const int top = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (top < 0) return false;
    const std::string part(200, 'd');
    int at = top;
    bool made = true;
    // Each level is made and opened relative to the previous descriptor, so no path passed to the
    // system exceeds PATH_MAX; 25 names of 200 characters come to about 5000 characters.
    for (int i = 0; i < 25 && made; ++i) {
        const int next =
            ::mkdirat(at, part.c_str(), 0700) == 0 ? ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        // Only one level's descriptor is kept open besides top.
        if (at != top) ::close(at);
        at = next;
        made = at >= 0;
    }
    if (at >= 0 && at != top) ::close(at);
    ::close(top);
    return made;
}
