// The stream type and sub-type table.
#include "system/stream_traits.h"

namespace kalmo {

namespace {

// Maps stream and sub-type codes to constant rows that steer the engines. row() sets the code and
// leaves the other traits at their defaults; the builders after it change only what a family of
// codes needs. The lookups scan the tables and fall back to a default row, and WaveFormatOf
// combines a row of each table.
constexpr StreamTraits row(uint32_t type) {
    StreamTraits t;
    t.type = type;
    return t;
}

constexpr StreamTraits plain() {  // channel numbers are slots; its own region layout
    StreamTraits t = row(0x1000101);
    t.slots = SlotRule::Plain;
    t.tagged = TaggedRoute::CurrentChannel;
    t.adjacentRegionCorners = true;
    t.waveFormat = 0;
    return t;
}

constexpr StreamTraits single() {
    StreamTraits t = row(0x1000102);
    t.singleSource = true;
    t.waveFormat = 1;
    return t;
}

constexpr StreamTraits taggedChannels(uint32_t type, int8_t waveFormat, int8_t muLaw) {
    StreamTraits t = row(type);
    t.tagged = TaggedRoute::TagChannel;
    t.waveFormat = waveFormat;
    t.waveFormatMuLaw = muLaw;
    return t;
}

// Works on a copy, so it can wrap any other builder.
constexpr StreamTraits withInfo(StreamTraits t) {
    t.showInfo = true;
    return t;
}

constexpr StreamTraits h264(uint32_t type, int8_t waveFormat, bool snapshots, bool soundOk) {
    StreamTraits t = row(type);
    t.h264 = true;
    t.waveFormat = waveFormat;
    t.snapshots = snapshots;
    t.soundAnswersOk = soundOk;
    return t;
}

constexpr StreamTraits voice() {
    StreamTraits t = row(0x1000301);
    t.tagAudioIsVoice = true;
    t.waveFormat = 3;
    return t;
}

// The h264() rows carry the same codes as IsH264StreamType in stream_types.h, so a change to one
// belongs in both.
constexpr StreamTraits kStreams[] = {
    plain(),
    single(),
    taggedChannels(0x1000103, 2, kWaveFormatNone),
    h264(0x1000104, 3, false, false),
    withInfo(taggedChannels(0x1000201, 2, 0)),
    withInfo(taggedChannels(0x1000202, 2, 0)),
    h264(0x1000203, 5, true, false),
    withInfo(taggedChannels(0x1000204, 2, 0)),
    h264(0x1000205, 3, false, false),
    h264(0x1000206, 5, false, true),
    h264(0x1000207, kWaveFormatPlayer, true, true),
    h264(0x1000209, kWaveFormatPlayer, true, true),
    voice(),
};

constexpr SubTypeTraits kSubTypes[] = {
    {0x1030606, true, false},
    {0x1030607, true, false},
    {0x2016100, false, true},
};

constexpr StreamTraits kUnknownStream{};
constexpr SubTypeTraits kUnknownSubType{};

}  // namespace

const StreamTraits &TraitsOfStream(uint32_t type) {
    // Iterates by reference because the address of the table row itself is handed out; a copy
    // would dangle.
    for (const StreamTraits &t : kStreams) {
        if (t.type == type) return t;
    }
    return kUnknownStream;
}

const SubTypeTraits &TraitsOfSubType(uint32_t subType) {
    for (const SubTypeTraits &t : kSubTypes) {
        if (t.subType == subType) return t;
    }
    return kUnknownSubType;
}

int32_t WaveFormatOf(const StreamTraits &stream, const SubTypeTraits &sub) {
    // Type 0x1000201 with sub-type 0x2016100 gives 0 instead of 2, while 0x1000103 with that
    // sub-type keeps 2 because its mu-law entry is kWaveFormatNone.
    if (sub.muLawAudio && stream.waveFormatMuLaw != kWaveFormatNone) return stream.waveFormatMuLaw;
    return stream.waveFormat;
}

}  // namespace kalmo
