// Helpers of the window tests: a header source with made-up lines, answered message boxes, clean settings.
#pragma once

#include "HeaderSource.h"
#include "MessageBox.h"

#include <QByteArray>
#include <QFile>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

// The longest a test waits for an event that must come: only a guard against a hang, never a measure of
// speed (a loaded machine under the sanitizers takes many times the usual).
constexpr int kEventWaitGuardMs = 120000;

// A header source that renders every file as the same made-up header, or as no DICOM at all.
class FakeHeaderSource final : public HeaderSource {
  public:
    struct Record {
        std::vector<std::u16string> rendered; // the files asked for, in order
        std::vector<bool> fullScans;
    };

    FakeHeaderSource(std::shared_ptr<Record> record, bool isDICOM)
        : record(std::move(record)), isDICOM(isDICOM) {}

    std::function<void(const RenderProgress&)> duringRender; // runs inside Render
    std::u16string dictionaryError;                          // not empty: the dictionary fails to load
    HeaderLines extraLines;                                  // rendered after the sample lines

    bool LoadDictionary(std::u16string& error) override {
        error = dictionaryError;
        return dictionaryError.empty();
    }

    std::optional<RenderedFile> Render(const std::u16string& fileName, bool fullScan,
                                       const RenderProgress& progress) override {
        record->rendered.push_back(fileName);
        record->fullScans.push_back(fullScan);
        if (duringRender) duringRender(progress);
        if (!isDICOM) return std::nullopt;
        RenderedFile file;
        file.fileName = fileName;
        file.lines = SampleLines();
        file.lines.insert(file.lines.end(), extraLines.begin(), extraLines.end());
        for (const HeaderLine& line : file.lines)
            if (line.isNode && line.tagOffset != 0)
                file.places.push_back({0x0008, line.level, line.tagOffset + 8});
        return file;
    }

    // Three title lines, the heading, and a few elements with a sequence of one item.
    static HeaderLines SampleLines() {
        auto node = [](const char16_t* text, int level, std::uint32_t offset) {
            return HeaderLine{text, level, offset, true};
        };
        return {
            {u"Orvane DICOM header", 0, 0, false},
            {u"DICOM file: 'sample.dcm'", 0, 0, false},
            {u"", 0, 0, false},
            node(u"    TAG      VR        SIZE     NAME", 0, 0),
            node(u"(0002,0010)  UI          20  Transfer Syntax UID", 0, 132),
            node(u"(0008,0005)  CS          10  Specific Character Set", 0, 174),
            node(u"(0008,1110)  SQ          -1  Referenced Study Sequence", 0, 190),
            node(u"(FFFE,E000)              -1  Item", 1, 202),
            node(u"(0008,1150)  UI          18  Referenced SOP Class UID", 1, 210),
            node(u"(0010,0010)  PN           8  Patient's Name", 0, 254),
            node(u"(0010,0020)  LO           6  Patient ID", 0, 270),
        };
    }

  private:
    std::shared_ptr<Record> record;
    bool isDICOM;
};

// Answers every message box with `answer` and keeps what was asked.
class AnsweredMessages {
  public:
    explicit AnsweredMessages(MessageAnswer answer = MessageAnswer::Ok) {
        SetMessageHandler([this, answer](const MessageRequest& request) {
            asked.push_back(request);
            return answer;
        });
    }
    ~AnsweredMessages() { SetMessageHandler({}); }
    AnsweredMessages(const AnsweredMessages&) = delete;
    AnsweredMessages& operator=(const AnsweredMessages&) = delete;

    std::vector<MessageRequest> asked;
};

inline void ClearSettings() {
    QSettings settings("Tessaly", "Orvane");
    settings.clear();
    settings.sync();
}

inline QString StoredSetting(const char* name) {
    return QSettings("Tessaly", "Orvane").value(name).toString();
}

// A temporary file with the given bytes.
inline QString WriteFile(const QTemporaryDir& folder, const QString& name, const QByteArray& bytes) {
    const QString path = folder.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(bytes);
    return path;
}
