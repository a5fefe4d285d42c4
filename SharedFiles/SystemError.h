// The system's message texts for its error codes, shared by the file stream, the file services and the log.
#pragma once

#include <string>

// The system's message text for the last error (errno); empty when there is none.
std::u16string SystemErrorText();
// The system's message text for an error code (an errno value); empty for 0.
std::u16string SystemErrorText(int errorCode);
