/*
 * Tests for the file services: path texts (long-path prefixes, full paths, path pieces), file and
 * folder queries, file status, raw descriptors, FileStream, wildcard listing, unique file names,
 * the temporary and documents folders, error texts, and failure reports to a log. Most tests run
 * in the FileServicesTest fixture. SetUp makes a fresh folder with mkdtemp and makes it the
 * current folder, so relative paths resolve inside it. TearDown detaches any log, restores the
 * earlier current folder and removes the fresh one. ScopedEnvironment sets environment variables
 * for one block, and List walks a wildcard search through FindFirst, FindNext and FindClose.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "FileServices.h"
#include "FileStream.h"
#include "LogFile.h"
#include "TextFunctions.h"

namespace fs = std::filesystem;

namespace {

std::string Utf8(const std::u16string& text) {
    return TextToUtf8(text);
}
std::u16string Text(const std::string& utf8) {
    return TextFromUtf8(utf8);
}

// The file name of path with every digit written as "9", to compare the form of stamped names.
std::string NameShape(const std::u16string& path) {
    // When there is no '/', rfind gives npos and npos + 1 wraps to 0, so the whole text is taken.
    // For example, "/f/t12_3" gives "t12_3", which becomes "t99_9".
    std::string name = Utf8(path.substr(path.rfind(u'/') + 1));
    for (char& c : name)
        if (c >= '0' && c <= '9') c = '9';
    return name;
}

// An environment variable set (or removed) for the life of the object.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        // The old value is copied into old_ before setenv or unsetenv runs, because those calls
        // may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) {
            hadValue_ = true;
            old_ = old;
        }
        // A null value removes the variable for the life of the object.
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Restores the state found at construction: the old value if there was one, otherwise no
    // variable at all.
    ~ScopedEnvironment() {
        if (hadValue_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

  private:
    std::string name_, old_;
    // Tells an unset variable apart from one set to an empty string, so the destructor does not
    // turn "absent" into "empty".
    bool hadValue_ = false;
};

// A fresh folder, made the current folder, removed with its content at the end.
class FileServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six trailing X's in place, which is why the pattern is a mutable
        // std::string passed by data(). If mkdtemp fails, the ASSERT ends SetUp and the test does
        // not run.
        std::string pattern = (fs::temp_directory_path() / "orvane-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // The earlier current folder is saved before changing it so TearDown can step out before
        // deleting the folder.
        previous_ = fs::current_path();
        fs::current_path(folder_);
    }
    void TearDown() override {
        // Detaches the log first, because tests pass a pointer to a local LogFile that is already
        // gone here. This still holds if an assertion ended the test before it detached the log
        // itself.
        SetFileServicesLog(nullptr);
        fs::current_path(previous_);
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::u16string Path(const std::string& name) const { return Text((folder_ / name).string()); }
    // The temporary ofstream creates or truncates the file and closes it at the end of the
    // statement. The default empty content gives a zero-byte file.
    void Touch(const std::string& name, const std::string& content = "") const {
        std::ofstream(folder_ / name, std::ios::binary) << content;
    }

    fs::path folder_;
    fs::path previous_;
};

// Collects the names from one search. FindFirst and FindNext give 0 while an entry matches.
// FindClose runs even when FindFirst found nothing.
std::set<std::string> List(const std::u16string& wildcard, int attributes) {
    std::set<std::string> names;
    SearchRecord record;
    for (int found = FindFirst(wildcard, attributes, record); found == 0; found = FindNext(record))
        names.insert(Utf8(record.Name));
    FindClose(record);
    return names;
}

} // namespace

// Drive paths get the "\\?\" prefix, and server shares become "\\?\UNC\...". Text that already has
// the prefix stays as it is. Trailing dots and surrounding blanks are trimmed, and empty or blank
// text gives empty text.
TEST(FileServicesLongPath, LongPathTextsKeepTheirTextForm) {
    struct Case {
        std::u16string path, expected;
    };
    const Case cases[] = {
        {u"C:\\data\\x.dcm", u"\\\\?\\C:\\data\\x.dcm"},
        {u"\\\\server\\share\\x.dcm", u"\\\\?\\UNC\\server\\share\\x.dcm"},
        {u"\\\\?\\C:\\x", u"\\\\?\\C:\\x"},
        {u"C:\\data\\name...", u"\\\\?\\C:\\data\\name"},
        {u" \tC:\\a \r\n", u"\\\\?\\C:\\a"},
        {u"/data/x.dcm", u"\\\\?\\/data/x.dcm"},
        {u"", u""},
        {u"   ", u""},
    };
    // Streaming the input path into the failure message shows which case failed.
    for (const Case& c : cases) EXPECT_EQ(GetWin32LongPath(c.path), c.expected) << Utf8(c.path);
    // Relative names, with or without "./", are joined to the current folder with '/'.
    EXPECT_EQ(GetWin32LongPath(u"x.dcm"), u"\\\\?\\" + GetCurrentDirectory() + u"/x.dcm");
    EXPECT_EQ(GetWin32LongPath(u"./x.dcm"), u"\\\\?\\" + GetCurrentDirectory() + u"/x.dcm");
}

// The "UNC" marker is recognised in any letter case, and text without the prefix comes back
// unchanged.
TEST(FileServicesLongPath, StripLongPathPrefix) {
    EXPECT_EQ(StripLongPathPrefix(u"\\\\?\\UNC\\server\\share\\x"), u"\\\\server\\share\\x");
    EXPECT_EQ(StripLongPathPrefix(u"\\\\?\\unc\\server\\x"), u"\\\\server\\x");
    EXPECT_EQ(StripLongPathPrefix(u"\\\\?\\C:\\x"), u"C:\\x");
    EXPECT_EQ(StripLongPathPrefix(u"/plain/path"), u"/plain/path");
}

TEST(FileServicesLongPath, LongPathIfNeededGivesEveryPathBackUnchanged) {
    // One slash plus 258 letters is 259 characters, and the next path is 260, one each side of the
    // classic path length limit. Neither path is changed.
    const std::u16string path259 = u"/" + std::u16string(258, u'a');
    const std::u16string path260 = u"/" + std::u16string(259, u'a');
    EXPECT_EQ(LongPathIfNeeded(path259), path259);
    EXPECT_EQ(LongPathIfNeeded(path260), path260);
}

TEST_F(FileServicesTest, GetFullPathResolvesDotsAsText) {
    const std::u16string current = GetCurrentDirectory();
    // Holds because SetUp made the fresh folder current.
    EXPECT_EQ(current, Text(folder_.string()));
    struct Case {
        std::u16string path, expected;
    };
    // ".." at the root stays at the root, doubled slashes collapse, a trailing slash is kept, and
    // a trailing "/." is dropped.
    const Case cases[] = {
        {u"a/./b/../c.dcm", current + u"/a/c.dcm"},
        {u"b.dcm", current + u"/b.dcm"},
        {u"/x/../../y", u"/y"},
        {u"/a//b/", u"/a/b/"},
        {u"/..", u"/"},
        {u"/a/.", u"/a"},
        {u"", u""},
        {std::u16string(u"a\0b", 3), u""},
    };
    for (const Case& c : cases) EXPECT_EQ(GetFullPath(c.path), c.expected) << Utf8(c.path);
}

TEST_F(FileServicesTest, CurrentFolderCanBeChanged) {
    ASSERT_EQ(CreateDirectory(Path("sub")), 1);
    EXPECT_EQ(SetCurrentDirectory(u"sub"), 1);
    EXPECT_EQ(GetCurrentDirectory(), Path("sub"));
    // Stepping back up lets the last check confirm that the two failed calls after it left the
    // current folder alone.
    EXPECT_EQ(SetCurrentDirectory(u".."), 1);
    EXPECT_EQ(SetCurrentDirectory(u"missing"), 0);
    EXPECT_EQ(SetCurrentDirectory(u""), 0);
    EXPECT_EQ(GetCurrentDirectory(), Text(folder_.string()));
}

TEST_F(FileServicesTest, PathPieces) {
    struct Case {
        std::u16string path, fileName, extension, withoutExtension, changed;
    };
    // Only the last dot of the file name counts, so the dot in "a.d" is ignored. A trailing dot
    // gives no extension but is still removed. A name that starts with a dot is wholly extension,
    // so ChangeExtension on "/a/.hidden" gives "/a/.txt".
    const Case cases[] = {
        {u"/a/b.dcm", u"b.dcm", u".dcm", u"b", u"/a/b.txt"},
        {u"/a.d/b", u"b", u"", u"b", u"/a.d/b.txt"},
        {u"b.tar.gz", u"b.tar.gz", u".gz", u"b.tar", u"b.tar.txt"},
        {u"/a/b.", u"b.", u"", u"b", u"/a/b.txt"},
        {u"/a/.hidden", u".hidden", u".hidden", u"", u"/a/.txt"},
        {u"/a/", u"", u"", u"", u"/a/.txt"},
        {u"", u"", u"", u"", u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetFileName(c.path), c.fileName) << Utf8(c.path);
        EXPECT_EQ(GetExtension(c.path), c.extension) << Utf8(c.path);
        EXPECT_EQ(GetFileNameWithoutExtension(c.path), c.withoutExtension) << Utf8(c.path);
        EXPECT_EQ(ChangeExtension(c.path, u".txt"), c.changed) << Utf8(c.path);
    }
    // The new extension gets its dot added when it lacks one, and an empty extension removes the
    // old one.
    EXPECT_EQ(ChangeExtension(u"/a/b.dcm", u"txt"), u"/a/b.txt");
    EXPECT_EQ(ChangeExtension(u"/a/b.dcm", u""), u"/a/b");
    // The name "b\0c" has six units, including the NUL, and gives an empty file name.
    EXPECT_EQ(GetFileName(std::u16string(u"/a/b\0c", 6)), u"");
}

TEST_F(FileServicesTest, GetDirectoryNameWorksOnTheFullPath) {
    const std::u16string current = GetCurrentDirectory();
    EXPECT_EQ(GetDirectoryName(u"/a/b.dcm"), u"/a");
    EXPECT_EQ(GetDirectoryName(u"/b.dcm"), u"/");
    EXPECT_EQ(GetDirectoryName(u"b.dcm"), current);
    // The path is resolved to a full path first, so "sub/../x" becomes the current folder plus
    // "/x".
    EXPECT_EQ(GetDirectoryName(u"sub/../x/b.dcm"), current + u"/x");
    EXPECT_EQ(GetDirectoryName(u"/a/b/"), u"/a/b");
    // The root has no parent, so the result is empty rather than "/".
    EXPECT_EQ(GetDirectoryName(u"/"), u"");
    EXPECT_EQ(GetDirectoryName(u""), u"");
}

TEST_F(FileServicesTest, FilesAndFolders) {
    Touch("file.dcm", "12345");
    ASSERT_EQ(CreateDirectory(Path("a/b/c")), 1);
    EXPECT_EQ(CreateDirectory(Path("a/b")), 1); // exists already
    // Fails because "file.dcm" is a file, so no folder can be made below it.
    EXPECT_EQ(CreateDirectory(Path("file.dcm/x")), 0);
    EXPECT_EQ(CreateDirectory(u""), 0);

    EXPECT_EQ(FileExists(Path("file.dcm")), 1);
    EXPECT_EQ(FileExists(Path("a/b")), 0);
    EXPECT_EQ(FileExists(Path("missing")), 0);
    EXPECT_EQ(FileExists(u""), 0);
    EXPECT_EQ(DirectoryExists(Path("a/b/c")), 1);
    EXPECT_EQ(DirectoryExists(Path("file.dcm")), 0);
    EXPECT_EQ(DirectoryExists(u""), 0);

    EXPECT_EQ(FileSize(Path("file.dcm")), 5);
    EXPECT_EQ(FileSize(Path("missing")), -1);
    // FileSize gives -1 for a folder as well as for a missing path.
    EXPECT_EQ(FileSize(Path("a")), -1);

    EXPECT_EQ(DeleteFile(Path("file.dcm")), 1);
    EXPECT_EQ(FileExists(Path("file.dcm")), 0);
    EXPECT_EQ(DeleteFile(Path("file.dcm")), 0);
    EXPECT_EQ(DeleteFile(u""), 0);

    // Existing paths come back as given from both calls. A missing path gives empty text from
    // GetLongPath.
    EXPECT_EQ(GetLongPath(Path("a/b")), Path("a/b"));
    EXPECT_EQ(GetShortPath(Path("a/b")), Path("a/b"));
    EXPECT_EQ(GetLongPath(Path("missing")), u"");
}

TEST_F(FileServicesTest, SymbolicLinksFollowedOnlyWhenAsked) {
    ASSERT_EQ(CreateDirectory(Path("dir")), 1);
    ASSERT_EQ(::symlink("dir", (folder_ / "to-dir").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (folder_ / "dangling").c_str()), 0);
    EXPECT_EQ(DirectoryExists(Path("to-dir")), 1);
    // The second argument 0 means the link itself is examined. A link to a folder is then not a
    // folder.
    EXPECT_EQ(DirectoryExists(Path("to-dir"), 0), 0);
    EXPECT_EQ(FileExists(Path("to-dir")), 0);
    EXPECT_EQ(FileExists(Path("dangling")), 0);
    // The dangling link counts as a file only when it is not followed, since only the link exists.
    EXPECT_EQ(FileExists(Path("dangling"), 0), 1);
}

TEST_F(FileServicesTest, FileStatusTellsKindIdentityAndError) {
    ASSERT_EQ(CreateDirectory(Path("dir")), 1);
    Touch("file", "x");
    ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("dir", (folder_ / "to-dir").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (folder_ / "dangling").c_str()), 0);
    // The link points to its own name, so following it never ends and gives ELOOP.
    ASSERT_EQ(::symlink("loop", (folder_ / "loop").c_str()), 0);
    struct Case {
        std::u16string path;
        int followLink;
        FileKind kind;
        int error;
    };
    const Case cases[] = {
        {Path("dir"), 1, FileKind::Folder, 0},
        {Path("file"), 1, FileKind::Regular, 0},
        {Path("pipe"), 1, FileKind::Other, 0},
        {Path("to-dir"), 1, FileKind::Folder, 0},
        {Path("to-dir"), 0, FileKind::SymLink, 0},
        {Path("dangling"), 1, FileKind::Missing, ENOENT},
        {Path("dangling"), 0, FileKind::SymLink, 0},
        {Path("loop"), 1, FileKind::Unknown, ELOOP},
        {Path("missing"), 1, FileKind::Missing, ENOENT},
        {Path("file/below"), 1, FileKind::Unknown, ENOTDIR},
        {u"", 1, FileKind::Missing, ENOENT},
        {Path("dir") + std::u16string(1, u'\0'), 1, FileKind::Unknown, EINVAL},
    };
    for (const Case& c : cases) {
        const FileStatus status = GetFileStatus(c.path, c.followLink);
        EXPECT_EQ(status.kind, c.kind) << Utf8(c.path) << " " << c.followLink;
        EXPECT_EQ(status.error, c.error) << Utf8(c.path) << " " << c.followLink;
    }
    // A folder reached by two paths is one folder.
    const FileStatus direct = GetFileStatus(Path("dir")), linked = GetFileStatus(Path("to-dir"));
    EXPECT_EQ(direct.device, linked.device);
    EXPECT_EQ(direct.inode, linked.inode);
    EXPECT_NE(direct.inode, GetFileStatus(Path("file")).inode);

    // FolderAccessError gives 0 for a usable folder, otherwise an errno value.
    EXPECT_EQ(FolderAccessError(Path("dir")), 0);
    EXPECT_EQ(FolderAccessError(Path("missing")), ENOENT);
    EXPECT_EQ(FolderAccessError(u""), ENOENT);
}

TEST_F(FileServicesTest, CreateFileGivesDescriptors) {
    // FileAccessWrite creates the missing file. CreateFile hands back a raw descriptor that the
    // caller must close.
    const int writer = CreateFile(Path("new.bin"), FileAccessWrite);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(::write(writer, "abc", 3), 3);
    ::close(writer);
    const int reader = CreateFile(Path("new.bin"), FileAccessRead);
    ASSERT_GE(reader, 0);
    char buffer[8] = {};
    // Asking for 8 bytes and getting 3 shows the file holds exactly what was written.
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 3);
    ::close(reader);
    // An access value that is neither known constant is refused with -1.
    EXPECT_EQ(CreateFile(Path("new.bin"), 7), -1);
    EXPECT_EQ(CreateFile(Path("missing"), FileAccessRead), -1);
    EXPECT_EQ(CreateFile(u"", FileAccessWrite), -1);
    const int created = FileCreate(Path("new.bin")); // truncates
    ASSERT_GE(created, 0);
    ::close(created);
    EXPECT_EQ(FileSize(Path("new.bin")), 0);
}

TEST_F(FileServicesTest, PipesAndFoldersAreNotOpenedAsFiles) {
    // Opening a pipe for reading would wait for a writer for ever.
    ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);
    FileStream stream;
    // OpenRead refuses the pipe and leaves a reason in ErrorMessage, rather than blocking on it.
    EXPECT_EQ(stream.OpenRead(Path("pipe")), 0);
    EXPECT_FALSE(stream.ErrorMessage().empty());
    EXPECT_EQ(FileSize(Path("pipe")), -1);
    EXPECT_EQ(CreateFile(Path("pipe"), FileAccessRead), -1);
    // A folder is refused in the same way.
    EXPECT_EQ(stream.OpenRead(Text(folder_.string())), 0);
}

TEST_F(FileServicesTest, FindListsMatchingEntries) {
    Touch("a.DCM", "1");
    Touch("b.dcm", "22");
    Touch("noext");
    Touch(".hidden.dcm");
    Touch("[x].dcm");
    ASSERT_EQ(CreateDirectory(Path("sub.dcm")), 1);

    using Names = std::set<std::string>;
    // Extensions match regardless of letter case, so "a.DCM" is found. Names starting with a dot
    // and folders need attribute flags to appear.
    EXPECT_EQ(List(Path("*.dcm"), 0), (Names{"a.DCM", "b.dcm", "[x].dcm"}));
    EXPECT_EQ(List(Path("*"), 0), (Names{"a.DCM", "b.dcm", "[x].dcm", "noext"}));
    // "*.*" also matches "noext", so the pattern does not demand a dot.
    EXPECT_EQ(List(Path("*.*"), 0), (Names{"a.DCM", "b.dcm", "[x].dcm", "noext"}));
    EXPECT_EQ(List(Path("*.dcm"), FileAttrDirectory), (Names{"a.DCM", "b.dcm", "[x].dcm", "sub.dcm"}));
    EXPECT_EQ(List(Path("*"), FileAttrAnyFile),
              (Names{"a.DCM", "b.dcm", "[x].dcm", "noext", ".hidden.dcm", "sub.dcm"}));
    // Brackets are matched literally, not as a set of characters.
    EXPECT_EQ(List(Path("[x].dcm"), 0), (Names{"[x].dcm"}));
    EXPECT_EQ(List(Path("?.dcm"), 0), (Names{"a.DCM", "b.dcm"}));
    EXPECT_EQ(List(Path("missing/*"), FileAttrAnyFile), Names{});
    EXPECT_EQ(List(Path(""), FileAttrAnyFile), Names{});

    SearchRecord record;
    ASSERT_EQ(FindFirst(Path("b.dcm"), FileAttrAnyFile, record), 0);
    EXPECT_EQ(record.Name, u"b.dcm");
    EXPECT_EQ(record.Size, 2);
    // The masked attributes show a plain file carries the archive flag and not the folder flag.
    EXPECT_EQ(record.Attr & (FileAttrArchive | FileAttrDirectory), FileAttrArchive);
    const auto age = std::chrono::system_clock::now() - record.Time;
    // The absolute value accepts clock differences in either direction.
    EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));
    // After the single match, FindNext reports that nothing is left.
    EXPECT_NE(FindNext(record), 0);
    ASSERT_EQ(FindFirst(Path("sub.dcm"), FileAttrDirectory, record),
              0); // a second listing replaces the first
    EXPECT_TRUE(record.Attr & FileAttrDirectory);
    FindClose(record);
    // After FindClose, FindNext on the record fails instead of continuing the old listing.
    EXPECT_NE(FindNext(record), 0);
}

TEST_F(FileServicesTest, NamesThatAreNotUtf8NameTheSameFileAgain) {
    // Byte 0xE9 alone is not valid UTF-8. The name found must still lead FileExists and FileSize
    // back to the same file.
    const std::string name = "caf\xE9.dcm"; // Latin-1, not UTF-8
    Touch(name, "xyz");
    SearchRecord record;
    ASSERT_EQ(FindFirst(Path("*.dcm"), 0, record), 0);
    const std::u16string found = Text(folder_.string()) + u"/" + record.Name;
    EXPECT_EQ(FileExists(found), 1);
    EXPECT_EQ(FileSize(found), 3);
}

TEST_F(FileServicesTest, UniqueFilesAreCreatedExclusively) {
    const std::u16string folder = Text(folder_.string());
    const std::u16string first = CreateUniqueFileName(folder, u"scan_", u"dcm");
    // The folder may end in a slash and the extension may carry its dot; both forms give the same
    // shape of name.
    const std::u16string second = CreateUniqueFileName(folder + u"/", u"scan_", u".dcm");
    EXPECT_EQ(NameShape(first), "scan_99999999_99999999_999999.dcm") << Utf8(first);
    EXPECT_EQ(NameShape(second), "scan_99999999_99999999_999999.dcm") << Utf8(second);
    // The last six digits are 000001 for the first name made in the empty folder.
    EXPECT_EQ(Utf8(first).substr(Utf8(first).size() - 10), "000001.dcm");
    EXPECT_NE(first, second);
    EXPECT_EQ(GetDirectoryName(first), folder);
    EXPECT_EQ(FileExists(first), 1); // the name stays taken
    // The empty braces zero the struct before stat fills it.
    struct stat status {};
    ASSERT_EQ(::stat(Utf8(first).c_str(), &status), 0);
    // The created file is readable and writable by its owner only.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    FileStream stream;
    // CreateUniqueFile also leaves the stream open on the new file. An empty extension adds no dot
    // to the name.
    const std::u16string kept = CreateUniqueFile(folder, u"t", u"", stream);
    ASSERT_TRUE(stream.IsOpen());
    EXPECT_EQ(stream.Path(), kept);
    EXPECT_EQ(NameShape(kept), "t99999999_99999999_999999");
    EXPECT_EQ(stream.Write("data", 4), 1);
    EXPECT_EQ(FileSize(kept), 4);

    // An empty folder or a missing folder gives an empty name instead of a file.
    EXPECT_EQ(CreateUniqueFileName(u"", u"x", u"tmp"), u"");
    EXPECT_EQ(CreateUniqueFileName(folder + u"/missing", u"x", u"tmp"), u"");
}

TEST_F(FileServicesTest, FileStreamReadsWritesAndSeeks) {
    FileStream stream;
    // On a closed stream, Read gives -1, Write gives 0 and Size gives -1.
    EXPECT_EQ(stream.Read(nullptr, 1), -1);
    EXPECT_EQ(stream.Write("x", 1), 0);
    EXPECT_EQ(stream.Size(), -1);

    ASSERT_EQ(stream.Create(Path("s.bin")), 1);
    EXPECT_EQ(stream.Write("0123456789", 10), 1);
    EXPECT_EQ(stream.Size(), 10);
    // SeekOrigin::End counts from the end and returns the new position: 10 - 4 = 6.
    EXPECT_EQ(stream.Seek(-4, SeekOrigin::End), 6);
    char buffer[16] = {};
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0);
    EXPECT_EQ(stream.Position(), 10);
    // The one-argument Seek to -1 fails with -1 and sets an error message.
    EXPECT_EQ(stream.Seek(-1), -1);
    EXPECT_FALSE(stream.ErrorMessage().empty());
    EXPECT_EQ(stream.Close(), 1);
    // A second Close finds nothing open and gives 0.
    EXPECT_EQ(stream.Close(), 0);

    ASSERT_EQ(stream.OpenRead(Path("s.bin")), 1);
    EXPECT_EQ(stream.Write("x", 1), 0); // opened for reading only
    // The moved-to stream takes the open file at position 0, and the moved-from stream is closed
    // but can be opened again.
    FileStream moved = std::move(stream);
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(moved.Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "012");

    EXPECT_EQ(stream.OpenRead(Path("missing")), 0);
    EXPECT_FALSE(stream.ErrorMessage().empty());
    EXPECT_EQ(stream.OpenRead(u""), 0);
}

// ReadFully fills the buffer from the current position, or gives as many bytes as the file has left.
TEST_F(FileServicesTest, FileStreamReadsFully) {
    struct Case {
        std::size_t fileSize, start, count, expected;
    };
    // Each case is {file size, start, asked, expected}. For example, {10, 7, 16, 3} starts 3 bytes
    // before the end of a 10-byte file, so only 3 of the 16 asked bytes arrive.
    const Case cases[] = {
        {10, 0, 4, 4}, {10, 0, 10, 10}, {10, 0, 16, 10}, {10, 7, 16, 3}, {10, 10, 16, 0}, {0, 0, 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.fileSize << " bytes from " << c.start << ", " << c.count << " asked");
        // substr takes the first fileSize digits, and each case rewrites the file.
        Touch("r.bin", std::string("0123456789").substr(0, c.fileSize));
        FileStream stream;
        ASSERT_EQ(stream.OpenRead(Path("r.bin")), 1);
        ASSERT_EQ(stream.Seek(static_cast<std::int64_t>(c.start)), static_cast<std::int64_t>(c.start));
        std::string buffer(c.count, '-');
        EXPECT_EQ(stream.ReadFully(buffer.data(), buffer.size()), c.expected);
        EXPECT_EQ(buffer.substr(0, c.expected), std::string("0123456789").substr(c.start, c.expected));
    }
    FileStream closed;
    char byte = 0;
    // A closed stream yields 0 bytes; unlike Read, ReadFully gives no -1.
    EXPECT_EQ(closed.ReadFully(&byte, 1), 0u);
}

TEST_F(FileServicesTest, CreateExclusiveNeverTakesAnExistingNameOrLink) {
    Touch("exists", "keep");
    ASSERT_EQ(::symlink("target", (folder_ / "link").c_str()), 0);
    FileStream stream;
    EXPECT_EQ(stream.CreateExclusive(Path("exists")), 0);
    // A dangling link is refused too, so nothing is created at its target.
    EXPECT_EQ(stream.CreateExclusive(Path("link")), 0);
    EXPECT_FALSE(fs::exists(folder_ / "target"));
    EXPECT_EQ(FileSize(Path("exists")), 4);
    EXPECT_EQ(stream.CreateExclusive(Path("fresh")), 1);
}

TEST(FileServicesFolders, TempAndDocumentsFolders) {
    {
        ScopedEnvironment tmp("TMPDIR", "/var/tmp");
        // The TMPDIR value comes back with a trailing slash. Without TMPDIR the result falls back
        // to "/tmp/".
        EXPECT_EQ(GetTempFolder(), u"/var/tmp/");
    }
    {
        ScopedEnvironment tmp("TMPDIR", nullptr);
        EXPECT_EQ(GetTempFolder(), u"/tmp/");
    }
    {
        // XDG_DOCUMENTS_DIR is used as given. Without it, HOME plus "/Documents" is used.
        ScopedEnvironment documents("XDG_DOCUMENTS_DIR", "/home/u/Dokumente");
        EXPECT_EQ(GetDocumentsFolder(), u"/home/u/Dokumente");
    }
    {
        ScopedEnvironment documents("XDG_DOCUMENTS_DIR", nullptr);
        ScopedEnvironment home("HOME", "/home/u");
        EXPECT_EQ(GetDocumentsFolder(), u"/home/u/Documents");
    }
}

TEST(FileServicesErrors, LastErrorTexts) {
    errno = 0;
    // With errno 0 there is no text to give.
    EXPECT_EQ(SystemErrorText(), u"");
    // LogLastError returns the error text even when no log is given.
    EXPECT_EQ(LogLastError(u"Open", 2, nullptr), u"");
    // The C locale's text, the locale the tests run in.
    EXPECT_EQ(SystemErrorText(ENOENT), u"No such file or directory");
    errno = ENOENT;
    EXPECT_EQ(SystemErrorText(), u"No such file or directory");
    EXPECT_EQ(LogLastError(u"Open", nullptr), u"No such file or directory");
    EXPECT_EQ(SystemErrorText(0), u"");
    const std::uint64_t first = GetTickCount();
    // GetTickCount never goes backwards between two calls.
    EXPECT_GE(GetTickCount(), first);
}

TEST_F(FileServicesTest, FailuresAreReportedToTheLog) {
    ASSERT_EQ(CreateDirectory(Path("logs")), 1);
    std::u16string logPath;
    {
        // The inner block ends the LogFile's life before its file is read below.
        LogFile log(Path("logs"), u"", 0, u"test", 1);
        logPath = log.GetFilePath();
        ASSERT_FALSE(logPath.empty());
        // From here on, the file service failures below are written to this log.
        SetFileServicesLog(&log);
        EXPECT_EQ(FileSize(Path("missing.dcm")), -1);
        EXPECT_EQ(DeleteFile(Path("missing.dcm")), 0);
        EXPECT_EQ(CreateFile(Path("x"), 9), -1);
        errno = ENOENT;
        // Logging directly with an empty operation name still writes the " Error: " part that the
        // last check looks for.
        LogLastError(u"", 1, &log);
        SetFileServicesLog(nullptr);
    }
    std::ifstream in(Utf8(logPath), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string missing = Utf8(Path("missing.dcm"));
    EXPECT_NE(content.find("FileSize error, "), std::string::npos) << content;
    EXPECT_NE(content.find(" File: '" + missing + "'"), std::string::npos) << content;
    EXPECT_NE(content.find("File delete error, '" + missing + "'"), std::string::npos) << content;
    EXPECT_NE(content.find("CreateFile, desired access unknown: 9"), std::string::npos) << content;
    EXPECT_NE(content.find(" Error: "), std::string::npos) << content;
}
