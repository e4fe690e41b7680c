// Hands H.264 units to a live handle as a client does: framed, with timestamps from a given
// start, in pieces of 16 KiB.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kalmo.h"
#include "streamgen/streamgen.h"

namespace kalmo::test {

inline ::testing::AssertionResult inputFramed(KALMO_HANDLE handle, const std::vector<streamgen::AccessUnit> &units,
                                              uint64_t startTimestampUs) {
    streamgen::FramingOptions framing;
    framing.startTimestampUs = startTimestampUs;
    std::vector<uint8_t> stream;
    if (!streamgen::WriteFramedStream(units, framing, &stream)) return ::testing::AssertionFailure() << "no stream framed";
    for (size_t pos = 0; pos < stream.size(); pos += 16384) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(16384, stream.size() - pos));
        const uint32_t result = KALMO_InputDataToDecoder(handle, 0, stream.data() + pos, n);
        if (result != KALMO_OK) return ::testing::AssertionFailure() << "input at " << pos << " answered " << std::hex << result;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kalmo::test
