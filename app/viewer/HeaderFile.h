// The header text file: the rendered lines as UTF-16 little-endian text with a byte-order mark, every line
// (the last one too) ended by CR LF.
#pragma once

#include "HeaderLines.h"

#include <QByteArray>
#include <QString>

QByteArray HeaderFileBytes(const HeaderLines& lines);

// Writes the file, replacing one of the same name only once the new one is complete. False when it could
// not be written.
bool WriteHeaderFile(const QString& path, const HeaderLines& lines);
