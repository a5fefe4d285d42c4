#include "LogFile.h"

LogFile::LogFile(std::u16string folder, std::u16string prefix, unsigned level, std::u16string applicationName,
                 int applicationNumber, Clock clock)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), applicationName_(std::move(applicationName)),
      applicationNumber_(applicationNumber), level_(level), clock_(std::move(clock)) {}

LogFile::~LogFile() {
    Close();
}

void LogFile::Close() {}
void LogFile::Print(const char*, ...) {}
void LogFile::PrintIndented(const char*, ...) {}
void LogFile::PrintNumbered(int, const char*, ...) {}
void LogFile::PrintText(const std::u16string&) {}
void LogFile::PrintNumberedText(int, const std::u16string&) {}
void LogFile::HexDump(const void*, int) {}
void LogFile::HexDump(int, const void*, int) {}
void LogFile::Trace(unsigned, const char*, const char*) {}
void LogFile::TraceMessage(unsigned, const char*, const char*, const char*, ...) {}
void LogFile::SetLevel(unsigned level) {
    level_ = level;
}
void LogFile::ClearLogs(int) {}
void LogFile::ClearLogs(int, bool) {}
void LogFile::MarkEmpty() {}
int LogFile::CheckNewFile() {
    return 0;
}
std::size_t LogFile::FormatLogText(char* buffer, std::size_t size, const char*, va_list) {
    if (size) buffer[0] = 0;
    return 0;
}
