// Settings files: a beacon's configuration as text, in the form --get prints it.
//
// One setting a line, "key = value", the keys and values of the table of settings
// (image/settings.h): the blanks around the key, the "=" and the value do not count,
// and a value in double quotes is what stands between them. Blank lines and lines
// whose first character after any blanks is "#" are skipped; a line may end in CR LF,
// and the file may begin with a UTF-8 byte-order mark, or be UTF-16 (either byte order)
// after its byte-order mark, as Windows PowerShell 5.1 writes a file.
// A file may name only some settings, each of them once. A line that is none of
// these, a key that names no setting or is given a second time, or a value that its
// setting does not take is refused with the line's number, and nothing of the file is
// taken.
//
// Both functions return 0 or -1; after -1, why holds the problem in a few words
// without the path ("line 3: no setting 'cal' ..."), for the caller to print after
// the file's name.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "image/settings.h"

// A settings file is a few hundred bytes; anything this long is something else.
inline constexpr size_t settings_file_max = 64 * 1024;

// Takes n bytes of settings text apart into out (emptied first), in the order of
// the lines.
int parse_settings(const char* text, size_t n, std::vector<assignment>& out, std::string& why);

// Reads the settings file at path into out.
int load_settings(const char* path, std::vector<assignment>& out, std::string& why);
