/*
 * Lists directories and opens files by UTF-8 name, with one pair of functions per platform chosen
 * at compile time. The Windows pair converts names to UTF-16 on the way in and back to UTF-8 on
 * the way out; the other passes the bytes through unchanged.
 */
#include "platform/files.h"

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace mno::platform {

#ifdef _WIN32
namespace {

// The first call only measures, the second fills the buffer. The explicit length keeps a
// terminator out of the count: the two bytes of "é" give n = 1. Empty input returns early because
// the API rejects a zero length.
std::wstring Widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

}  // namespace

std::vector<std::string> ListDirectory(std::string_view dir) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(Widen(dir)), ec);
    // The error_code overloads keep iteration failures from throwing; an error ends the loop and
    // the names gathered so far are returned.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        names.push_back(Narrow(it->path().filename().native()));
    }
    return names;
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    // Both temporary wide strings live until the call returns, so their pointers stay valid.
    return _wfopen(Widen(path).c_str(), Widen(mode).c_str());
}

#else

std::vector<std::string> ListDirectory(std::string_view dir) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(dir), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

#endif

}  // namespace mno::platform
