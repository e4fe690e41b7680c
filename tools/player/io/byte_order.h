// Little-endian fields of the file formats the player reads and writes.
#pragma once

#include <cstdint>
#include <vector>

namespace kalmo::player {

// Converts between integers and little-endian bytes by shifting, so neither the host's byte order
// nor the pointer's alignment matters. The 32-bit functions are built from the 16-bit ones, low
// half first.
inline uint16_t readLe16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The high half is widened to unsigned before the shift, as 0x8000 and above would not fit a
// signed int.
inline uint32_t readLe32(const uint8_t *p) { return readLe16(p) | static_cast<uint32_t>(readLe16(p + 2)) << 16; }

// Stores the low 16 bits and ignores the rest, which putLe32 relies on.
inline void putLe16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(uint8_t *p, uint32_t v) {
    putLe16(p, v);
    putLe16(p + 2, v >> 16);
}

inline void appendLe16(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void appendLe32(std::vector<uint8_t> &out, uint32_t v) {
    appendLe16(out, v);
    appendLe16(out, v >> 16);
}

}  // namespace kalmo::player
