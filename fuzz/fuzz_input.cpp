// libFuzzer harness for a live decoder handle: raw stream bytes, separated frames and control
// calls in any order, through the exported C interface only. Input layout: fuzz_input_format.h.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input_format.h"
#include "kalmo.h"
#include "kalmo_host.h"

namespace fi = kalmo::fuzzinput;

namespace {

// One input's state. startChannel spends the budget in starts, and lastChannel changes only on a
// successful start, so it stays 0 when none succeeds.
struct Session {
    KALMO_HANDLE handle = nullptr;
    size_t starts = 0;
    int32_t lastChannel = 0;
};

void startChannel(Session &s, int32_t channel) {
    if (s.starts >= fi::kMaxStarts) return;
    // Counted before the call, so a refused start spends the budget too.
    ++s.starts;
    KALMO_HWND window = nullptr;
    if (KALMO_StartPlay(s.handle, &window, 1, &channel, 1, 0) == KALMO_OK) s.lastChannel = channel;
}

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The remainders fold the argument byte into a small range: with % 17, 16 stays 16 and 17 becomes
// 0.
void control(Session &s, uint8_t op, uint8_t arg) {
    int32_t width = 0;
    int32_t height = 0;
    kalmo_host_channel_stats stats;
    switch (op) {
    case fi::kCtlStart: startChannel(s, arg % 34); break;  // 32 and 33 are edge cases
    case fi::kCtlStop: KALMO_StopPlay(s.handle, arg % 17); break;
    case fi::kCtlOpenSound: KALMO_OpenSound(s.handle, arg % 17); break;
    case fi::kCtlCloseSound: KALMO_CloseSound(s.handle, arg % 17); break;
    // 257 spreads the byte evenly over 16 bits: 0 gives 0 and 255 gives 65535.
    case fi::kCtlVolume: KALMO_SetVolume(s.handle, arg % 17, static_cast<uint32_t>(arg) * 257u); break;
    case fi::kCtlVideoSize: KALMO_GetVideoSize(s.handle, &width, &height, arg % 34); break;
    case fi::kCtlStats: kalmo_host_get_channel_stats(s.handle, arg % 34, &stats); break;
    // runChunk passes sub & 7, which leaves just kCtlRate for this branch; the rate runs from 1 to
    // 200.
    default: KALMO_PCSetRate(s.handle, 1 + arg % 200); break;
    }
}

// The chunk is copied to a block of its own size, so a read past its end faults under ASan.
void runChunk(Session &s, const uint8_t *chunk, size_t size) {
    if (size == 0) return;
    uint8_t action = chunk[0] & 7;
    uint8_t sub = chunk[0] >> 3;
    std::vector<uint8_t> rest(chunk + 1, chunk + size);
    const uint8_t *p = rest.data();
    uint32_t n = static_cast<uint32_t>(rest.size());
    if (action <= 3) {
        KALMO_InputDataToDecoder(s.handle, 0, p, n);
    } else if (action == fi::kTagged && n >= 1) {
        // A second copy without the tag byte puts the data in a block of its own again; n == 1
        // sends a length of 0.
        std::vector<uint8_t> data(p + 1, p + n);
        // Action byte 0x0C holds action 4 and sub 1, so p[0] = 0x30 gives the tag 0x63643100 |
        // 0x30 = 0x63643130.
        KALMO_InputDataToDecoder(s.handle, fi::kTagKinds[sub & 3] | p[0], data.data(), n - 1);
    } else if (action == fi::kAnyTag && n >= 4) {
        std::vector<uint8_t> data(p + 4, p + n);
        KALMO_InputDataToDecoder(s.handle, le32(p), data.data(), n - 4);
    } else if (action == fi::kControl && n >= 1) {
        control(s, sub & 7, p[0]);
    } else if (action == fi::kNullData && n >= 1) {
        uint32_t tag = (sub & 1) != 0 ? fi::kTagKinds[(sub >> 1) & 3] : 0;
        // The added 1 keeps the length beside the null pointer from being 0: it runs from 1 to
        // 256.
        KALMO_InputDataToDecoder(s.handle, tag, nullptr, 1u + p[0]);
    }
}

// Next separator at or after from, or end.
size_t findSeparator(const uint8_t *data, size_t from, size_t end) {
    // A separator cut off by end does not count, and the bound keeps memcmp inside the body.
    for (size_t i = from; i + sizeof fi::kSeparator <= end; ++i) {
        if (std::memcmp(data + i, fi::kSeparator, sizeof fi::kSeparator) == 0) return i;
    }
    return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < fi::kParamBytes) return 0;
    const uint8_t *params = data + size - fi::kParamBytes;
    uint32_t streamType = fi::kStreamTypes[params[2] % fi::kStreamTypeCount];
    uint8_t channels = params[1];
    uint32_t subType = fi::kSubTypes[params[0] % fi::kSubTypeCount];

    Session s;
    s.handle = KALMO_OpenDecoder(streamType, subType, 0, (channels & fi::kBufferingDeep) != 0 ? 1 : 0);
    if (s.handle == nullptr) return 0;  // a refused setup is no finding
    for (int32_t channel = 0; channel < 4; ++channel) {
        if ((channels & (1u << channel)) != 0) startChannel(s, channel);
    }
    if ((channels & fi::kStartChannel32) != 0) startChannel(s, 32);
    // The remainder leaves channels 0..3 as they are and turns 32 into 0.
    if ((channels & fi::kOpenSound) != 0) KALMO_OpenSound(s.handle, s.lastChannel % 16);

    size_t end = size - fi::kParamBytes;
    size_t pos = 0;
    for (size_t chunks = 0; pos < end && chunks < fi::kMaxChunks; ++chunks) {
        size_t next = findSeparator(data, pos, end);
        runChunk(s, data + pos, next - pos);
        // With no further separator this passes end and stops the loop. Two separators in a row
        // give an empty chunk, which runChunk drops but the chunk budget counts.
        pos = next + sizeof fi::kSeparator;
    }
    KALMO_CloseDecoder(s.handle);
    return 0;
}
