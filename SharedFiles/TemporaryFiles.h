// Temporary files that must not outlive the process (the inflated copies of deflated files). Each one is
// registered from its creation until it is deleted; when the process is interrupted (SIGINT, SIGTERM,
// SIGHUP) or exits with copies still registered, the registered files are removed.
#pragma once

#include "FileStream.h"

#include <string>
#include <string_view>

// As CreateUniqueFile (exclusive, owner-only, kept open in stream), and registered. Signals are held back
// while the file is created and registered, so that an interruption never leaves an unregistered file.
// The full path, or empty.
std::u16string CreateTemporaryFile(std::u16string_view folder, std::u16string_view prefix,
                                   std::u16string_view extension, FileStream& stream);
// Deletes a registered file and forgets it: 1, or 0 when it could not be deleted.
int DeleteTemporaryFile(std::u16string_view path);
// Installs the handlers for SIGINT, SIGTERM and SIGHUP (a signal the process ignores stays ignored) and
// an exit handler. Each handler removes the registered files, then lets the signal end the process as it
// would have. Called once by a program's main; further calls do nothing.
void InstallTemporaryFileCleanup();
// Removes every registered file that still is the file registered under its name (async-signal-safe).
void RemoveTemporaryFiles();
// The number of registered files that still exist.
int CountTemporaryFiles();
