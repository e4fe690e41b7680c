// UTF-8 and the wide (UTF-16) strings of the Win32 calls, for the Windows platform files.
#pragma once

#include <windows.h>

#include <climits>
#include <string>

namespace kalmo::platform {

// False for text that is not valid UTF-8; an empty text gives an empty string.
inline bool wideFromUtf8(const std::string &text, std::wstring *wide) {
    wide->clear();
    if (text.empty()) return true;
    if (text.size() > static_cast<size_t>(INT_MAX)) return false;
    const int length = static_cast<int>(text.size());
    const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (count <= 0) return false;
    wide->resize(static_cast<size_t>(count));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide->data(), count) == count;
}

// Unpaired surrogates become U+FFFD; empty on failure.
inline std::string utf8FromWide(const std::wstring &wide) {
    if (wide.empty() || wide.size() > static_cast<size_t>(INT_MAX)) return std::string();
    const int length = static_cast<int>(wide.size());
    const int count = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (count <= 0) return std::string();
    std::string text(static_cast<size_t>(count), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), count, nullptr, nullptr) != count)
        return std::string();
    return text;
}

}  // namespace kalmo::platform
