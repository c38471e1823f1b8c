// Files by name: names are UTF-8 on every platform.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace mno::platform {

// The names (without directory) of the entries of dir, in the order the system
// lists them; empty when dir is missing or cannot be read. On Windows the
// wide-character names are converted to UTF-8, so a name is the same bytes as
// on Linux and macOS.
std::vector<std::string> ListDirectory(std::string_view dir);

// std::fopen for a UTF-8 path (on Windows through the wide-character call, so
// that names outside the ANSI code page open too). Sets errno as fopen does.
std::FILE* OpenFile(const std::string& path, const char* mode);

}  // namespace mno::platform
