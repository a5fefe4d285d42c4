// The store of UID replacements: while files are anonymised, and from one run to the next, the same original
// UID always gets the same replacement. The pairs live in memory as two parallel lists (in the order they
// were read or added, each indexed for lookups without regard to ASCII letter case) and on disk in the
// tagged file "ReplaceUIDs.ini", written whole or not at all, readable by its owner only.
//
// UIDs the DICOM standard defines (its root "1.2.840.10008" and the UID registry's UIDs under it) are never
// replaced; any other UID, also one under that root, is. A new replacement keeps the length and dot
// positions of its original with random digits (sameShape 1), or is made below the root with CreateUID
// (sameShape 0); it is never a UID already handed out for another original, nor an original of the store
// (the original itself included).
//
// A store opened for shared use (OpenStore) appends each new pair to its file at once, under the file's lock
// and after reading what other processes appended, and Sync puts the pairs on the disk: runs sharing the
// file (also at the same time) share one mapping, and no pair that a copy holds is lost when a run ends
// early. LoadReplacements and SaveReplacements read and write the whole file instead. Files that do not
// decode whole are never used and never written.
//
// Threads may share one store once it is loaded: Replace and ReplaceOne are safe to call at the same time.
// LoadReplacements, OpenStore, SetRoot and SetMessageLines are called before the store is shared.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ReplaceUIDFile.h"

class ReplaceUID {
  public:
    // Receives the store's messages, one line each.
    using MessageCallback = std::function<void(const std::u16string& line)>;

    // The store's file is path (".ini" appended when path names no existing file and has another
    // extension), or, for an empty path, "ReplaceUIDs.ini" in the folder "Quenta" of the user's documents
    // folder. Nothing is read here.
    explicit ReplaceUID(std::u16string_view path = {});
    // Saves the store (SaveReplacements; a shared store is only flushed), unless LoadReplacements or
    // OpenStore found the store's file but could not read or decode it: that file is left as it is.
    ~ReplaceUID();
    ReplaceUID(const ReplaceUID&) = delete;
    ReplaceUID& operator=(const ReplaceUID&) = delete;

    // Appends the pairs of the store's file to the lists (no pair is dropped or merged): 1 when the file
    // was read and decoded whole, else 0 (the lists are then unchanged).
    int LoadReplacements();
    // Writes every pair to the store's file, whole or not at all: 1 when the file was written, else 0
    // (the earlier file is then untouched). A shared store is flushed instead (Sync).
    int SaveReplacements();
    // Opens the store's file for shared use, creating it (and, for the default file, its folder) when
    // missing, and appends its pairs to the lists: 1, else 0 with the reason in the message lines (a file
    // that does not decode whole is named with the byte where decoding stopped, and left untouched).
    int OpenStore();
    // Puts every pair handed out so far on the disk: 1, else 0 (also once any pair could not be stored;
    // the store then hands out no new pair). A store that is not shared has nothing to flush: 1.
    int Sync();
    // Why the shared store failed; empty while it has not.
    std::u16string GetStoreError() const;

    // The root below which CreateUID makes new UIDs (sameShape 0).
    void SetRoot(std::u16string_view uid);
    // Message lines are appended to lines (not owned; nullptr: no lines). The destructor saves and reports,
    // so lines must outlive the store or be cleared before it ends.
    void SetMessageLines(std::vector<std::u16string>* lines);
    // Message lines go to callback (an empty callback: no lines). Replaces any lines set before.
    void SetMessageCallback(MessageCallback callback);
    // The store's file.
    std::u16string GetStoreFileName() const;

    // The replacement of a UID text that may hold several values separated by backslashes; each value is
    // replaced by ReplaceOne, empty values stay empty. The empty text gives the empty text.
    std::u16string Replace(std::u16string_view uidText, int sameShape);
    // The replacement of one UID: the stored one, a new one (stored), the uid itself when the DICOM
    // standard defines it or already a replacement, or the empty text when none could be made or stored
    // (also for a uid the store's file cannot hold: characters outside "!" to "~", "<", ">", or a leading
    // ";"; so pass values without their padding blank or zero byte). A uid without a free replacement of
    // its shape (such as "1") gets one made below the root, once.
    std::u16string ReplaceOne(std::u16string_view uid, int sameShape);
    // A new valid UID of the shape of uid: the same length and dots at the same places, "1" first (or "2"
    // when the second component has three digits or more, which is above 39), every component beginning
    // with a random digit 1 to 9 (a second component of two digits under 1: 10 to 39), every other
    // character a random digit 0 to 9. Empty when no valid UID has the shape (a first component longer than
    // one character, an empty component, more than 64 characters).
    static std::u16string RandomizeUID(std::u16string_view uid);

    // The number of pairs.
    std::size_t GetCount() const;
    // The original and the replacement at index (in list order); empty beyond the lists.
    std::u16string GetOriginal(std::size_t index) const;
    std::u16string GetReplacement(std::size_t index) const;
    // Creation and last change of the list as read or last saved ("2024-01-31, 09:05:01"), may be empty.
    std::u16string GetCreated() const;
    std::u16string GetModified() const;
    // 1 when a replacement was added since the last LoadReplacements.
    int IsChanged() const;

    // The organisation root that a new store starts with.
    static const char16_t* const OrganisationRoot;
    // The file's name and its folder in the user's documents folder.
    static const char16_t* const StoreFileName;
    static const char16_t* const StoreFolderName;

  private:
    void Message(const std::u16string& line) const;
    // Appends a pair to the lists and their indexes; the caller holds the lock (or has not shared the store).
    void AppendPair(std::u16string original, std::u16string replacement);
    // The index of key among the originals (or replacements), or -1; the caller holds the lock.
    long FindOriginal(std::u16string_view uid) const;
    bool IsReplacement(std::u16string_view uid) const;
    // A replacement for uid (key: its folded form) that is neither taken nor an original; the caller holds
    // the lock. Empty when none was found.
    std::u16string NewCandidate(std::u16string_view uid, const std::u16string& key, int sameShape) const;
    // Takes what the store's file holds (its dates and pairs) and says so: 1.
    int UseContents(const StoreContents& contents);
    // Notes that the store's file exists but could not be read (errorOffset -1) or decoded, so that it is
    // never written over, and says why: 0.
    int Unread(std::int64_t errorOffset, const std::string& error);
    // Why pairs another process appended would give one replacement to two originals or replace a UID twice
    // (a replacement that is an original, an original that is a replacement), or empty; the caller holds the
    // lock.
    std::u16string Conflict(const StoreContents& appended) const;
    // Adds pairs another process appended to the shared file; the caller holds the lock.
    void TakePairs(const StoreContents& contents);
    // Marks the shared store failed (it then hands out nothing new) and reports why.
    void FailStore(const std::u16string& why);
    // The file the store writes: the store's file, or, for a path the user gave that is a symbolic link,
    // the file it points to.
    std::u16string WrittenPath() const;

    mutable std::mutex lock_;
    std::vector<std::u16string> originals_;
    std::vector<std::u16string> replacements_;
    // Upper-case keys to the first index of each text in the lists.
    std::unordered_map<std::u16string, std::size_t> originalIndex_;
    std::unordered_map<std::u16string, std::size_t> replacementIndex_;
    std::u16string root_;
    std::u16string filePath_;
    std::u16string created_;
    std::u16string modified_;
    int changed_ = 0;
    // LoadReplacements or OpenStore met an existing file it could not read or decode.
    bool unreadFile_ = false;
    // The path was given, not made up: a link there is followed.
    bool givenPath_ = false;
    // The shared file (OpenStore), and why it failed.
    StoreFile file_;
    std::u16string storeError_;
    std::vector<std::u16string>* messageLines_ = nullptr;
    MessageCallback messageCallback_;
};
