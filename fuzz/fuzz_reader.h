// Little-endian fields read off a fuzz input; zeros once it runs out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalmo::fuzz {

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_pos >= m_size; }
    uint32_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    int32_t s16() { return static_cast<int16_t>(byte() | byte() << 8); }
    uint32_t u32() { return byte() | byte() << 8 | byte() << 16 | byte() << 24; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

}  // namespace kalmo::fuzz
