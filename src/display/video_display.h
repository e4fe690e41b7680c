// CVideoDisplay: a channel's main renderer. Until drawing into windows exists it only chooses
// its mode: surface mode (packed 4:2:2 pictures) for a window, failure without one.
#pragma once

#include <atomic>
#include <cstdint>

namespace kalmo {

// Bound to the channel's worker thread (Start, Stop, Draw); Mode may be read anywhere.
class CVideoDisplay {
public:
    static constexpr uint32_t kModeNone = 0;
    static constexpr uint32_t kModeRgb = 1;
    static constexpr uint32_t kModeSurface = 2;

    CVideoDisplay() = default;
    virtual ~CVideoDisplay() = default;
    CVideoDisplay(const CVideoDisplay &) = delete;
    CVideoDisplay &operator=(const CVideoDisplay &) = delete;

    // The mode chosen (1 or 2), or 0 when the renderer cannot start.
    uint32_t Start(void *window, int32_t width, int32_t height);
    void Stop();
    // One picture in the current mode (packed 4:2:2 or RGB 5:6:5 rows of width * 2 bytes).
    void Draw(const uint8_t *picture);
    uint32_t Mode() const { return m_mode.load(); }

private:
    std::atomic<uint32_t> m_mode{kModeNone};
    void *m_window = nullptr;
};

}  // namespace kalmo
