// Frame cutter: walks the live input buffer from tag to tag and hands out whole frames.
#include "live/frame_cutter.h"

#include "system/systems.h"

namespace kalmo {
namespace {

constexpr uint32_t kAllKinds = CSystems::kKindKey | CSystems::kKindOther | CSystems::kKindAudio;
// Bytes kept when no tag is found: a tag may straddle the end of what has arrived.
constexpr size_t kKeptTail = 9;
// A video tag whose lengths are implausible is taken for damage; the search resumes this far on.
constexpr size_t kDamagedTagSkip = 12;
// Audio packets carry no timestamp of their own; each one moves the clock on by this (µs).
constexpr uint64_t kAudioPacketStep = 6600;

uint16_t ReadU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t ReadU32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t ReadU64(const uint8_t *p) { return ReadU32(p) | (static_cast<uint64_t>(ReadU32(p + 4)) << 32); }

// What one step of the walk decided.
struct Step {
    enum Action { kTake, kWait, kResync } action;
    size_t next;  // kTake: position after the frame; kWait: the tag; kResync: where to search again
};

Step CutVideo(const uint8_t *buffer, size_t tag, size_t end, CutterState &state, FrameSink &sink) {
    const uint8_t *frame = buffer + tag;
    if (end - tag < kVideoHeaderBytes) return {Step::kWait, tag};
    const uint64_t total = kVideoHeaderBytes + uint64_t{ReadU16(frame + 12)} + uint64_t{ReadU32(frame + 8)};
    if (total > kMaxVideoFrameBytes) return {Step::kResync, tag + kDamagedTagSkip};
    if (total > end - tag) return {Step::kWait, tag};
    const uint64_t timestamp = ReadU64(frame + 16);
    state.lastVideoTimestamp = timestamp;
    sink.OnVideoFrame(frame, static_cast<uint32_t>(total), ReadU32(frame), timestamp);
    return {Step::kTake, tag + static_cast<size_t>(total)};
}

// The packet must have arrived whole before anything is delivered or written back.
Step CutAudio(uint8_t *buffer, size_t tag, size_t end, CutterState &state, FrameSink &sink) {
    uint8_t *packet = buffer + tag;
    const uint32_t frameLength = ReadU16(packet + 4);
    const uint32_t declaredPayload = ReadU16(packet + 6);
    const uint32_t payload = declaredPayload != 0 ? declaredPayload : frameLength;  // 0 means one frame
    const uint64_t total = kAudioHeaderBytes + uint64_t{payload};
    if (total > end - tag) return {Step::kWait, tag};
    const Step taken{Step::kTake, tag + static_cast<size_t>(total)};
    if (!state.soundOpen || frameLength == 0) return taken;

    if (state.lastVideoTimestamp != 0) state.lastVideoTimestamp += kAudioPacketStep;
    if (declaredPayload == 0) {
        packet[6] = static_cast<uint8_t>(frameLength);
        packet[7] = static_cast<uint8_t>(frameLength >> 8);
    }
    const uint32_t codec = static_cast<uint32_t>(packet[1]) - '0';
    const uint32_t frames = payload / frameLength;
    for (uint32_t i = 0; i < frames; ++i) {
        sink.OnAudioFrame(packet + kAudioHeaderBytes + size_t{i} * frameLength, frameLength, codec,
                          state.lastVideoTimestamp);
    }
    return taken;
}

}  // namespace

size_t CutFrames(uint8_t *buffer, size_t start, size_t end, CutterState &state, FrameSink &sink) {
    if (buffer == nullptr || end <= start || end - start < kAudioHeaderBytes) return start;
    size_t pos = start;
    bool firstSearch = true;
    while (true) {
        uint32_t kind = (state.mode == 1 && firstSearch) ? CSystems::kKindKey : kAllKinds;
        firstSearch = false;
        const int64_t found = CSystems::FindFrameTag(buffer, pos, end, &kind);
        if (found < 0) return end - pos > kKeptTail ? end - kKeptTail : pos;

        const size_t tag = static_cast<size_t>(found);
        const Step step = kind == CSystems::kKindAudio ? CutAudio(buffer, tag, end, state, sink)
                                                       : CutVideo(buffer, tag, end, state, sink);
        pos = step.next;
        if (step.action == Step::kWait || end - pos < kAudioHeaderBytes) return pos;
    }
}

}  // namespace kalmo
