#include "ReplaceUID.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "ConfigDocument.h"
#include "DICOMSOP.h"
#include "FileServices.h"
#include "TextFunctions.h"
#include <climits>
#include <cstdlib>

// A root below the UUID arc 2.25 (a random number of 27 digits), 32 characters long.
const char16_t* const ReplaceUID::OrganisationRoot = u"2.25.359234760776664888118102094";
const char16_t* const ReplaceUID::StoreFileName = u"ReplaceUIDs.ini";
const char16_t* const ReplaceUID::StoreFolderName = u"Quenta";

namespace {

constexpr std::string_view BuildText = "20250415";
constexpr std::string_view CommentsText = "List of original UIDs and replacements of the Tessaly Quenta";
// The root of the DICOM standard's UIDs (PS3.5 9.1).
constexpr std::u16string_view StandardRoot = u"1.2.840.10008";
// How long ReplaceOne looks for a candidate that is not taken yet.
constexpr auto CandidateTime = std::chrono::milliseconds(250);

// The key under which a UID is indexed: its ASCII letters in upper case.
std::u16string FoldKey(std::u16string_view uid) {
    std::u16string key(uid);
    for (char16_t& c : key) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return key;
}

// Whether the standard defines uid: its root, or a UID of its registry under the root. Any other UID under
// the root is someone's own, and may carry what any UID may.
bool IsStandardUID(std::u16string_view uid) {
    if (uid == StandardRoot) return true;
    if (uid.size() <= StandardRoot.size() || uid.substr(0, StandardRoot.size()) != StandardRoot ||
        uid[StandardRoot.size()] != u'.')
        return false;
    EnsureDICOM_SOP(nullptr);
    const std::shared_ptr<DICOMSOP> registry = GetDICOM_SOP();
    const SOPEntry* entry = registry != nullptr ? registry->GetSOPClass(uid) : nullptr;
    return entry != nullptr && std::u16string_view(entry->UID) == uid;
}

std::u16string Quoted(const std::u16string& path) {
    return u"\"" + path + u"\"";
}

std::u16string DateTimeText(const LocalDateTime& time) {
    return WidenText(FormatNarrow("%.4d-%.2d-%.2d, %.2d:%.2d:%.2d", time.year, time.month, time.day,
                                  time.hour, time.minute, time.second));
}

// Creates the folder of the store's own file in the documents folder, readable by its owner only.
void CreateStoreFolder(const std::u16string& filePath) {
    const std::u16string documents = GetDocumentsFolder();
    if (documents.empty()) return;
    const std::u16string folder = JoinPath(documents, ReplaceUID::StoreFolderName);
    if (GetFullPath(GetDirectoryName(filePath)) != GetFullPath(folder) || DirectoryExists(folder)) return;
    CreateDirectory(documents);
    mkdir(TextToUtf8(folder).c_str(), 0700);
}

} // namespace

ReplaceUID::ReplaceUID(std::u16string_view path) : root_(OrganisationRoot) {
    if (path.empty()) {
        const std::u16string documents = GetDocumentsFolder();
        if (!documents.empty()) filePath_ = JoinPath(JoinPath(documents, StoreFolderName), StoreFileName);
        return;
    }
    filePath_ = path;
    givenPath_ = true;
    if (FileExists(path) == 0 && FoldKey(GetExtension(path)) != u".INI") filePath_ += u".ini";
}

ReplaceUID::~ReplaceUID() {
    try {
        // An existing file that could not be read or decoded still holds the earlier mapping: saving the
        // lists over it would lose every study anonymised with it.
        if (unreadFile_) {
            Message(u"Replacement-UID file " + Quoted(filePath_) +
                    u" was not read, so it is not overwritten");
            return;
        }
        SaveReplacements();
        file_.Close();
    } catch (...) {
        // A destructor must not throw; the store is lost only when memory ran out while saving.
    }
}

void ReplaceUID::Message(const std::u16string& line) const {
    if (messageLines_ != nullptr) messageLines_->push_back(line);
    if (messageCallback_) messageCallback_(line);
}

void ReplaceUID::SetRoot(std::u16string_view uid) {
    std::lock_guard<std::mutex> guard(lock_);
    root_ = uid;
}

void ReplaceUID::SetMessageLines(std::vector<std::u16string>* lines) {
    messageCallback_ = nullptr;
    messageLines_ = lines;
}

void ReplaceUID::SetMessageCallback(MessageCallback callback) {
    messageLines_ = nullptr;
    messageCallback_ = std::move(callback);
}

std::u16string ReplaceUID::GetStoreFileName() const {
    return filePath_;
}

// ---- The file ----

int ReplaceUID::LoadReplacements() {
    changed_ = 0;
    std::string bytes, error;
    if (ReadStoreBytes(filePath_, bytes, error) == 0) {
        if (FileExists(filePath_) != 0) {
            unreadFile_ = true;
            Message(u"Issues loading replacement UIDs from file " + Quoted(filePath_));
        } else {
            Message(u"Replacement-UID file " + Quoted(filePath_) + u" does not exist yet");
        }
        return 0;
    }
    StoreContents contents;
    std::int64_t errorOffset = -1;
    if (DecodeStoreText(bytes, contents, errorOffset, error) == 0) {
        // A file that does not decode whole may hold pairs past the damage: it is neither used nor
        // replaced by what this store holds.
        return Unread(errorOffset, error + " (line " + std::to_string(StoreLineAt(bytes, errorOffset)) + ")");
    }
    return UseContents(contents);
}

int ReplaceUID::OpenStore() {
    changed_ = 0;
    storeError_.clear();
    if (!givenPath_) CreateStoreFolder(filePath_);
    const std::string now = TextToUtf8(DateTimeText(CurrentLocalDateTime()));
    StoreContents contents;
    std::int64_t errorOffset = -1;
    std::string error;
    // A made-up name never follows a link; a name the user gave is used where it points.
    if (file_.Open(TextToUtf8(filePath_), givenPath_ ? 1 : 0, now, contents, errorOffset, error) == 0) {
        return Unread(errorOffset, error);
    }
    return UseContents(contents);
}

int ReplaceUID::UseContents(const StoreContents& contents) {
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        created_ = WidenText(contents.created);
        modified_ = WidenText(contents.modified);
        TakePairs(contents);
        count = originals_.size();
    }
    Message(u"Using replacement-UID file " + Quoted(filePath_));
    Message(u"Read " + WidenText(std::to_string(count)) + u" replacement UIDs");
    return 1;
}

int ReplaceUID::Unread(std::int64_t errorOffset, const std::string& error) {
    unreadFile_ = true;
    if (errorOffset >= 0) {
        Message(u"Issues decoding replacement-UID file " + Quoted(filePath_) + u": byte " +
                WidenText(std::to_string(errorOffset)) + u": " + TextFromUtf8(error));
    } else {
        Message(u"Issues loading replacement UIDs from file " + Quoted(filePath_) + u": " +
                TextFromUtf8(error));
    }
    return 0;
}

int ReplaceUID::Sync() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!storeError_.empty()) return 0;
    if (!file_.IsOpen()) return 1;
    std::string error;
    if (file_.Sync(error) == 0) {
        FailStore(TextFromUtf8(error));
        return 0;
    }
    return 1;
}

std::u16string ReplaceUID::GetStoreError() const {
    std::lock_guard<std::mutex> guard(lock_);
    return storeError_;
}

void ReplaceUID::FailStore(const std::u16string& why) {
    if (storeError_.empty()) {
        storeError_ = why;
        Message(u"Issues storing replacement UIDs in file " + Quoted(filePath_) + u": " + why);
    }
}

void ReplaceUID::TakePairs(const StoreContents& contents) {
    for (const auto& pair : contents.pairs) AppendPair(WidenText(pair.original), WidenText(pair.replacement));
}

std::u16string ReplaceUID::Conflict(const StoreContents& appended) const {
    for (const auto& pair : appended.pairs) {
        const std::u16string original = FoldKey(WidenText(pair.original));
        const std::u16string replacement = FoldKey(WidenText(pair.replacement));
        const auto owner = replacementIndex_.find(replacement);
        if ((owner != replacementIndex_.end() && FoldKey(originals_[owner->second]) != original) ||
            FindOriginal(replacement) >= 0 || IsReplacement(original))
            return u"byte " + WidenText(std::to_string(pair.offset)) + u": the pair " +
                   WidenText(pair.original) + u" " + WidenText(pair.replacement) +
                   u" another process appended conflicts with the pairs held";
    }
    return {};
}

std::u16string ReplaceUID::WrittenPath() const {
    if (!givenPath_ || GetFileStatus(filePath_, 0).kind != FileKind::SymLink) return filePath_;
    // The link's target, also when it does not exist yet: its folder resolved, its name as the link says.
    const std::string native = TextToUtf8(filePath_);
    char resolved[PATH_MAX];
    if (::realpath(native.c_str(), resolved) != nullptr) return TextFromUtf8(resolved);
    std::string target(PATH_MAX, '\0');
    const ssize_t size = ::readlink(native.c_str(), target.data(), target.size() - 1);
    if (size <= 0) return filePath_;
    target.resize(static_cast<std::size_t>(size));
    if (target.front() != '/') target = TextToUtf8(GetDirectoryName(filePath_)) + "/" + target;
    return TextFromUtf8(target);
}

int ReplaceUID::SaveReplacements() {
    if (file_.IsOpen()) {
        // Every pair is in the shared file already; the file is never rewritten while others may use it.
        if (Sync() == 0) {
            Message(u"Issues saving replacement-UID file " + Quoted(filePath_));
            return 0;
        }
        const std::size_t count = GetCount();
        Message(u"Stored " + WidenText(std::to_string(count)) + u" replacement " +
                (count == 1 ? u"UID" : u"UIDs") + u" in file '" + filePath_ + u"'");
        return 1;
    }
    ConfigDocument document;
    ConfigNode* root = document.GetRoot();
    if (root == nullptr) {
        Message(u"Cannot create main tag writing replacement-UID file");
        return 0;
    }
    const std::u16string now = DateTimeText(CurrentLocalDateTime());
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        document.AddChildValue(root, "BUILD", BuildText);
        if (created_.empty()) created_ = now;
        document.AddChildW(root, "CREATED", created_);
        if (changed_ != 0) modified_ = now;
        document.AddChildW(root, "MODIFIED", modified_);
        document.AddChildValue(root, "COMMENTS", CommentsText);
        for (std::size_t index = 0; index < originals_.size(); ++index) {
            ConfigNode* uid = document.AddChild(root, "UID", 0);
            document.AddChildW(uid, "UIDORIGINAL", originals_[index], 1);
            document.AddChildW(uid, "UIDREPLACEMENT", replacements_[index], 1);
        }
        count = originals_.size();
    }
    CreateStoreFolder(filePath_);
    if (document.Save(WrittenPath()) == 0) {
        Message(u"Issues saving replacement-UID file " + Quoted(filePath_));
        return 0;
    }
    Message(u"Stored " + WidenText(std::to_string(count)) + u" replacement " +
            (count == 1 ? u"UID" : u"UIDs") + u" in file '" + filePath_ + u"'");
    return 1;
}

// ---- Replacing ----

std::u16string ReplaceUID::Replace(std::u16string_view uidText, int sameShape) {
    if (uidText.find(u'\\') == std::u16string_view::npos) return ReplaceOne(uidText, sameShape);
    std::u16string result;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = uidText.find(u'\\', start);
        const std::u16string_view value = uidText.substr(start, end - start);
        if (!value.empty()) result += ReplaceOne(value, sameShape);
        if (end == std::u16string_view::npos) break;
        result += u'\\';
        start = end + 1;
    }
    return result;
}

std::u16string ReplaceUID::ReplaceOne(std::u16string_view uid, int sameShape) {
    if (uid.empty()) return {};
    if (IsStandardUID(uid)) return std::u16string(uid);
    const std::u16string key = FoldKey(uid);

    // Lookup, the choice of a free candidate and its recording happen under one lock, so that two threads
    // meeting the same new original agree on one replacement and never pick the same candidate.
    std::lock_guard<std::mutex> guard(lock_);
    const auto known = [&]() -> std::optional<std::u16string> {
        const long found = FindOriginal(key);
        if (found >= 0) return replacements_[static_cast<std::size_t>(found)];
        if (IsReplacement(key)) return std::u16string(uid);
        return std::nullopt;
    };
    if (auto result = known()) return *result;
    if (!IsStorableUID(uid)) return {};
    if (!file_.IsOpen()) {
        std::u16string candidate = NewCandidate(uid, key, sameShape);
        if (candidate.empty()) return {};
        AppendPair(std::u16string(uid), candidate);
        changed_ = 1;
        return candidate;
    }

    // Shared: what other runs appended decides first, and the new pair is in the file before it is used.
    if (!storeError_.empty()) return {};
    StoreContents appended;
    std::string error;
    if (file_.LockAndCatchUp(appended, error) == 0) {
        FailStore(TextFromUtf8(error));
        return {};
    }
    if (const std::u16string conflict = Conflict(appended); !conflict.empty()) {
        FailStore(conflict);
        file_.Unlock();
        return {};
    }
    TakePairs(appended);
    std::u16string result;
    if (auto stored = known()) {
        result = *stored;
    } else {
        std::u16string candidate = NewCandidate(uid, key, sameShape);
        if (!candidate.empty() &&
            file_.Append(EncodePair(TextToUtf8(uid), TextToUtf8(candidate)), error) == 0) {
            FailStore(TextFromUtf8(error));
            candidate.clear();
        }
        if (!candidate.empty()) {
            AppendPair(std::u16string(uid), candidate);
            changed_ = 1;
        }
        result = std::move(candidate);
    }
    file_.Unlock();
    return result;
}

std::u16string ReplaceUID::NewCandidate(std::u16string_view uid, const std::u16string& key,
                                        int sameShape) const {
    // A candidate equal to the original would leave it in the copy; one equal to another original would be
    // replaced again when a copy is anonymised once more.
    const auto free = [&](const std::u16string& candidate) {
        const std::u16string candidateKey = FoldKey(candidate);
        return IsValidUID(candidate) && candidateKey != key && !IsReplacement(candidateKey) &&
               FindOriginal(candidateKey) < 0;
    };
    // A shape that no valid UID has, or whose only form is the original itself, is not tried at all: every
    // character after the first that is not a dot gives a valid shape other forms.
    const std::u16string shaped = RandomizeUID(uid);
    const bool shapeHasOthers =
        !shaped.empty() && (shaped != uid || std::find_if(uid.begin() + 1, uid.end(),
                                                          [](char16_t c) { return c != u'.'; }) != uid.end());
    if (sameShape != 0 && shapeHasOthers) {
        const auto deadline = std::chrono::steady_clock::now() + CandidateTime;
        do {
            std::u16string candidate = RandomizeUID(uid);
            if (free(candidate)) return candidate;
        } while (std::chrono::steady_clock::now() < deadline);
    }
    // No free UID of the shape: one below the root, stored like any other, so that this is decided once.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::u16string candidate = CreateUID(root_);
        if (free(candidate)) return candidate;
    }
    return {};
}

std::u16string ReplaceUID::RandomizeUID(std::u16string_view uid) {
    // Only shapes a valid UID can have: at most 64 characters, a first component of one digit, no empty one.
    const std::size_t firstDot = uid.find(u'.');
    if (uid.size() > 64 || firstDot != 1 || uid.back() == u'.' ||
        uid.find(u"..") != std::u16string_view::npos)
        return {};
    // The first arc is 1; under it the second is at most 39, so a second component of three digits or more
    // goes under 2.
    const std::size_t secondSize = std::min(uid.find(u'.', 2), uid.size()) - 2;
    std::u16string result(uid.size(), u'0');
    result[0] = secondSize > 2 ? u'2' : u'1';
    for (std::size_t at = 1; at < uid.size(); ++at) {
        if (uid[at] == u'.') {
            result[at] = u'.';
        } else if (at == 2 && secondSize == 2 && result[0] == u'1') {
            result[at] = static_cast<char16_t>(u'1' + RandomNumber(3)); // 10 to 39
        } else if (uid[at - 1] == u'.') {
            result[at] = static_cast<char16_t>(u'1' + RandomNumber(9));
        } else {
            result[at] = static_cast<char16_t>(u'0' + RandomNumber(10));
        }
    }
    return result;
}

// ---- The lists ----

void ReplaceUID::AppendPair(std::u16string original, std::u16string replacement) {
    const std::size_t index = originals_.size();
    // The first pair of a key wins, as a search from the start of the lists would find it.
    originalIndex_.emplace(FoldKey(original), index);
    replacementIndex_.emplace(FoldKey(replacement), index);
    originals_.push_back(std::move(original));
    replacements_.push_back(std::move(replacement));
}

long ReplaceUID::FindOriginal(std::u16string_view key) const {
    const auto found = originalIndex_.find(std::u16string(key));
    return found != originalIndex_.end() ? static_cast<long>(found->second) : -1;
}

bool ReplaceUID::IsReplacement(std::u16string_view key) const {
    return replacementIndex_.find(std::u16string(key)) != replacementIndex_.end();
}

std::size_t ReplaceUID::GetCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return originals_.size();
}

std::u16string ReplaceUID::GetOriginal(std::size_t index) const {
    std::lock_guard<std::mutex> guard(lock_);
    return index < originals_.size() ? originals_[index] : std::u16string();
}

std::u16string ReplaceUID::GetReplacement(std::size_t index) const {
    std::lock_guard<std::mutex> guard(lock_);
    return index < replacements_.size() ? replacements_[index] : std::u16string();
}

std::u16string ReplaceUID::GetCreated() const {
    std::lock_guard<std::mutex> guard(lock_);
    return created_;
}

std::u16string ReplaceUID::GetModified() const {
    std::lock_guard<std::mutex> guard(lock_);
    return modified_;
}

int ReplaceUID::IsChanged() const {
    std::lock_guard<std::mutex> guard(lock_);
    return changed_;
}
