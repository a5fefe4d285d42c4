// The DICOM data dictionary: name, keyword, VRs and VM of every registered data element, loaded from the
// raw deflate text compiled into the library (or from a file holding the same stream), and the whole-buffer
// raw inflater that the deflated data sets use too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class LogFile;

// One line of the dictionary text. Its texts view the dictionary's own storage (or the tables compiled into
// the library), so an entry costs no allocation; pointers and views stay valid while the dictionary lives.
struct DictionaryEntry {
    std::uint16_t Group = 0;   // x digits read as F: "60xx" is 0x60FF
    std::uint16_t Element = 0; // likewise: "xxxx" is 0xFFFF
    std::string_view Name;     // ISO 8859-1 bytes, may be empty
    std::string_view Keyword;
    std::span<const std::string_view> VRs; // "OB,OW" gives "OB" and "OW"; empty when the field is empty
    std::span<const std::string_view> VMs; // "1-n,1" gives "1-n" and "1"
    int Masked = 0;                        // 1 when the group or element field holds an x
    std::string_view GroupMask;            // the group field as written when it holds an x, else empty
    std::string_view ElementMask;          // likewise for the element field
    int VMMin = 1;
    int VMMax = 1; // upper bound; -1 no bound; -k any multiple of k ("2-2n" gives -2)
};

// The first entry (position in table order) of a tag, group << 16 | element.
struct DictionaryIndexEntry {
    std::uint32_t key;
    std::uint32_t position;
};

// A dictionary text read at build time into constant tables (tools/compile-dictionary.py): the entries in
// table order, the index of the first entry of each tag ordered by tag, and the distinct VRs.
struct CompiledDictionary {
    std::span<const DictionaryEntry> entries;
    std::span<const DictionaryIndexEntry> index;
    std::span<const std::string_view> vrs;
};

class DICOMDataDictionary {
  public:
    // The name of the dictionary compiled into the library.
    static constexpr const char16_t* ResourceName = u"Resource_DICOMtags";
    // Largest dictionary text accepted from a compressed stream: far above the real one (about 350 KB), low
    // enough that a wrong or hostile stream cannot make the table take all memory.
    static constexpr std::size_t MaxTextSize = 8u << 20;

    DICOMDataDictionary();
    ~DICOMDataDictionary();
    DICOMDataDictionary(const DICOMDataDictionary&) = delete;
    DICOMDataDictionary& operator=(const DICOMDataDictionary&) = delete;

    void SetLog(LogFile* log) { log_ = log; }

    // Loads the embedded resource of this name (compared without regard to case). 1 or 0; on 0 ErrorText()
    // tells why. The dictionary resource was read into tables when the library was built, so this takes
    // those and inflates nothing.
    int ReadResource(const std::u16string& name);
    // Loads a file holding the raw deflate stream. 1 or 0.
    int ReadFile(const std::u16string& fileName);
    // Inflates size bytes of raw deflate data and parses the text. The caller keeps data. 1 or 0.
    int ReadBuffer(const void* data, std::int64_t size);
    // Inflates size bytes of raw deflate data; size becomes the inflated size (0 on failure). The result is a
    // block from AllocBlock that the caller releases with ReleaseBlock, or nullptr. A stream cut short gives
    // what was inflated so far.
    char* Inflate(const void* data, std::int64_t& size);

    // The entry of this tag: the first exact match in table order, else the first matching masked entry.
    const DictionaryEntry* FindEntry(std::uint16_t group, std::uint16_t element) const;
    // The VR code of the entry's first VR (first letter in the low byte); without entry or VR: 0x4C55 ("UL")
    // for element 0, else 0.
    std::uint16_t GetVR(std::uint16_t group, std::uint16_t element) const;

    const std::u16string& ErrorText() const { return errorText_; }
    bool IsLoaded() const { return !entries_.empty(); }
    int GetEntryCount() const { return static_cast<int>(entries_.size()); }
    const DictionaryEntry* GetEntry(int index) const;
    // Every distinct VR met while loading, sorted without regard to case.
    const std::vector<std::string>& GetVRList() const { return vrList_; }

  private:
    struct MaskedField {
        std::uint16_t care = 0;  // bits that must match
        std::uint16_t value = 0; // their value
        bool never = false;      // a mask that no tag can match (wrong length, lower-case or foreign digits)
    };
    struct MaskedEntry {
        const DictionaryEntry* entry;
        MaskedField group;
        MaskedField element;
    };

    // A text loaded at run time with the entries that view it.
    struct Loaded;
    using IndexEntry = std::pair<std::uint32_t, const DictionaryEntry*>;

    static MaskedField CompileMask(std::string_view mask, std::uint16_t number);
    int ParseText(void* text, std::size_t size); // takes the block
    // Appends entries to the table; index, when given, is their first entry of each tag ordered by tag.
    void AddEntries(std::span<const DictionaryEntry> entries, std::span<const DictionaryIndexEntry> index,
                    std::span<const std::string_view> vrs);
    void AddVR(std::string_view vr);
    void Clear();

    std::vector<std::unique_ptr<Loaded>> loaded_;
    std::vector<const DictionaryEntry*> entries_;
    std::vector<std::string> vrList_;
    std::u16string errorText_;
    LogFile* log_ = nullptr;
    // Lookup index over entries_: the first entry of each exact tag ordered by tag, and the masked entries
    // in table order.
    std::vector<IndexEntry> exact_;
    std::vector<MaskedEntry> masked_;
};

// The process-wide dictionary: LoadDICOMDictionary replaces it with a new one loaded from the named resource
// (nullptr on failure), ReleaseDICOMDictionary destroys it, GetDICOMDictionary gives it or nullptr.
DICOMDataDictionary* LoadDICOMDictionary(const std::u16string& resourceName, LogFile* log);
void ReleaseDICOMDictionary();
DICOMDataDictionary* GetDICOMDictionary();

// Default ceiling of InflateBuffer's output: what 32-bit offsets can address.
constexpr std::size_t InflateDefaultLimit = 0xFFFFFFFFu;

// Raw inflate (no zlib or gzip header) of a whole buffer. Status: 0 success; -8 no input or inputLength below
// 1; -12 an out-parameter absent; a zlib code when the inflater cannot be set up; -1 when the output cannot
// be grown, also when it would exceed limit bytes; -3 corrupt stream, preset dictionary asked for, or input
// ended before the end marker; -4 zlib out of memory. The output is a block from AllocBlock for the caller to
// release; it is handed out on success and, with what was inflated so far, when the input ends early.
int InflateBuffer(const void* input, std::int64_t inputLength, void** output, std::size_t* outputLength,
                  std::size_t limit = InflateDefaultLimit);
