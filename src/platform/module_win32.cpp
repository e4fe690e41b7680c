// Own module path and run-time loading of DLLs, on the Win32 loader.
#include "platform/module.h"

#include <windows.h>

#include <new>
#include <string>

#include "platform/utf8_win32.h"

namespace kalmo::platform {
namespace {

// Any code address of this module does; a static function cannot be interposed.
void addressInThisModule() {}

void setError(std::string *error, const std::string &text) {
    if (error != nullptr) *error = text.empty() ? "unknown loader error" : text;
}

// The system's text for a loader error, with its code.
std::string loaderMessage(DWORD code) {
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string message;
    if (length != 0 && text != nullptr) {
        message = utf8FromWide(std::wstring(text, length));
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
            message.pop_back();
    }
    if (text != nullptr) LocalFree(text);
    return message + " (error " + std::to_string(code) + ")";
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// A drive letter with its root ("C:\", "C:/") or a UNC name ("\\server\share", "\\?\C:\").
// "C:name" and "\name" depend on the current drive or folder: not absolute.
bool isAbsolute(const std::string &path) {
    if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && isSeparator(path[2]))
        return true;
    return path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]);
}

// Full path of a module, however long (GetModuleFileNameW truncates to the buffer it is given).
std::wstring moduleFileName(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return std::wstring();
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        if (path.size() >= 32768) return std::wstring();  // the longest path Windows has
        path.resize(path.size() * 2);
    }
}

}  // namespace

std::string ownModulePath() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&addressInThisModule), &module)) {
        return std::string();
    }
    return utf8FromWide(moduleFileName(module));
}

std::string ownModuleFolder() {
    const std::string path = ownModulePath();
    const std::string::size_type slash = path.find_last_of("\\/");
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash);
}

Module::~Module() { FreeLibrary(static_cast<HMODULE>(m_handle)); }

std::unique_ptr<Module> Module::load(const std::string &absolutePath, std::string *error) {
    if (!isAbsolute(absolutePath)) {
        setError(error, "refused: not an absolute path: \"" + absolutePath + "\"");
        return nullptr;
    }
    std::wstring wide;
    if (!wideFromUtf8(absolutePath, &wide)) {
        setError(error, "refused: the path is not UTF-8: \"" + absolutePath + "\"");
        return nullptr;
    }
    // The altered search order (dependencies from the library's own folder first) wants
    // backslashes.
    for (wchar_t &c : wide)
        if (c == L'/') c = L'\\';
    // A missing file or dependency is a result here, never a dialog box.
    DWORD oldMode = 0;
    const BOOL modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
    HMODULE handle = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD code = handle == nullptr ? GetLastError() : 0;
    if (modeSet) SetThreadErrorMode(oldMode, nullptr);
    if (handle == nullptr) {
        setError(error, absolutePath + ": " + loaderMessage(code));
        return nullptr;
    }
    std::unique_ptr<Module> module(new (std::nothrow) Module(handle));
    if (!module) {
        FreeLibrary(handle);
        setError(error, "out of memory");
    }
    return module;
}

void *Module::find(const char *name, std::string *error) const {
    if (name == nullptr) {
        setError(error, "no entry name given");
        return nullptr;
    }
    const FARPROC entry = GetProcAddress(static_cast<HMODULE>(m_handle), name);
    if (entry == nullptr) {
        setError(error, std::string(name) + ": " + loaderMessage(GetLastError()));
        return nullptr;
    }
    return reinterpret_cast<void *>(entry);
}

}  // namespace kalmo::platform
