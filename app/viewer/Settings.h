// The viewer's few settings, kept between runs by QSettings (organisation "Tessaly", application "Orvane"):
// the user's file first, the system-wide one as fallback. All values are stored as text. Each call opens the
// settings anew; nothing is cached.
#pragma once

#include <QString>

int ReadRegInteger(const QString& name, int defaultValue);
QString ReadRegString(const QString& name, const QString& defaultValue);
bool WriteRegInteger(const QString& name, int value);
bool WriteRegString(const QString& name, const QString& value);

QString ReadLastFolder();
void WriteLastFolder(const QString& path);
int ReadWindowWidth(int defaultValue);
int ReadWindowHeight(int defaultValue);
void WriteWindowSize(int width, int height);
// Whether the header names private elements from the private dictionary (the pop-up menu's Private Names).
bool ReadPrivateNames();
void WritePrivateNames(bool shown);
// The height of the hex box, as the splitter above it leaves it.
int ReadHexBoxHeight(int defaultValue);
void WriteHexBoxHeight(int height);

inline constexpr int DefaultWindowWidth = 950;
inline constexpr int DefaultWindowHeight = 600;
inline constexpr int MinimumWindowWidth = 300;
inline constexpr int MinimumWindowHeight = 200;
