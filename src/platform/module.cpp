// Own module path and run-time loading of shared libraries, on the dynamic loader.
#include "platform/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <new>

namespace kalmo::platform {
namespace {

// Any code address of this module does; a static function cannot be interposed.
void addressInThisModule() {}

std::string realPath(const char *path) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) return path;  // still the loader's own name
    return resolved;
}

std::string executablePath() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return std::string();
    return std::string(path, static_cast<size_t>(length));
}

void setError(std::string *error, const char *text) {
    if (error != nullptr) *error = text != nullptr ? text : "unknown loader error";
}

}  // namespace

std::string ownModulePath() {
    Dl_info info{};
    link_map *map = nullptr;
    if (dladdr1(reinterpret_cast<void *>(&addressInThisModule), &info, reinterpret_cast<void **>(&map),
                RTLD_DL_LINKMAP) == 0 ||
        map == nullptr) {
        return std::string();
    }
    // The executable's own entry has an empty name; a library's is the path it was loaded by.
    if (map->l_name == nullptr || map->l_name[0] == '\0') return executablePath();
    return realPath(map->l_name);
}

std::string ownModuleFolder() {
    const std::string path = ownModulePath();
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Module::~Module() { dlclose(m_handle); }

std::unique_ptr<Module> Module::load(const std::string &absolutePath, std::string *error) {
    if (absolutePath.empty() || absolutePath[0] != '/') {
        setError(error, ("refused: not an absolute path: \"" + absolutePath + "\"").c_str());
        return nullptr;
    }
    void *handle = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        setError(error, dlerror());
        return nullptr;
    }
    std::unique_ptr<Module> module(new (std::nothrow) Module(handle));
    if (!module) {
        dlclose(handle);
        setError(error, "out of memory");
    }
    return module;
}

void *Module::find(const char *name, std::string *error) const {
    if (name == nullptr) {
        setError(error, "no entry name given");
        return nullptr;
    }
    dlerror();  // clears an older error, so a null entry is told apart from a missing one
    void *entry = dlsym(m_handle, name);
    if (entry == nullptr) {
        const char *text = dlerror();
        setError(error, text != nullptr ? text : (std::string("entry is null: ") + name).c_str());
    }
    return entry;
}

}  // namespace kalmo::platform
