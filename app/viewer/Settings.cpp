/*
 * Thin wrappers over QSettings under fixed organisation and application names. Integers are
 * written as decimal text and parsed back, falling back to the caller's default when the value is
 * missing or not a number. Each named setting pairs a key with its default.
 */
#include "Settings.h"

#include "FileServices.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>

QString ReadRegString(const QString& name, const QString& defaultValue) {
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Tessaly", "Orvane");
    const QVariant value = settings.value(name);
    if (!value.isValid()) return defaultValue;
    // A value written by hand with a comma in it reads back as a list.
    if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(',');
    return value.toString();
}

int ReadRegInteger(const QString& name, int defaultValue) {
    bool ok = false;
    // The text is trimmed and read in base 10. " 42 " gives 42, while a missing value or "abc"
    // gives the default.
    const int value = ReadRegString(name, QString()).trimmed().toInt(&ok, 10);
    return ok ? value : defaultValue;
}

bool WriteRegString(const QString& name, const QString& value) {
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Tessaly", "Orvane");
    // QSettings writes the value out by the time it is destroyed at the end of this call.
    settings.setValue(name, value);
    return true;
}

bool WriteRegInteger(const QString& name, int value) {
    return WriteRegString(name, QString::number(value));
}

QString ReadLastFolder() {
    return ReadRegString("Folder", QString());
}
void WriteLastFolder(const QString& path) {
    // A relative path would name another folder once the program runs elsewhere: it is stored whole.
    const std::u16string whole = path.isEmpty() ? std::u16string() : GetFullPath(path.toStdU16String());
    // An empty path is stored as it is, and so is the path as given when GetFullPath returns
    // empty.
    WriteRegString("Folder", whole.empty() ? path : QString::fromStdU16String(whole));
}
int ReadWindowWidth(int defaultValue) {
    return ReadRegInteger("Width", defaultValue);
}
int ReadWindowHeight(int defaultValue) {
    return ReadRegInteger("Height", defaultValue);
}

bool ReadPrivateNames() {
    // A missing value reads as 0, and any non-zero number counts as shown.
    return ReadRegInteger("Private Names", 0) != 0;
}
void WritePrivateNames(bool shown) {
    WriteRegInteger("Private Names", shown ? 1 : 0);
}

int ReadHexBoxHeight(int defaultValue) {
    return ReadRegInteger("Hex Height", defaultValue);
}
void WriteHexBoxHeight(int height) {
    WriteRegInteger("Hex Height", height);
}

void WriteWindowSize(int width, int height) {
    WriteRegString("Width", QString::number(width));
    WriteRegString("Height", QString::number(height));
}
