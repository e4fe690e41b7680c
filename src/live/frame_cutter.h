// Frame cutter: cuts the recorder's raw byte stream into video frames and audio frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/tag_words.h"

namespace kalmo {

constexpr uint32_t kMaxVideoFrameBytes = 512000;  // longer totals are taken for damage
constexpr size_t kVideoHeaderBytes = 24;
constexpr size_t kAudioHeaderBytes = 8;

// Where cut frames go. Called with the engine lock held; must not call back into the engine.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // One whole video frame (header, extension and picture) with its tag word and timestamp.
    virtual void OnVideoFrame(const uint8_t *frame, uint32_t length, uint32_t tag, uint64_t timestamp) = 0;
    // One audio frame of a packet with its codec kind (codec digit - '0').
    virtual void OnAudioFrame(const uint8_t *frame, uint32_t length, uint32_t codec, uint64_t timestamp) = 0;
};

// What the cutter reads and updates of its engine.
struct CutterState {
    uint32_t mode = 0;               // write mode: 1 starts this call at a key frame
    bool soundOpen = false;          // audio packets are skipped while false
    uint64_t lastVideoTimestamp = 0; // updated by every video frame, advanced by audio packets
};

// Cuts buffer[start, end). Returns the consumed position (start <= result <= end): the bytes
// from there on must be kept for the next call. Audio packets whose payload length is 0 get
// it written back as the frame length, so the buffer is modified in place.
size_t CutFrames(uint8_t *buffer, size_t start, size_t end, CutterState &state, FrameSink &sink);

}  // namespace kalmo
