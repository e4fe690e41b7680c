// Opens of recording files that are made to fail, for the host's fault injection.
#pragma once

#include <cstdint>
#include <string>

namespace kalmo {

constexpr uint32_t kFileFaultReader = 1;  // the reader's open
constexpr uint32_t kFileFaultScan = 2;    // the engine's scan stream

// Later opens of exactly path fail as missing for the kinds given; null path or 0 clears.
void SetFileOpenFaults(const char *path, uint32_t kinds);
// True when an open of path of this kind is to fail.
bool FileOpenFails(const std::string &path, uint32_t kind);
// Library unload: frees the setting.
void ShutdownFileFaults();

}  // namespace kalmo
