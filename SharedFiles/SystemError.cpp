#include "SystemError.h"

#include <cerrno>
#include <cstring>

#include "TextFunctions.h"

std::u16string SystemErrorText(int errorCode) {
    if (errorCode == 0) return std::u16string();
    char buffer[256];
    // The GNU strerror_r gives a pointer to the message, which need not be the buffer.
    const char* message = ::strerror_r(errorCode, buffer, sizeof buffer);
    return TextFromUtf8(message != nullptr ? message : "");
}

std::u16string SystemErrorText() {
    return SystemErrorText(errno);
}
