// Stream generator: moving test pictures encoded to H.264 access units, and recorder streams
// framed from them (timestamps, extension blocks, audio, garbage, damage, size changes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "streamgen/stream_writer.h"

namespace kalmo::streamgen {

struct VideoOptions {
    int32_t width = 352, height = 288;   // any even size, 2..8192
    int32_t fps = 25;                    // 1..240
    int32_t frames = 50;                 // >= 1
    int32_t gop = 25;                    // 1 = every frame intra
    std::string profile = "baseline";    // "baseline", "main", "high"
    int32_t bitrateKbps = 0;             // 0: constant quality (crf 23)
    int32_t slices = 1;                  // 1..64 per picture (the encoder caps it at the macroblock rows)
    int32_t skipFrames = 0;              // drop the first n encoded units from the result, 0..frames
    uint32_t seed = 1;                   // picture content (moving, deterministic, every frame differs)
    std::string preset = "veryfast";     // encoder speed preset; changes the bits, never the pictures
};

struct AccessUnit {
    std::vector<uint8_t> bytes;          // Annex-B, SPS/PPS before every IDR
    bool key = false;                    // holds an IDR
    uint32_t index = 0;                  // frame number in display order (no B-frames: = decode order)
    uint32_t segment = 0;                // EncodeSegments: which entry of its list made this unit
};

// Moving pictures encoded by libx264 through libavcodec: threads=1, no B-frames, no scene-cut key
// frames, key frame every gop frames, repeat headers. False with *error set when the encoder
// refuses the options. On success *out holds frames - skipFrames units, indices skipFrames
// upward; on failure it is left empty.
// With KALMO_H264_RECORD_DIR set, every encode is also stored there as <key>.h264u, key = 16 hex
// digits hashing every option that changes the units. With KALMO_H264_REPLAY_DIR set, or when
// libavcodec has no libx264 encoder (the Windows build), the units are read from that folder's
// <key>.h264u instead; a missing file fails with an error naming the key and the options.
bool EncodeH264(const VideoOptions &options, std::vector<AccessUnit> *out, std::string *error);

// The record and replay behind EncodeH264, for units encoded elsewhere (a test's own encoder
// settings) under a key of the caller's (KeyHash of every setting, streamgen/replay_store.h).
// True when units are replayed here instead of encoded: KALMO_H264_REPLAY_DIR is set or there
// is no libx264 encoder.
bool UnitsReplayed();
// Stores the units as <key>.h264u in KALMO_H264_RECORD_DIR; true without doing anything when it
// is unset.
bool RecordUnits(const std::string &key, const std::vector<AccessUnit> &units, std::string *error);
// Reads <key>.h264u from KALMO_H264_REPLAY_DIR; false, *out empty and *error naming the key and
// what (the settings in words) when it is unset, missing or damaged.
bool ReplayUnits(const std::string &key, const std::string &what, std::vector<AccessUnit> *out, std::string *error);

// The raw picture of frame index (I420, tightly packed: Y w*h, U, V (w/2*h/2)), as fed to the
// encoder. Empty for a size EncodeH264 refuses.
std::vector<uint8_t> SourcePicture(const VideoOptions &options, uint32_t index);

// Encodes each entry in turn and concatenates the units (every segment starts with a key frame
// unless its skipFrames drops it). AccessUnit::segment names the entry, AccessUnit::index stays
// the frame number within it, so SourcePicture(segments[u.segment], u.index) is its picture.
bool EncodeSegments(const std::vector<VideoOptions> &segments, std::vector<AccessUnit> *out, std::string *error);

// Date-time of a recording: year - 2000, month, day, hour, minute, second.
using DateTimeBytes = std::array<uint8_t, 6>;

// dateTime plus seconds on the plain calendar (no time zone, no leap seconds). False, *out
// unchanged, when dateTime is no real date and time (month 1..12, day within its month, hour
// below 24, minute and second below 60) or the result lies past the year 2255.
bool AddSeconds(const DateTimeBytes &dateTime, uint64_t seconds, DateTimeBytes *out);

// Where a key frame's head carries the key frame's date-time (BCD bytes: tens in the high
// nibble). The date-time is FramingOptions::startTime plus the frame's offset from its
// channel's first frame, whole seconds.
enum class KeyFrameTime {
    None,
    // Second | minute << 8 as the extension length (head bytes 12..13) and the hour at byte 14.
    // The frame then carries that many extension bytes (0x80..0xFF, never a tag), so its
    // length stays consistent and every cutter reads it as a whole frame; byte 16 keeps the
    // timestamp.
    Short,
    // Six bytes over the length fields: month 8, year 9, second 10, minute 11, hour 12, day 13.
    // The head then no longer gives the frame's length (a cutter takes it for damage or waits
    // for bytes that never come): for reader fixtures only, never for streams that are played.
    Full,
};

// How access units become recorder frames. Randomness (garbage lengths, damage) comes from seed
// alone, so equal options give equal bytes.
struct FramingOptions {
    char channel = '0';                  // '0'..'P'; WriteFramedChannels: the first channel
    uint64_t startTimestampUs = 0;       // timestamp of the first frame
    uint32_t frameIntervalUs = 40000;    // between frames; 1000000 / fps
    uint16_t extensionBytes = 0;         // extension block of every video frame (pseudo-random bytes)
    uint32_t audioEvery = 0;             // a G.711 packet after every n-th video frame; 0 = none
    bool voiceAudio = false;             // the packets hold frames of a 440 Hz tone instead of
                                         // random 160-byte frames, of voiceCodec:
    uint8_t voiceCodec = 5;              // 5 mu-law voice frames (164 bytes), 2 G.726 32 kbit/s
                                         // voice frames (84), 3 IMA ADPCM frames (84, 161 samples)
    uint32_t maxGarbage = 0;             // 0..maxGarbage bytes (0x80..0xFF, never a tag) after each frame
    double damageRate = 0;               // share of pictures with bytes flipped inside their slice data
    double truncateRate = 0;             // share of pictures cut to half (the header gives the cut length)
    uint64_t seed = 1;
    // Key-frame date-times; with Short the key frames' extension is the time's, not extensionBytes.
    KeyFrameTime keyTimes = KeyFrameTime::None;
    DateTimeBytes startTime = {26, 1, 1, 0, 0, 0};  // of each channel's first frame; year 0..99
    bool fullFormMonthBit = false;       // Full: also sets bit 7 of the month byte
    // Pictures (numbers in stream order, as in FramedSummary::pictures) whose tag is broken: one
    // of the bytes "dcH264" gets its bit 5 flipped, so no tag finder sees the frame. Lengths and
    // content stay, so the bytes are still a whole frame to anyone who knows where it lies.
    std::vector<uint32_t> brokenHeads;
    double brokenHeadRate = 0;           // share of the other pictures broken the same way
    // Pictures padded with zero bytes (H.264 trailing zeros) to a payload of 512001 bytes: over
    // the 512000 bytes that cutters accept from one frame.
    std::vector<uint32_t> oversized;
};

constexpr uint32_t kOversizedPayloadBytes = 512001;

// What WriteFramedStream made of one access unit.
struct FramedPicture {
    size_t offset = 0;                   // of the video header in the stream
    size_t length = 0;                   // header, extension and picture as written
    uint64_t timestampUs = 0;
    char channel = '0';
    uint32_t unit = 0;                   // index of the unit in its channel's list
    bool key = false;
    bool damaged = false;                // bytes flipped
    bool truncated = false;
    bool brokenHead = false;             // tag broken (FramingOptions::brokenHeads)
    bool oversized = false;              // padded past 512000 bytes
    bool timed = false;                  // a key frame carrying time (keyTimes not None)
    DateTimeBytes time = {};             // the date-time it carries
};

struct FramedSummary {
    std::vector<FramedPicture> pictures; // one per access unit, in order
    uint64_t audioPackets = 0;
    uint64_t audioFrames = 0;            // 160-byte G.711 frames (codec kind 5) in all packets
    uint64_t garbageBytes = 0;
};

// Appends one video frame per access unit (kind '0' for key units), each followed by garbage,
// and every audioEvery-th by an audio packet covering the time since the previous one (20 ms
// frames, at least one). False, with nothing appended, for a bad channel, a rate outside 0..1,
// a zero interval with more than one unit, a picture longer than 2^32 - 1, key times that are
// not real dates or run past the year 2099, or a null out.
bool WriteFramedStream(const std::vector<AccessUnit> &units, const FramingOptions &options,
                       std::vector<uint8_t> *out, FramedSummary *summary = nullptr);

// Several channels in one stream: list i is channel options.channel + i with its own
// timestamps, key times, audio packets and voice encoder; frames are interleaved round robin
// (frame k of every channel before frame k + 1 of any; a list that has run out is passed over).
// With one list the bytes equal WriteFramedStream's. False as there, also for no list or a
// last channel past 'P'.
bool WriteFramedChannels(const std::vector<std::vector<AccessUnit>> &channels, const FramingOptions &options,
                         std::vector<uint8_t> *out, FramedSummary *summary = nullptr);

// 1000000 / fps rounded to the nearest microsecond; 0 for fps <= 0.
uint32_t FrameIntervalUs(int32_t fps);

}  // namespace kalmo::streamgen
