// Stream type codes of the recorder that change how the engines treat a stream.
#pragma once

#include <cstdint>

namespace kalmo {

// Streams of H.264 frames: the live engine cuts them from raw bytes, and channels start their
// display at the first decodable picture.
constexpr bool IsH264StreamType(uint32_t type) {
    return type == 0x1000104 || type == 0x1000203 || type == 0x1000205 || type == 0x1000206 || type == 0x1000207 ||
           type == 0x1000209;
}

}  // namespace kalmo
