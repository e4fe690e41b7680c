// CPU levels as GoogleTest parameters: the levels of platform::kCpuLevels that this CPU runs.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cpu_features.h"

namespace kalmo::test {

// This CPU's levels upward, C first when withC.
inline std::vector<platform::CpuLevel> cpuLevels(bool withC) {
    std::vector<platform::CpuLevel> levels;
    for (const platform::CpuLevel &level : platform::kCpuLevels) {
        if ((level.flags != 0 || withC) && platform::CpuHas(level.flags)) levels.push_back(level);
    }
    return levels;
}

inline std::string cpuLevelName(const testing::TestParamInfo<platform::CpuLevel> &info) { return info.param.name; }

}  // namespace kalmo::test

namespace kalmo::platform {
// Names the level in GoogleTest's messages.
inline void PrintTo(const CpuLevel &level, std::ostream *out) { *out << level.name; }
}  // namespace kalmo::platform
