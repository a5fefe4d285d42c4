// The standard descriptors of a console program: held open from the start, and stdout's end checked, so that
// what a program prints never lands in another file and a lost line is an error of the run.
#pragma once

#include <string>

// A standard descriptor closed when the program starts is held by /dev/null opened for reading, so that no
// file the program opens takes its number: what is written to a closed stdout fails rather than landing
// in another file.
void HoldClosedStandardDescriptors();

// Flushes and closes stdout: empty when everything written reached it, else the system's reason (a full
// disk, a closed pipe). Nothing may be written to stdout after it.
std::string FinishStdout();
