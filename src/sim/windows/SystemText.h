#pragma once

// The system's text for an error code, with the code: "Access is denied (5)".

#include <winsock2.h>
#include <windows.h>

#include <stdexcept>
#include <string>

namespace tarvo {
namespace sim {
namespace detail {

inline std::string systemText(DWORD code)
{
    char* text = nullptr;
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                   | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string s = n && text ? std::string(text, n) : std::string();
    if (text)
        ::LocalFree(text);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == '.' || s.back() == ' '))
        s.pop_back();
    return (s.empty() ? "error" : s) + " (" + std::to_string(code) + ")";
}

} // namespace detail
} // namespace sim
} // namespace tarvo
