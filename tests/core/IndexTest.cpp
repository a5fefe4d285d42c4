// orvane-index on a local cluster: a part whose orvane-dump failed or died is not written, an output folder
// that holds parts is refused, every socket of a run listens on the loopback only, and a full disk, an
// interrupt and dask's warnings end in one line of our own. Each run's orvane-dump may be a stand-in
// (--dump) that fails, records the run's sockets or waits, and otherwise runs the real one.
#include "DicomBuilder.h"
#include "FileSizeLimit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kDump = ORVANE_DUMP_PATH;
const char* const kPython = "/usr/bin/python3";
const std::string kIndex = ORVANE_SOURCE_DIR "/app/index/orvane-index";
const char* const kColumns = "PatientID,Modality,StudyDescription";
const char* const kNoCluster = "the cluster cannot start";

bool HaveDask() {
    int code = -1;
    RunCommand(std::string(kPython) + " -c 'import distributed' 2>/dev/null", &code);
    return code == 0;
}

struct IndexRun {
    int exitCode = -1;
    std::string out, err;
};

// A folder "archive" of small DICOM files in two levels (one of them "victim.dcm", which the failing
// stand-ins pick out) and a text file, which is passed over.
std::string MakeArchive(const TempFolder& folder, int files) {
    const std::string archive = folder.path() + "/archive";
    fs::create_directories(archive + "/sub");
    for (int i = 0; i < files; ++i) {
        const std::string id = "ID-" + std::to_string(i);
        const Bytes bytes = DicomBuilder()
                                .Preamble()
                                .Meta("1.2.840.10008.1.2.1")
                                .Text(0x0008, 0x0060, "CS", "CT")
                                .Text(0x0008, 0x1030, "LO", "A study description of some length, " + id)
                                .Text(0x0010, 0x0020, "LO", id)
                                .bytes();
        const std::string name = i == files / 2 ? "victim" : "file" + std::to_string(i);
        folder.Write((i % 2 ? "archive/sub/" : "archive/") + name + ".dcm", bytes);
    }
    folder.Write("archive/notes.txt", TextBytes("not DICOM, passed over"));
    return archive;
}

std::string Script(const TempFolder& folder, const std::string& name, const std::string& text) {
    const std::string path = folder.Write(name, TextBytes(text));
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::string IndexCommand(const std::string& options, const std::string& dump, const std::string& out,
                         const std::string& archive) {
    return std::string(kPython) + " " + kIndex + " --columns " + kColumns + " --out " + Quote(out) +
           " --dump " + Quote(dump) + " " + options + " " + Quote(archive);
}

IndexRun Index(const std::string& options, const std::string& dump, const std::string& out,
               const std::string& archive, const TempFolder& folder, const std::string& redirect = "") {
    IndexRun run;
    const std::string errors = folder.path() + "/index-stderr.txt";
    run.out = RunCommand(IndexCommand(options, dump, out, archive) + " 2>" + Quote(errors) + redirect,
                         &run.exitCode);
    run.err = ReadAll(errors);
    return run;
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The stand-in's first lines: anything but a partition's run (orvane-index's check of the columns) goes to
// the real orvane-dump, and so does a partition without victim.dcm.
std::string FailingDump(const std::string& ending) {
    return "#!/bin/sh\n"
           "case \"$*\" in *'--files-from -'*) ;; *) exec " +
           kDump +
           " \"$@\" ;; esac\nlist=$(cat)\ncase \"$list\" in *victim*) ;; *) printf '%s\\n' \"$list\" | "
           "" +
           kDump + " \"$@\"; exit $? ;; esac\nprintf '%s\\n' \"$list\" | " + kDump + " \"$@\" " + ending +
           "\n";
}

// The part whose orvane-dump was killed, ended with another status or cut its last row is not written and is
// named on stderr with the reason; the others are whole, and nothing of the run is left beside them.
TEST(Index, APartWhoseDumpFailedIsNotWritten) {
    if (!HaveDask()) GTEST_SKIP() << "needs python3-distributed";
    struct Case {
        const char* name;
        const char* ending;
        const char* reason;
    };
    const Case cases[] = {
        {"killed", "| head -c 60; kill -KILL $$", "orvane-dump was ended by SIGKILL"},
        {"status", "; exit 70", "orvane-dump ended with exit status 70"},
        {"cut", "| head -c 60; exit 0", "orvane-dump's last row is cut"},
    };
    TempFolder folder;
    const std::string archive = MakeArchive(folder, 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dump = Script(folder, std::string("dump-") + c.name, FailingDump(c.ending));
        const std::string out = folder.path() + "/out-" + c.name;
        const IndexRun run = Index("--workers 2 --partitions 3", dump, out, archive, folder);
        if (run.err.find(kNoCluster) != std::string::npos) GTEST_SKIP() << run.err;
        EXPECT_EQ(run.exitCode, 1) << run.err;
        std::smatch named;
        ASSERT_TRUE(std::regex_search(
            run.err, named,
            std::regex(R"(/(part-0000\d\.csv) \(\d+ files\) not written: )" + std::string(c.reason) + "\n")))
            << run.err;
        EXPECT_EQ(Lines(run.err), 1) << run.err;
        EXPECT_NE(run.out.find(", 2 of 3 parts in "), std::string::npos) << run.out;
        std::vector<std::string> expected = {"part-00000.csv", "part-00001.csv", "part-00002.csv"};
        expected.erase(std::find(expected.begin(), expected.end(), named[1].str()));
        ASSERT_EQ(Entries(out), expected);
        for (const std::string& part : expected) {
            const std::string text = ReadAll(out + "/" + part);
            EXPECT_EQ(text.rfind("path,PatientID,Modality,StudyDescription\r\n", 0), 0u) << text;
            EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        }
    }
}

// A folder that holds parts is refused (exit 2, naming it and a part) and left as it was; other files in
// it do not count.
TEST(Index, AFolderHoldingPartsIsRefused) {
    if (!HaveDask()) GTEST_SKIP() << "needs python3-distributed";
    TempFolder folder;
    const std::string archive = MakeArchive(folder, 6);
    const std::string out = folder.path() + "/out";
    folder.Write("out/readme.txt", TextBytes("the index of the archive"));
    const IndexRun first = Index("--workers 1 --partitions 3", kDump, out, archive, folder);
    if (first.err.find(kNoCluster) != std::string::npos) GTEST_SKIP() << first.err;
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.out.find("6 rows, 1 files not DICOM, 0 files refused, 3 of 3 parts in "),
              std::string::npos)
        << first.out;
    const std::vector<std::string> written = {"part-00000.csv", "part-00001.csv", "part-00002.csv",
                                              "readme.txt"};
    ASSERT_EQ(Entries(out), written);
    const std::string part = ReadAll(out + "/part-00001.csv");

    const IndexRun second = Index("--workers 1 --partitions 1", kDump, out, archive + "/file0.dcm", folder);
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_TRUE(second.out.empty()) << second.out;
    EXPECT_NE(second.err.find("--out " + out + " holds the parts of an earlier run (part-00000.csv"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(Entries(out), written);
    EXPECT_EQ(ReadAll(out + "/part-00001.csv"), part);
}

// The listening sockets of a run, recorded by a stand-in orvane-dump while the run waits for it: each
// process of the run (orvane-index, its workers and theirs) with its sockets, those of /proc/net/tcp{,6}
// in state LISTEN as "ADDRESS:PORT" in hexadecimal. With a FIFO named, it then writes one byte into it and
// waits (120 s at most) instead of running orvane-dump, until its worker ends.
std::string RecordingDump(const std::string& report, const std::string& ready = "") {
    return std::string("#!") + kPython + "\nREPORT, READY, DUMP = " + Quote(report) + ", " + Quote(ready) +
           ", " + Quote(kDump) + R"py(
import os, sys, time
if sys.argv[-2:] == ["--files-from", "-"]:
    def parent(pid):
        with open(f"/proc/{pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    def command(pid):
        with open(f"/proc/{pid}/cmdline", "rb") as line:
            return line.read()
    root = os.getpid()
    while b"orvane-index" not in command(root):
        root = parent(root)
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            children.setdefault(parent(int(entry)), []).append(int(entry))
        except OSError:
            pass
    inodes, todo = set(), [root]
    while todo:
        pid = todo.pop()
        todo += children.get(pid, [])
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        except OSError:
            pass
    listening = []
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{root}/net/{table}") as rows:
            for row in rows.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    listening.append(fields[1] + "\n")
    with open(f"{REPORT}.{os.getpid()}.new", "w") as out:  # each partition's stand-in its own
        out.writelines(listening)
    os.replace(f"{REPORT}.{os.getpid()}.new", REPORT)
    if READY:
        with open(READY, "w") as signal:
            signal.write("x")
        time.sleep(120)
        sys.exit(1)
os.execv(DUMP, [DUMP] + sys.argv[1:])
)py";
}

// Whether ADDRESS:PORT of /proc/net/tcp or tcp6 is on the loopback: 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/8
// (the addresses are the kernel's 32-bit words in this machine's order, little endian).
bool OnLoopback(const std::string& socket) {
    const std::string address = socket.substr(0, socket.find(':'));
    if (address.size() == 8) return address.substr(6) == "7F";
    return address == "00000000000000000000000001000000" ||
           (address.substr(0, 24) == "0000000000000000FFFF0000" && address.substr(30) == "7F");
}

// No socket of an index run listens beyond the loopback, with or without the dashboard; the dashboard is
// served only when asked for (at 127.0.0.1 when no host is given, on another port when that one is busy),
// and dask's warning about the busy port reaches stderr only with --verbose.
TEST(Index, EverySocketListensOnTheLoopbackOnly) {
    if (!HaveDask()) GTEST_SKIP() << "needs python3-distributed";
    TempFolder folder;
    const std::string archive = MakeArchive(folder, 4);
    const std::string report = folder.path() + "/sockets.txt";
    const std::string dump = Script(folder, "dump-recording", RecordingDump(report));
    const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(busy, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof loopback;
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&loopback), size), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&loopback), &size), 0);
    const std::string busyPort = std::to_string(ntohs(loopback.sin_port));
    struct Case {
        std::string options;
        bool dashboard, warning;
    };
    const Case cases[] = {
        {"", false, false},
        {"--dashboard " + busyPort, true, false},
        {"--dashboard " + busyPort + " --verbose", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        fs::remove(report);
        const std::string out = folder.path() + "/out" + std::to_string(&c - cases);
        const IndexRun run = Index("--workers 2 --partitions 2 " + c.options, dump, out, archive, folder);
        if (run.err.find(kNoCluster) != std::string::npos) GTEST_SKIP() << run.err;
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::istringstream lines(ReadAll(report));
        std::set<std::string> listening;
        for (std::string line; std::getline(lines, line);) listening.insert(line);
        EXPECT_GE(listening.size(), 3u); // the scheduler and each worker at least
        for (const std::string& socket : listening) EXPECT_TRUE(OnLoopback(socket)) << socket;
        std::smatch link;
        const bool named = std::regex_search(
            run.err, link, std::regex("the dashboard is at http://127\\.0\\.0\\.1:(\\d+)/status"));
        EXPECT_EQ(named, c.dashboard) << run.err;
        if (named) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0100007F:%04X", std::stoi(link[1].str()));
            EXPECT_NE(link[1].str(), busyPort);
            EXPECT_TRUE(listening.count(hex)) << hex;
        }
        EXPECT_EQ(run.err.find("already in use") != std::string::npos, c.warning) << run.err;
        if (!c.warning) {
            EXPECT_EQ(Lines(run.err), c.dashboard ? 1 : 0) << run.err;
        }
    }
    ::close(busy);
}

// A part that cannot be written (here a file size limit, as on a full disk) ends the run with one line and
// no part; a summary line that cannot be written ends it with one line and the parts in place.
TEST(Index, AFullDiskEndsWithOneLine) {
    if (!HaveDask()) GTEST_SKIP() << "needs python3-distributed";
    TempFolder folder;
    const std::string archive = MakeArchive(folder, 60);
    const std::string out = folder.path() + "/out";
    {
        const FileSizeLimit limit(2048);
        const IndexRun run = Index("--workers 1 --partitions 2", kDump, out, archive, folder);
        if (run.err.find(kNoCluster) != std::string::npos) GTEST_SKIP() << run.err;
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_TRUE(std::regex_match(
            run.err, std::regex("orvane-index: " + out +
                                "/part-0000[01]\\.csv: File too large; no part was written\n")))
            << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_TRUE(Entries(out).empty());
    }
    const IndexRun run = Index("--workers 1 --partitions 2", kDump, out, archive, folder, " >/dev/full");
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err, "orvane-index: standard output: No space left on device\n");
    const std::vector<std::string> written = {"part-00000.csv", "part-00001.csv"};
    EXPECT_EQ(Entries(out), written);
}

// SIGINT while a part runs, to orvane-index alone or to its whole process group as a terminal's Ctrl-C
// sends it: one line, no part, nothing of the run left (every process that held its stderr has ended), and
// orvane-index ends by the signal.
TEST(Index, AnInterruptEndsWithOneLine) {
    if (!HaveDask()) GTEST_SKIP() << "needs python3-distributed";
    TempFolder folder;
    const std::string archive = MakeArchive(folder, 4);
    const std::string ready = folder.path() + "/ready";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    const std::string dump =
        Script(folder, "dump-waiting", RecordingDump(folder.path() + "/sockets.txt", ready));
    for (const bool group : {false, true}) {
        SCOPED_TRACE(group ? "the process group" : "orvane-index");
        const std::string out = folder.path() + (group ? "/out-group" : "/out-alone");
        const int readyFd = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(readyFd, 0);
        int errors[2];
        ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        const std::string command = "exec " + IndexCommand("--workers 2 --partitions 2", dump, out, archive);
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(errors[1]);

        pollfd waiting{readyFd, POLLIN, 0};
        const bool started = ::poll(&waiting, 1, 120000) == 1;
        ::close(readyFd);
        ::kill(group ? -pid : pid, SIGINT);
        std::string err;
        char buffer[4096];
        pollfd reading{errors[0], POLLIN, 0};
        ssize_t got = 1;
        while (got > 0 && ::poll(&reading, 1, 120000) == 1) {
            got = ::read(errors[0], buffer, sizeof buffer);
            if (got > 0) err.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(errors[0]);
        int status = 0;
        if (got != 0) ::kill(-pid, SIGKILL); // a run that did not end is ended, and the test fails
        ::waitpid(pid, &status, 0);
        if (err.find(kNoCluster) != std::string::npos) GTEST_SKIP() << err;
        ASSERT_TRUE(started) << err;
        EXPECT_EQ(got, 0) << "the run's processes did not end\n" << err;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        EXPECT_EQ(err, "orvane-index: interrupted by SIGINT; no part was put in place\n");
        EXPECT_TRUE(Entries(out).empty());
    }
}

// The exit status of orvane-dump --csv -f -s over the same files, whatever the partitions: files that are
// not DICOM passed over, a data set read in the form its bytes show (a line on stderr, no problem), a
// damaged file (3), a link that leads nowhere (1). The parts count by orvane-dump's --status-fd account.
TEST(Index, TheExitStatusIsOrvaneDumpsWhateverThePartitions) {
    if (!HaveDask()) GTEST_SKIP() << "needs python3-distributed";
    const auto dataSet = [](const std::string& id) {
        return DicomBuilder().Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0020, "LO", id).bytes();
    };
    const Bytes mislabelled = DicomBuilder(Encoding::ImplicitLittle)
                                  .Preamble()
                                  .Meta("1.2.840.10008.1.2.1")
                                  .Text(0x0008, 0x0060, "CS", "MR")
                                  .Text(0x0010, 0x0020, "LO", "NOTE")
                                  .bytes();
    const Bytes damaged = Concat({DicomBuilder().Preamble().Meta("1.2.840.10008.1.2.1").bytes(),
                                  DicomBuilder().Header(0x0010, 0x0020, "LO", 200).Raw("short").bytes()});
    struct Case {
        const char* name;
        bool damaged, dangling;
        int status;
    };
    const Case cases[] = {{"notes and a syntax note", false, false, 0},
                          {"and a damaged file", true, false, 3},
                          {"and a link that leads nowhere", true, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string archive = folder.path() + "/archive";
        for (int i = 0; i < 5; ++i)
            folder.Write("archive/a" + std::to_string(i) + ".dcm", dataSet("ID" + std::to_string(i)));
        folder.Write("archive/b-notes.txt", TextBytes("not DICOM"));
        folder.Write("archive/c-mislabelled.dcm", mislabelled);
        folder.Write("archive/sub/d-notes.txt", TextBytes("not DICOM either"));
        if (c.damaged) folder.Write("archive/sub/e-damaged.dcm", damaged);
        if (c.dangling) fs::create_symlink(folder.path() + "/gone.dcm", archive + "/f-gone.dcm");
        int dumpStatus = -1;
        RunCommand(kDump + " --csv " + kColumns + " -f " + Quote(archive) + " -s >/dev/null 2>&1",
                   &dumpStatus);
        EXPECT_EQ(dumpStatus, c.status);
        for (const char* split : {"--workers 1 --partitions 1", "--workers 2 --partitions 4"}) {
            const std::string out = folder.path() + "/out" + std::to_string(split[10] - '0');
            const IndexRun run = Index(split, kDump, out, archive, folder);
            if (run.err.find(kNoCluster) != std::string::npos) GTEST_SKIP() << run.err;
            EXPECT_EQ(run.exitCode, c.status) << split << "\n" << run.err;
            EXPECT_NE(run.out.find(std::to_string(c.damaged ? 7 : 6) + " rows, 2 files not DICOM, " +
                                   (c.dangling ? "1" : "0") + " files refused"),
                      std::string::npos)
                << run.out;
            EXPECT_NE(run.err.find("c-mislabelled.dcm: read as implicit VR little endian"), std::string::npos)
                << run.err;
            EXPECT_EQ(run.err.find("not recognised"), std::string::npos) << run.err;
        }
    }
}

// Without a cluster: --version is orvane-dump's; unknown options are named as such; an --out that is a
// file is not a folder; the script run from a checkout finds the orvane-dump ./run.sh builds there, and
// names where it looked when there is none.
TEST(Index, Manners) {
    TempFolder folder;
    int status = -1;
    const std::string version = RunCommand(kDump + " --version", &status);
    ASSERT_EQ(status, 0);
    const std::string index = std::string(kPython) + " " + kIndex;
    EXPECT_EQ(RunCommand(index + " --version --dump " + Quote(kDump), &status),
              "orvane-index" + version.substr(version.find(' ')));
    EXPECT_EQ(status, 0);
    const std::string file = folder.Write("file.txt", TextBytes("a file"));
    struct Case {
        std::string arguments, problem;
    };
    const Case cases[] = {
        {"--columns PatientID --out " + Quote(folder.path() + "/o") + " --bogus x", "unknown option --bogus"},
        {"--colums PatientID --out " + Quote(folder.path() + "/o") + " x", "unknown option --colums"},
        {"--columns PatientID --out " + Quote(file) + " x", "--out " + file + ": not a folder"},
        {"--columns PatientID --out " + Quote(folder.path() + "/o"), "no INPUT given"},
    };
    for (const Case& c : cases) {
        const std::string err =
            RunCommand(index + " --dump " + Quote(kDump) + " " + c.arguments + " 2>&1 >/dev/null", &status);
        EXPECT_EQ(status, 2) << c.arguments;
        EXPECT_NE(err.find("orvane-index: error: " + c.problem + "\n"), std::string::npos) << err;
    }
    // A checkout: the script in app/index, orvane-dump in build/app once built.
    fs::create_directories(folder.path() + "/checkout/app/index");
    const std::string copy = folder.path() + "/checkout/app/index/orvane-index";
    fs::copy_file(kIndex, copy);
    const std::string lone =
        "env PATH=/usr/bin:/bin " + std::string(kPython) + " " + Quote(copy) + " --version 2>&1";
    const std::string missing = RunCommand(lone, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(missing.find("no orvane-dump found (looked at " + folder.path() +
                           "/checkout/app/index/orvane-dump, " + folder.path() +
                           "/checkout/build/app/orvane-dump and on the PATH)"),
              std::string::npos)
        << missing;
    fs::create_directories(folder.path() + "/checkout/build/app");
    fs::create_symlink(kDump, folder.path() + "/checkout/build/app/orvane-dump");
    EXPECT_EQ(RunCommand(lone, &status), "orvane-index" + version.substr(version.find(' ')));
    EXPECT_EQ(status, 0);
}

} // namespace
