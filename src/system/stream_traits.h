// What the recorder's stream type and sub-type codes mean to the engines: one table, a row per
// code the library knows, looked up once when an engine or a channel is given its type.
#pragma once

#include <cstdint>

namespace kalmo {

// How a stream's channel numbers become live-engine slots.
enum class SlotRule : uint8_t {
    Modulo,  // the signed remainder modulo 32
    Plain,   // used unchanged; tagged frames go to the current channel
};

// Where tagged frames (frames the client separated and labelled) go.
enum class TaggedRoute : uint8_t {
    SlotZero,        // every tagged frame to slot 0
    TagChannel,      // the tag's low two bits name the slot
    CurrentChannel,  // the channel started last
};

// Wave format index of the channel's sound (wave output presets 0..5), or one of these.
constexpr int8_t kWaveFormatNone = -1;
constexpr int8_t kWaveFormatPlayer = 6;  // the audio decoder and player play the sound

struct StreamTraits {
    uint32_t type = 0;
    SlotRule slots = SlotRule::Modulo;
    TaggedRoute tagged = TaggedRoute::SlotZero;
    // H.264 frames: cut by the live engine from raw bytes; a channel starts its display at the
    // first decodable picture and never sends the queue-empty notice.
    bool h264 = false;
    // One picture source: display requests go to slot 0, size and picture to the first channel,
    // and a stop leaves the pacing timer running.
    bool singleSource = false;
    bool tagAudioIsVoice = false;   // tagged audio holds G.726 voice frames (codec kind 2)
    bool snapshots = false;         // KALMO_CaptureVideoImage has a picture to give
    bool showInfo = false;          // the information overlay setting applies
    bool soundAnswersOk = false;    // opening sound reports success (it opens on every type)
    bool adjacentRegionCorners = false;  // region messages keep the second corner next to the first
    int8_t waveFormat = kWaveFormatNone;
    int8_t waveFormatMuLaw = kWaveFormatNone;  // with the mu-law audio sub-type, where it differs
};

// Sub-type codes that change behaviour.
struct SubTypeTraits {
    uint32_t subType = 0;
    bool displaySlotZero = false;  // display requests go to slot 0
    bool muLawAudio = false;       // audio is mu-law (with the types that have waveFormatMuLaw)
};

// The row of a code; an unknown code gets the row of defaults (code 0). Rows live for the
// process, so engines keep a pointer to theirs.
const StreamTraits &TraitsOfStream(uint32_t type);
const SubTypeTraits &TraitsOfSubType(uint32_t subType);
// Wave format index of a stream and sub-type pair: 0..5, kWaveFormatPlayer or kWaveFormatNone.
int32_t WaveFormatOf(const StreamTraits &stream, const SubTypeTraits &sub);

}  // namespace kalmo
