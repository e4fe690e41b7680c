// libFuzzer harness for the frame cutter and tag finder on their own, with sound open or
// closed, so every branch of the cutter runs (through a live handle the audio branch needs a
// channel whose sound is open). The first input byte sets the mode and the sound flag; the
// rest is cut in one call, and what stays is cut again with a second part, as successive
// writes are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "live/frame_cutter.h"
#include "system/systems.h"

namespace {

// Touches every byte it is given, so a frame reaching past the buffer faults under ASan.
class CheckingSink : public kalmo::FrameSink {
public:
    void OnVideoFrame(const uint8_t *frame, uint32_t length, uint32_t, uint64_t) override { touch(frame, length); }
    void OnAudioFrame(const uint8_t *frame, uint32_t length, uint32_t, uint64_t) override { touch(frame, length); }
    uint32_t sum = 0;

private:
    void touch(const uint8_t *p, uint32_t length) {
        if (length > kalmo::kMaxVideoFrameBytes) std::abort();
        for (uint32_t i = 0; i < length; ++i) sum += p[i];
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    kalmo::CutterState state;
    state.mode = data[0] & 1;
    state.soundOpen = (data[0] & 2) != 0;
    const size_t split = 1 + (size - 1) * (data[0] >> 2) / 64;  // where the second write begins
    CheckingSink sink;

    std::vector<uint8_t> first(data + 1, data + split);
    const size_t consumed = kalmo::CutFrames(first.data(), 0, first.size(), state, sink);
    if (consumed > first.size()) std::abort();

    std::vector<uint8_t> second(first.begin() + static_cast<std::ptrdiff_t>(consumed), first.end());
    second.insert(second.end(), data + split, data + size);
    const size_t again = kalmo::CutFrames(second.data(), 0, second.size(), state, sink);
    if (again > second.size()) std::abort();

    uint32_t kind = data[0] & 7;
    const int64_t at = kalmo::CSystems::FindFrameTag(second.data(), 0, second.size(), &kind);
    if (at >= 0 && static_cast<size_t>(at) + 8 > second.size()) std::abort();
    return 0;
}
