// The UID registry: known DICOM UIDs (transfer syntaxes, SOP classes, well-known instances, frames of
// reference, coding schemes and private UIDs of vendors), each with a name, a type and a service group. It
// answers name and classification queries, searches UIDs by prefix, and reads a file's SOP class UID from
// the file's first 4,096 bytes without parsing it.
//
// One registry serves the whole process: the first DICOM object creates it (EnsureDICOM_SOP), and
// GetDICOM_SOP hands it out. Its rows do not change after it is filled, so any number of threads may query
// it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class LogFile;

// Type codes of registry rows (0 when not classified).
enum SOPType : std::int32_t {
    SOPTypeNone = 0,
    SOPTypeImage = 1,
    SOPTypePrivate = 2,
    SOPTypeWaveform = 13,
};

// Service group codes of registry rows.
enum SOPGroup : std::int32_t {
    SOPGroupNone = 0,
    SOPGroupStorage = 1,
    SOPGroupTransferSyntax = 2,
    SOPGroupWorkflow = 3,
    SOPGroupQueryRetrieve = 4,
    SOPGroupPrint = 5,
};

// One registry row: UID and name, each at most 127 characters, zero-terminated.
struct SOPEntry {
    static constexpr std::size_t TextCapacity = 128;
    char16_t UID[TextCapacity];
    char16_t Name[TextCapacity];
    std::int32_t Type;
    std::int32_t Group;
};

class DICOMSOP {
  public:
    // The rows of a full registry: 440 standard UIDs, 70 private ones, then 51 of the newer registry.
    static constexpr std::int32_t FullCount = 561;
    // The most bytes ReadSOPClass reads of a file.
    static constexpr std::size_t ReadSize = 4096;

    explicit DICOMSOP(LogFile* log = nullptr);
    DICOMSOP(const DICOMSOP&) = delete;
    DICOMSOP& operator=(const DICOMSOP&) = delete;

    // The log reports go to; nullptr for silence.
    void SetLog(LogFile* log) { log_ = log; }
    LogFile* GetLog() const { return log_; }

    // Appends a row (UID and name cut to 127 characters): 1, or 0 for an empty UID or name.
    int Add(std::u16string_view uid, std::u16string_view name, std::int32_t type, std::int32_t group);
    // Adds the FullCount known rows in their fixed order: 1 when every one was added.
    int AddAllSOPs();

    std::int32_t GetCount() const { return static_cast<std::int32_t>(table_.size()); }
    // The row at index, or nullptr.
    const SOPEntry* GetEntry(std::int32_t index) const;

    // The index of the first row whose UID equals uid once uid is trimmed of leading and trailing blanks
    // and control characters, compared without regard to ASCII case; -1 when none (or uid trims to empty).
    std::int32_t FindUID(std::u16string_view uid) const;
    // The row FindUID finds, or nullptr; valid while no row is added.
    const SOPEntry* GetSOPClass(std::u16string_view uid) const;
    // The row's name, or "0" when there is no row.
    std::u16string GetName(std::u16string_view uid) const;
    // The row's type, or 0; the row's group, or 0.
    std::int32_t GetType(std::u16string_view uid) const;
    std::int32_t GetGroup(std::u16string_view uid) const;
    // 1 when a waveform row (type 13) has exactly this UID, without regard to ASCII case and untrimmed.
    int IsWaveform(std::u16string_view uid) const;
    // 1 when uid is the Encapsulated PDF Storage UID, without regard to ASCII case.
    int IsPDF(std::u16string_view uid) const;
    // 1 when the file's SOP class (ReadSOPClass) is the Media Storage Directory Storage UID.
    int IsDICOMDIR(std::u16string_view fileName, int checkPreamble) const;

    // Prefix search (case-sensitive, in table order). The search cursor and prefix are shared by every user
    // of this registry.
    // The first UID beginning with prefix, or the empty text; starts a new search.
    std::u16string FindFirstUID(std::u16string_view prefix);
    // The first UID at index start or later beginning with prefix, or the empty text. A hit moves the
    // search cursor to its row and, when no search prefix is set, makes prefix the search prefix.
    std::u16string FindUID(std::u16string_view prefix, std::int32_t start);
    // The next UID of the current search, or the empty text. Every call moves the cursor on by one row.
    std::u16string FindNextUID();

    // The SOP class UID of a file, from its first 4,096 bytes, or the empty text. checkPreamble other than
    // 0 asks for the 128-byte preamble and "DICM".
    std::string ReadSOPClass(std::u16string_view fileName, int checkPreamble) const;
    // The SOP class UID in a buffer holding the start of a file: the value of the first (0002,0002) in
    // explicit VR little endian, else of the first (0008,0016); the empty text when neither can be read.
    std::string ReadSOPClass(const std::uint8_t* data, std::size_t size) const;

  private:
    // Key of a UID in the index: ASCII letters in upper case.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::u16string_view key) const {
            return std::hash<std::u16string_view>{}(key);
        }
    };
    using Index = std::unordered_map<std::u16string, std::int32_t, KeyHash, std::equal_to<>>;
    using KeySet = std::unordered_set<std::u16string, KeyHash, std::equal_to<>>;

    void Trace(unsigned line, const char* function) const;
    std::int32_t Lookup(std::u16string_view uid) const;
    std::u16string FindFrom(std::u16string_view prefix, std::int32_t start);
    void Clear();

    std::vector<SOPEntry> table_;
    LogFile* log_ = nullptr;
    std::int32_t searchCursor_ = -1;
    std::u16string searchPrefix_;
    // Row of each UID (the first row with it), and the UIDs of waveform rows.
    Index index_;
    KeySet waveforms_;
    // Guards the search cursor and prefix.
    mutable std::mutex searchLock_;
};

// Builds the process-wide registry with log: 1 when it exists afterwards. A registry made earlier stops
// being handed out but stays alive for those who still hold it. The log must outlive the registry, or be
// taken back with SetLog(nullptr).
int CreateDICOM_SOP(LogFile* log);
// Creates the process-wide registry once, when none exists yet; safe when called from several threads.
// Creation is reported to log; the registry keeps no log, since it outlives whoever passed it.
void EnsureDICOM_SOP(LogFile* log);
// The process-wide registry, or nullptr before one was created. Hold the pointer while reading.
std::shared_ptr<DICOMSOP> GetDICOM_SOP();
