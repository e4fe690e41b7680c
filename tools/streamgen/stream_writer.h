// Stream writer: builds the recorder's video frames and audio packets and whole test streams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kalmo::streamgen {

constexpr size_t kVideoHeaderBytes = 24;
constexpr size_t kAudioHeaderBytes = 8;
constexpr char kFirstChannelChar = '0';
constexpr char kLastChannelChar = 'P';  // 17 channel characters
constexpr uint8_t kCodecG711 = 5;
constexpr uint8_t kCodecG726 = 2;
constexpr uint8_t kCodecAdpcm = 3;
constexpr uint16_t kG711FrameBytes = 160;  // 20 ms at 8 kHz

// Tag words (first four bytes, little-endian) with the channel byte cleared.
constexpr uint32_t kTagKeyFrame = 0x63643000;
constexpr uint32_t kTagOtherFrame = 0x63643100;
constexpr uint32_t kTagAudio = 0x62773100;

// Deterministic generator (splitmix64): the same seed gives the same stream on every machine.
class Prng {
public:
    explicit Prng(uint64_t seed) : m_state(seed) {}
    uint64_t next();
    // Uniform in [low, high]; low when high < low.
    uint32_t between(uint32_t low, uint32_t high);

private:
    uint64_t m_state;
};

// Headers with explicit field values, also for building damaged frames on purpose: the lengths
// need not match what follows.
std::array<uint8_t, kVideoHeaderBytes> videoHeader(char channel, bool key, uint32_t pictureLength,
                                                   uint16_t extensionLength, uint64_t timestampUs);
std::array<uint8_t, kAudioHeaderBytes> audioHeader(uint8_t firstByte, uint8_t codecKind, uint16_t frameLength,
                                                   uint16_t payloadLength);

// Appends header, extension and picture. False, with nothing appended, when the channel lies
// outside '0'..'P', the extension is longer than 65535 bytes or the picture longer than 2^32 - 1.
bool appendVideoFrame(std::vector<uint8_t> &out, char channel, bool key, uint64_t timestampUs,
                      const uint8_t *picture, size_t pictureLength, const uint8_t *extension = nullptr,
                      size_t extensionLength = 0);

// Appends an audio packet whose payload is frames of frameLength bytes back to back. With
// zeroForOneFrame and a payload of exactly one frame the payload field is written as 0 (the
// short form). False, with nothing appended, for codec kinds above 207 (the digit must fit a
// byte), frame length 0, or a payload longer than 65535 bytes.
bool appendAudioPacket(std::vector<uint8_t> &out, uint8_t firstByte, uint8_t codecKind, uint16_t frameLength,
                       const uint8_t *payload, size_t payloadLength, bool zeroForOneFrame = false);

// What a generated stream holds.
struct StreamSummary {
    uint64_t videoFrames = 0;
    uint64_t keyFrames = 0;
    uint64_t audioPackets = 0;
    uint64_t audioFrames = 0;
    uint64_t garbageBytes = 0;
    uint64_t oversizedFrames = 0;  // video frames longer than the 512000 bytes a reader accepts
    uint64_t bytes = 0;
};

// Shared by both kinds of generated stream. Channels are interleaved frame by frame, with the
// characters '0' upward; each channel has its own timestamps and group of pictures.
struct StreamOptions {
    uint32_t channels = 1;            // 1..17
    uint64_t seed = 1;
    uint32_t maxGarbage = 7;          // 0..maxGarbage bytes after each frame; they never form a tag
    uint32_t audioEvery = 3;          // a G.711 packet after every n-th frame of a channel; 0 = none
    uint64_t startTimestampUs = 0;
    uint32_t frameIntervalUs = 40000;
};

struct SyntheticOptions : StreamOptions {
    uint32_t frames = 250;            // video frames in all
    uint32_t gop = 25;                // key frame every gop frames of a channel; 0 = only the first
    uint32_t minPicture = 2048;       // picture sizes in bytes, uniform in [min, max]
    uint32_t maxPicture = 61440;
    uint32_t maxExtension = 16;       // extension block sizes, uniform in [0, max]
};

// Frames with pseudo-random pictures. False when an option is out of range.
bool makeSyntheticStream(const SyntheticOptions &options, std::vector<uint8_t> &out,
                         StreamSummary *summary = nullptr);

// One access unit of an Annex-B stream: [offset, offset + length), start codes included.
struct AnnexBUnit {
    size_t offset = 0;
    size_t length = 0;
    bool key = false;  // holds an IDR slice
};

// Splits an Annex-B byte stream into access units. A unit that already holds a slice ends
// before an access unit delimiter, a parameter set, an SEI or a slice whose first_mb_in_slice is
// 0. Bytes before the first start code are skipped.
std::vector<AnnexBUnit> splitAccessUnits(const uint8_t *data, size_t length);

// One video frame per access unit and channel, keyed by the unit's IDR slice. False when an
// option is out of range or the input holds no access unit.
bool makeH264Stream(const uint8_t *annexB, size_t length, const StreamOptions &options, std::vector<uint8_t> &out,
                    StreamSummary *summary = nullptr);

enum class FrameKind { Key, Other, Audio };

struct FrameView {
    FrameKind kind = FrameKind::Other;
    size_t offset = 0;   // of the header
    size_t length = 0;   // header included
    uint8_t firstByte = 0;  // the channel character of a video frame
    uint64_t timestampUs = 0;  // video only
};

// Walks a stream frame by frame, skipping bytes that hold no tag. Meant for streams this writer
// made: a tag inside garbage would be taken for a frame. A frame that runs past the end stops
// the walk; the number of bytes left from there goes to trailing.
std::vector<FrameView> splitFrames(const uint8_t *data, size_t length, size_t *trailing = nullptr);

}  // namespace kalmo::streamgen
