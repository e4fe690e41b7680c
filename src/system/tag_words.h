// Tag words of the recorder's frames: the first four bytes, little-endian, low byte cleared
// (the low byte is free for the channel), and the masks that read them.
#pragma once

#include <cstdint>

namespace kalmo {

constexpr uint32_t kTagKindMask = 0xFFFFFF00u;
constexpr uint32_t kTagKeyFrame = 0x63643000;
constexpr uint32_t kTagOtherFrame = 0x63643100;
constexpr uint32_t kTagAudio = 0x62773100;
constexpr uint32_t kTagRegion = 0x63643900;

constexpr bool IsKeyFrameTag(uint32_t tag) { return (tag & kTagKindMask) == kTagKeyFrame; }

}  // namespace kalmo
