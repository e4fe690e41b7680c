// Recording-file writer: a 512-byte file header in either of its two layouts, lead bytes, then
// the framed stream of up to four channels, with the damage a file reader has to live with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "streamgen/streamgen.h"

namespace kalmo::streamgen {

constexpr size_t kRecordingHeaderBytes = 512;
constexpr size_t kRecordingChannels = 4;
constexpr uint8_t kRegionMarker = 0xAB;

enum class HeaderLayout {
    Device,       // layout A: a device model's number and id, frame-interval index, video standard
    Description,  // layout B: standard code, start and end date-time, PAL flag, stream entries
};

// Layout A. A reader takes its start and end time from the key frames (KeyFrameTime::Short).
struct DeviceHeader {
    uint32_t modelRow = 0;         // row of kDeviceModels: its model number goes to offset 140
                                   // (16 bits), its model id to 144 (12 bytes, zero-padded)
    uint8_t intervalIndex = 0;     // offset 132; 0..5 name an interval, others are written as given
    uint8_t standard = '0';        // offset 136; '0' PAL, anything else NTSC
};

// One 40-byte stream entry of layout B; its other 37 bytes are zero.
struct StreamEntry {
    uint8_t presence = 0;          // channel + 1; 0: entry unused
    uint8_t rateByte = 0;          // frame-rate code in the low five bits (written as given)
    uint8_t resolution = 0;        // resolution index
};

// Layout B. Date-times are written as given, so clamping fixtures (month 0, minute 75) work.
struct DescriptionHeader {
    uint8_t standardCode = 1;                       // offset 36
    std::optional<DateTimeBytes> start;             // 37..42; default the framing's startTime
    std::optional<DateTimeBytes> end;               // 43..48; default the start plus the time
                                                    // offset of the last frame, whole seconds
    uint8_t palFlag = 1;                            // offset 53; 0 NTSC
    std::optional<std::vector<StreamEntry>> entries;  // up to four at 100 + 40 i; default one
                                                      // per channel (presence channel + 1,
                                                      // rate code 0, resolution index 0)
};

// Five bytes at 16 + 32 * channel: the marker 0xAB, then the region's grid cells.
struct RegionRecord {
    uint32_t channel = 0;          // 0..3
    uint8_t firstColumn = 0, firstRow = 0, secondColumn = 0, secondRow = 0;
};

struct RecordingOptions {
    HeaderLayout layout = HeaderLayout::Description;
    DeviceHeader device;           // layout A only
    DescriptionHeader description; // layout B only
    std::vector<RegionRecord> regions;
    uint32_t leadBytes = 0;        // bytes 0x80..0xFF (never a tag) between header and first frame
    bool cutLastFrame = false;     // the file ends inside the last video frame, dropping what follows
    uint32_t lastFrameKeep = 0;    // bytes of that frame kept (at most its length - 1); 0: half
    FramingOptions framing;        // channel is the first channel's character, usually '0'
};

// What WriteRecording made. The pictures' offsets are file offsets. The framing's counts
// (audio packets and frames, garbage) are those of the stream before a cut.
struct RecordingSummary : FramedSummary {
    size_t firstFrameOffset = 0;        // 512 + lead bytes
    int64_t firstKeyFrameOffset = -1;   // the first key frame whose tag is whole; -1: none
    size_t totalBytes = 0;
    uint32_t channelMask = 0;           // bit c: video frames of channel character '0' + c
    uint32_t streamType = 0;            // layout A: the model row's codes
    uint32_t subType = 0;
    DateTimeBytes start = {};           // layout B: the date-times written
    DateTimeBytes end = {};
    std::vector<RegionRecord> regions;  // the records written, by channel
    bool cut = false;
    size_t cutAt = 0;                   // the file's size when cut: inside the last video frame
};

// Replaces *out by the recording file's bytes; list i of channels is channel
// framing.channel + i. Equal arguments give equal bytes. False, *out unchanged, for no list or
// more than four, framing that WriteFramedChannels refuses, a model row outside the table, more
// than four stream entries, a region of a channel outside 0..3 or given twice, a region of
// channel 1 in layout B (its marker would be the end time's second), a default end after a
// start that is no real date, a cut without a video frame, or a null out.
bool WriteRecording(const std::vector<std::vector<AccessUnit>> &channels, const RecordingOptions &options,
                    std::vector<uint8_t> *out, RecordingSummary *summary = nullptr);

// Units for the channels of a recording: channel c is EncodeH264 of options with seed
// options.seed + c, so every channel shows its own pictures. False with *error set as
// EncodeH264, and *out empty; also for no channel.
bool EncodeChannels(const VideoOptions &options, uint32_t channels, std::vector<std::vector<AccessUnit>> *out,
                    std::string *error);

}  // namespace kalmo::streamgen
