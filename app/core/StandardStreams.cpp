#include "StandardStreams.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>

void HoldClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ::open("/dev/null", O_RDONLY) != fd) return;
}

std::string FinishStdout() {
    // A write that failed earlier left the error flag without its reason: the flush of what is still
    // buffered, tried again, gives it.
    const bool failedBefore = std::ferror(stdout) != 0;
    std::clearerr(stdout);
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int flushError = errno;
    errno = 0;
    const bool closed = std::fclose(stdout) == 0;
    if (!failedBefore && flushed && closed) return {};
    const int error = flushError != 0 ? flushError : errno;
    return error != 0 ? std::strerror(error) : "a write failed";
}
