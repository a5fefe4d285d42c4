// Text for a terminal or a pipe. Values and file names are bytes from untrusted files: a control character
// in them could move the cursor, recolour or retitle the terminal, or split one output line into two. The
// console programs pass every line they print, on stdout and on stderr, through these.
#pragma once

#include <string>
#include <string_view>

// Appends text (UTF-8) with every control character shown as a visible escape: \n, \r, \t, \xHH for the
// other C0 controls and DEL, \u0080 to \u009F for the C1 controls. Bytes that are not valid UTF-8 are
// shown as \xHH. Everything else, the backslash included, is appended unchanged.
void AppendConsoleText(std::string& out, std::string_view text);
std::string ConsoleText(std::string_view text);
// The same for a 16-bit text; a lone surrogate kept from a file name that was not UTF-8 shows as the byte
// it stands for (\xHH).
void AppendConsoleText(std::string& out, std::u16string_view text);
std::string ConsoleText(std::u16string_view text);

// The same escapes kept as a 16-bit text, for text files whose lines must stay one line each.
std::u16string EscapedText(std::u16string_view text);

// A 16-bit text for display: every lone surrogate (a byte of a file name that was not UTF-8, or a broken
// pair) becomes U+FFFD, so that the text converts to valid UTF-8 and UTF-16.
std::u16string DisplayText(std::u16string_view text);
