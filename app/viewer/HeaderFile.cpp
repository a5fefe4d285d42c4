/*
 * Encodes header lines as the bytes of a UTF-16LE text file and writes them through QSaveFile,
 * which replaces the target file only on commit.
 */
#include "HeaderFile.h"

#include <QSaveFile>

namespace {

void AppendUtf16LE(QByteArray& bytes, std::u16string_view text) {
    for (char16_t c : text) {
        // Low byte first: u'A' (0x0041) becomes 0x41, 0x00.
        bytes.append(char(c & 0xFF));
        bytes.append(char(c >> 8));
    }
}

} // namespace

QByteArray HeaderFileBytes(const HeaderLines& lines) {
    QByteArray bytes;
    // Reserved size: two BOM bytes plus, for each line, two bytes for each text unit, for two
    // indent units per level and for CR LF.
    qsizetype size = 2;
    for (const HeaderLine& line : lines)
        size += 2 * (qsizetype(line.text.size()) + 2 * std::max(line.level, 0) + 2);
    bytes.reserve(size);
    bytes.append("\xFF\xFE", 2);
    for (const HeaderLine& line : lines) {
        AppendUtf16LE(bytes, IndentedText(line));
        AppendUtf16LE(bytes, u"\r\n");
    }
    return bytes;
}

bool WriteHeaderFile(const QString& path, const HeaderLines& lines) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const QByteArray bytes = HeaderFileBytes(lines);
    if (file.write(bytes) != bytes.size()) {
        // A short write discards the temporary file, and any existing file is left untouched.
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
