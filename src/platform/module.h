// The library's own module path, and loading shared libraries by absolute path (module.cpp on
// POSIX, module_win32.cpp on Windows).
#pragma once

#include <memory>
#include <string>

namespace kalmo::platform {

// What joins a folder and a file name in this system's paths.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Full path of the shared object (or executable) that holds this code; empty when unknown.
std::string ownModulePath();
// Folder of ownModulePath(), without a trailing separator; empty when unknown.
std::string ownModuleFolder();

// A loaded library. Thread-safe to use; unloaded on destruction.
class Module {
public:
    virtual ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    // Loads by absolute path only (a bare name would let the search path pick any library).
    // Null on failure; *error (if given) then holds the loader's text.
    static std::unique_ptr<Module> load(const std::string &absolutePath, std::string *error = nullptr);

    // Address of an exported entry, or null; *error (if given) holds the loader's text.
    void *find(const char *name, std::string *error = nullptr) const;

private:
    explicit Module(void *handle) : m_handle(handle) {}
    void *m_handle;
};

}  // namespace kalmo::platform
