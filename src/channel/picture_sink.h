// The picture sink: every picture a channel shows, handed over before it is drawn.
#pragma once

#include <cstdint>

namespace kalmo {

// One picture as a channel shows it. Pointers are valid during the sink's call only.
struct ShownPicture {
    void *window = nullptr;        // the channel's window (may be null)
    int32_t slot = 0;              // the channel's slot in its engine
    int32_t format = 0;            // 1 packed Y0 U Y1 V, 2 planar 4:2:0
    int32_t width = 0, height = 0;
    const uint8_t *plane[3] = {};  // format 1: plane[0] only
    int32_t pitch[3] = {};         // bytes
    uint64_t timestamp = 0;        // microseconds
    uint32_t sequence = 0;         // the channel's pictures so far; a repeat carries the repeated one's
    bool repeat = false;           // the last picture again (paused)
};

using PictureSink = void (*)(void *user, const ShownPicture &picture);

// Calls the sink, if one is set, on the calling (worker) thread. Several channels may publish
// at once; a sink that throws loses nothing but its own call.
void PublishPicture(const ShownPicture &picture);
bool PictureSinkSet();
// Replaces the sink; returns once no call of the old one runs. Refused (false) from a sink.
bool SetPictureSink(PictureSink sink, void *user);

}  // namespace kalmo
