// The UID store's file: its strict reading and its shared, appended use.
//
// The file is a tagged document of top-level elements: BUILD, CREATED, MODIFIED, COMMENTS, and one UID
// element per pair holding UIDORIGINAL and UIDREPLACEMENT. DecodeStoreText accepts exactly that form (with
// comment lines, an optional UTF-8 byte-order mark, and well-formed elements of other names), so that a file
// that is damaged, cut, or of another kind is never taken for a store with fewer pairs.
//
// StoreFile keeps the file open while a run uses it: every new pair is appended as one UID element under an
// exclusive lock of the file, after reading what other processes appended since, so that runs sharing one
// store (also on a network folder) share one mapping, and a pair is on the disk before a copy uses it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a store's bytes hold.
struct StoreContents {
    struct Pair {
        std::string original;
        std::string replacement;
        std::int64_t offset = 0; // where its UID element begins
    };
    std::vector<Pair> pairs; // in file order; half pairs and empty values are left out
    std::string created;
    std::string modified;
};

// Decodes bytes (the whole file, or what was appended to it from a top-level boundary) into contents: 1
// when every byte belongs to the store's form and its pairs map one to one (no replacement shared by two
// originals or equal to an original, each a valid UID), else 0 with errorOffset (counted from the start of
// bytes) and error telling where and why decoding stopped.
int DecodeStoreText(std::string_view bytes, StoreContents& contents, std::int64_t& errorOffset,
                    std::string& error);

// The line (counted from 1) of bytes that holds offset.
std::int64_t StoreLineAt(std::string_view bytes, std::int64_t offset);

// Reads the whole regular file at path: 1, else 0 with error.
int ReadStoreBytes(std::u16string_view path, std::string& bytes, std::string& error);

// Whether a UID can be stored as it is: the format has no escapes, so "<", ">", blanks, control characters,
// characters outside ASCII and a leading ";" would change what is read back.
bool IsStorableUID(std::u16string_view uid);

// One pair as the store writes it: a UID element with its two children, CR LF line ends.
std::string EncodePair(std::string_view original, std::string_view replacement);

// The header elements of a new store file.
std::string EncodeStoreHeader(std::string_view created);

class StoreFile {
  public:
    StoreFile() = default;
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;
    ~StoreFile();

    // Opens (creating it, private, when missing) the file at path; followLinks 0 refuses a link at path.
    // Locks it, writes the header when the file is empty, and decodes it whole into contents: 1, else 0
    // with error (and, for a file that does not decode, the byte where decoding stopped in errorOffset, else
    // -1). Nothing is written to a file that does not decode.
    int Open(const std::string& path, int followLinks, std::string_view created, StoreContents& contents,
             std::int64_t& errorOffset, std::string& error);
    bool IsOpen() const { return fd_ >= 0; }

    // Takes the file's exclusive lock (waiting for it) and decodes into appended what other processes
    // appended since the last call: 1, else 0 with error (the lock is then released). The file must still
    // be the one at the path, never shorter than what was read.
    int LockAndCatchUp(StoreContents& appended, std::string& error);
    // Appends text at the end with one write, under the lock: 1, else 0 with error (the file is cut back
    // to its earlier end).
    int Append(std::string_view text, std::string& error);
    void Unlock();
    // Flushes the pairs this object appended or read to the disk (another run's may not be there yet): 1,
    // else 0 with error.
    int Sync(std::string& error);
    void Close();

  private:
    int Lock(std::string& error);
    // Reads count bytes from offset.
    int ReadAt(std::int64_t offset, std::int64_t count, std::string& bytes, std::string& error);

    int fd_ = -1;
    std::string path_;
    std::int64_t end_ = 0;  // the end of what was read or appended
    bool unsynced_ = false; // pairs appended or read since the last Sync
    std::uint64_t device_ = 0, inode_ = 0;
};
