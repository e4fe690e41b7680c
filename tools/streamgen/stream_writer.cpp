// Stream writer: frame layouts, synthetic and H.264 streams, and a reader for what it wrote.
#include "streamgen/stream_writer.h"

#include <cstring>

namespace kalmo::streamgen {
namespace {

// Lays out video frames and audio packets byte by byte, builds whole streams from them and splits
// such streams again. makeSyntheticStream and makeH264Stream follow one pattern: check the
// options, seed one Prng, then append a video frame, count it and let Tail add garbage and audio.
// Tail draws from the same generator as the pictures, so the order of draws decides the bytes that
// follow. splitFrames reads the finished bytes back through the same header offsets.
constexpr uint32_t kMaxChannels = kLastChannelChar - kFirstChannelChar + 1;
constexpr size_t kMaxVideoFrameBytes = 512000;
constexpr uint32_t kAudioFramesPerPacket = 2;

void putLe16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void putLe64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by 24
// would reach the sign bit.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t le64(const uint8_t *p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Bytes 0x80..0xFF: no tag can be formed from them, as every tag byte is ASCII. Used for
// garbage and for G.711 payloads, so a reader that scans them never finds a false frame.
void appendHighBytes(std::vector<uint8_t> &out, size_t count, Prng &rng) {
    // One draw per byte, of which the low seven bits are kept.
    for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(0x80 | (rng.next() & 0x7F)));
}

// Takes eight bytes from each draw and one draw for each byte left over: 19 bytes cost 2 + 3 = 5
// draws. Changing this grouping changes the rest of the stream for a given seed.
void appendRandomBytes(std::vector<uint8_t> &out, size_t count, Prng &rng) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t v = rng.next();
        uint8_t word[8];
        putLe64(word, v);
        out.insert(out.end(), word, word + 8);
    }
    for (; i < count; ++i) out.push_back(static_cast<uint8_t>(rng.next()));
}

// Zero channels must be refused here, because makeSyntheticStream divides by the channel count;
// the upper limit keeps channelChar within the characters that appendVideoFrame accepts.
bool validStreamOptions(const StreamOptions &options) {
    return options.channels >= 1 && options.channels <= kMaxChannels;
}

char channelChar(uint32_t channel) { return static_cast<char>(kFirstChannelChar + channel); }

// What a generated stream appends after each video frame: garbage, then every audioEvery-th
// frame of the channel a G.711 packet covering that channel's time since its last packet.
class Tail {
public:
    // Keeps references, so the options, generator and summary must outlive this object.
    Tail(const StreamOptions &options, Prng &rng, StreamSummary &summary)
        : m_options(options), m_rng(rng), m_summary(summary) {}

    void afterVideoFrame(std::vector<uint8_t> &out, uint32_t channel, uint64_t channelFrame) {
        appendGarbage(out);
        // With audioEvery 3, frames 2, 5, 8 and so on of the channel are followed by a packet.
        if (m_options.audioEvery == 0 || (channelFrame + 1) % m_options.audioEvery != 0) return;
        // Every fourth packet uses the short form: payload field 0, one frame.
        bool shortForm = m_summary.audioPackets % 4 == 3;
        // The packet count runs over all channels together, so counting from 0, packets 3, 7 and
        // 11 of the whole stream carry one frame.
        uint32_t frames = shortForm ? 1 : kAudioFramesPerPacket;
        std::vector<uint8_t> payload;
        appendHighBytes(payload, static_cast<size_t>(frames) * kG711FrameBytes, m_rng);
        appendAudioPacket(out, static_cast<uint8_t>(channelChar(channel)), kCodecG711, kG711FrameBytes,
                          payload.data(), payload.size(), shortForm);
        m_summary.audioPackets += 1;
        m_summary.audioFrames += frames;
        appendGarbage(out);
    }

private:
    void appendGarbage(std::vector<uint8_t> &out) {
        // With maxGarbage 0, between() returns without drawing, so the generator does not advance.
        uint32_t count = m_rng.between(0, m_options.maxGarbage);
        appendHighBytes(out, count, m_rng);
        m_summary.garbageBytes += count;
    }

    const StreamOptions &m_options;
    Prng &m_rng;
    StreamSummary &m_summary;
};

void countVideo(StreamSummary &summary, bool key, size_t frameBytes) {
    summary.videoFrames += 1;
    summary.keyFrames += key ? 1 : 0;
    // frameBytes includes the header and the extension. An oversized frame is counted but still
    // written.
    summary.oversizedFrames += frameBytes > kMaxVideoFrameBytes ? 1 : 0;
}

uint64_t timestampOf(const StreamOptions &options, uint64_t channelFrame) {
    return options.startTimestampUs + channelFrame * options.frameIntervalUs;
}

// Annex-B NAL unit: [start, end) covers its start code; payload is the first byte after it.
struct Nal {
    size_t start = 0;
    size_t payload = 0;
    size_t end = 0;
};

// Position of the next 00 00 01 at or after from, or length.
size_t findStartCode(const uint8_t *data, size_t length, size_t from) {
    // Writing the bound as i + 3 <= length keeps inputs shorter than three bytes from wrapping
    // below zero.
    for (size_t i = from; i + 3 <= length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return length;
}

// Finds all start codes first, then cuts between neighbours. For 00 00 00 01 67 AA 00 00 00 01 68
// BB the codes lie at 1 and 7, which gives the units [0, 6) and [6, 12) with payloads at 4 and 10.
std::vector<Nal> splitNals(const uint8_t *data, size_t length) {
    std::vector<size_t> codes;
    for (size_t c = findStartCode(data, length, 0); c < length; c = findStartCode(data, length, c + 3)) {
        codes.push_back(c);
    }
    std::vector<Nal> nals;
    for (size_t k = 0; k < codes.size(); ++k) {
        Nal nal;
        // A zero byte just before 00 00 01 makes it a four-byte start code of this unit.
        nal.start = (codes[k] > 0 && data[codes[k] - 1] == 0) ? codes[k] - 1 : codes[k];
        nal.payload = codes[k] + 3;
        bool last = k + 1 == codes.size();
        size_t next = last ? length : codes[k + 1];
        // The zero that belongs to the next unit's four-byte start code is left out here, so
        // neighbouring units do not overlap.
        nal.end = (!last && data[next - 1] == 0) ? next - 1 : next;
        // Dropping empty units lets callers read the NAL header at payload without a bounds check.
        if (nal.payload < nal.end) nals.push_back(nal);
    }
    return nals;
}

enum NalType : uint8_t {
    kNalSlice = 1,
    kNalIdrSlice = 5,
    kNalSei = 6,
    kNalSps = 7,
    kNalPps = 8,
    kNalDelimiter = 9,
};

bool isSlice(uint8_t type) { return type == kNalSlice || type == kNalIdrSlice; }

// NAL types that open a new access unit once the current one holds a slice.
bool opensUnit(uint8_t type) {
    return type == kNalSei || type == kNalSps || type == kNalPps || type == kNalDelimiter ||
           (type >= 14 && type <= 18);
}

// first_mb_in_slice is ue(v) and 0 is coded as a single 1 bit.
bool firstSliceOfPicture(const uint8_t *data, const Nal &nal) {
    // The NAL header takes one byte, so the slice header starts at payload + 1. A byte of 0x88 has
    // its top bit set and starts a picture; 0x40 does not.
    return nal.payload + 1 < nal.end && (data[nal.payload + 1] & 0x80) != 0;
}

}  // namespace

uint64_t Prng::next() {
    // The state advances by a constant before it is mixed, so a seed of 0 works like any other.
    m_state += 0x9E3779B97F4A7C15ull;
    uint64_t z = m_state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint32_t Prng::between(uint32_t low, uint32_t high) {
    // An empty or one-value range costs no draw, which matters to callers that rely on the order
    // of draws.
    if (high <= low) return low;
    // Computed in 64 bits: for 0..UINT32_MAX the span is 2^32, which would become 0 in 32 bits and
    // make the modulo divide by zero.
    uint64_t span = static_cast<uint64_t>(high) - low + 1;
    return low + static_cast<uint32_t>(next() % span);
}

std::array<uint8_t, kVideoHeaderBytes> videoHeader(char channel, bool key, uint32_t pictureLength,
                                                   uint16_t extensionLength, uint64_t timestampUs) {
    // Starts zeroed, so bytes 14 and 15, which nothing below sets, are 0.
    std::array<uint8_t, kVideoHeaderBytes> h{};
    h[0] = static_cast<uint8_t>(channel);
    // Note the sense: '0' marks a key frame and '1' any other.
    h[1] = key ? '0' : '1';
    std::memcpy(&h[2], "dcH264", 6);
    putLe32(&h[8], pictureLength);
    putLe16(&h[12], extensionLength);
    putLe64(&h[16], timestampUs);
    return h;
}

std::array<uint8_t, kAudioHeaderBytes> audioHeader(uint8_t firstByte, uint8_t codecKind, uint16_t frameLength,
                                                   uint16_t payloadLength) {
    std::array<uint8_t, kAudioHeaderBytes> h{};
    h[0] = firstByte;
    // Codec kind 5 becomes the character '5'. Kinds above 9 give characters past the digits, and
    // the byte wraps above 207, which appendAudioPacket refuses beforehand.
    h[1] = static_cast<uint8_t>('0' + codecKind);
    h[2] = 'w';
    h[3] = 'b';
    putLe16(&h[4], frameLength);
    putLe16(&h[6], payloadLength);
    return h;
}

bool appendVideoFrame(std::vector<uint8_t> &out, char channel, bool key, uint64_t timestampUs,
                      const uint8_t *picture, size_t pictureLength, const uint8_t *extension,
                      size_t extensionLength) {
    // All tests come before the first insertion, so a refused frame leaves out unchanged. Neither
    // picture nor extension may point into out, as growing it can move its storage.
    if (channel < kFirstChannelChar || channel > kLastChannelChar) return false;
    if (extensionLength > UINT16_MAX || pictureLength > UINT32_MAX) return false;
    // A null pointer is fine for a zero length, since data() of an empty vector may be null.
    if ((pictureLength != 0 && picture == nullptr) || (extensionLength != 0 && extension == nullptr)) return false;
    auto header = videoHeader(channel, key, static_cast<uint32_t>(pictureLength),
                              static_cast<uint16_t>(extensionLength), timestampUs);
    out.insert(out.end(), header.begin(), header.end());
    // The extension goes between header and picture; splitFrames counts on the two lengths being
    // added after the header.
    if (extensionLength != 0) out.insert(out.end(), extension, extension + extensionLength);
    if (pictureLength != 0) out.insert(out.end(), picture, picture + pictureLength);
    return true;
}

bool appendAudioPacket(std::vector<uint8_t> &out, uint8_t firstByte, uint8_t codecKind, uint16_t frameLength,
                       const uint8_t *payload, size_t payloadLength, bool zeroForOneFrame) {
    if (codecKind > 0xFF - '0' || frameLength == 0 || payloadLength > UINT16_MAX) return false;
    if (payloadLength != 0 && payload == nullptr) return false;
    uint16_t field = static_cast<uint16_t>(payloadLength);
    // A payload field of 0 tells the reader to take frameLength as the payload size, so the field
    // may be cleared only when the two are equal.
    if (zeroForOneFrame && payloadLength == frameLength) field = 0;
    auto header = audioHeader(firstByte, codecKind, frameLength, field);
    out.insert(out.end(), header.begin(), header.end());
    if (payloadLength != 0) out.insert(out.end(), payload, payload + payloadLength);
    return true;
}

bool makeSyntheticStream(const SyntheticOptions &options, std::vector<uint8_t> &out, StreamSummary *summary) {
    if (!validStreamOptions(options) || options.minPicture > options.maxPicture ||
        options.maxExtension > UINT16_MAX) {
        return false;
    }
    StreamSummary counts;
    Prng rng(options.seed);
    Tail tail(options, rng, counts);
    // out is appended to, not cleared; begin keeps earlier contents out of the byte count.
    size_t begin = out.size();
    std::vector<uint8_t> picture;
    std::vector<uint8_t> extension;
    for (uint32_t i = 0; i < options.frames; ++i) {
        // Round robin: with two channels, i = 5 is frame 2 of channel 1.
        uint32_t channel = i % options.channels;
        uint64_t channelFrame = i / options.channels;
        bool key = options.gop == 0 ? channelFrame == 0 : channelFrame % options.gop == 0;
        picture.clear();
        // Draws run in a fixed order: picture size, picture bytes, extension size, extension
        // bytes, then the tail. Reordering them gives another stream for the same seed.
        appendRandomBytes(picture, rng.between(options.minPicture, options.maxPicture), rng);
        extension.clear();
        appendRandomBytes(extension, rng.between(0, options.maxExtension), rng);
        // The result can be ignored, because the option checks above already keep channel,
        // extension and picture within the limits.
        appendVideoFrame(out, channelChar(channel), key, timestampOf(options, channelFrame), picture.data(),
                         picture.size(), extension.data(), extension.size());
        countVideo(counts, key, kVideoHeaderBytes + extension.size() + picture.size());
        tail.afterVideoFrame(out, channel, channelFrame);
    }
    counts.bytes = out.size() - begin;
    if (summary != nullptr) *summary = counts;
    return true;
}

std::vector<AnnexBUnit> splitAccessUnits(const uint8_t *data, size_t length) {
    std::vector<AnnexBUnit> units;
    if (data == nullptr) return units;
    bool open = false;
    bool hasSlice = false;
    AnnexBUnit current;
    for (const Nal &nal : splitNals(data, length)) {
        uint8_t type = data[nal.payload] & 0x1F;
        // Needs a slice in the current unit, so parameter sets and SEI ahead of the first slice
        // stay with it: SPS, PPS, IDR, P, P with each slice starting a picture gives three units.
        bool split = hasSlice && ((isSlice(type) && firstSliceOfPicture(data, nal)) || opensUnit(type));
        if (open && split) {
            current.length = nal.start - current.offset;
            units.push_back(current);
            open = false;
        }
        if (!open) {
            current = AnnexBUnit{};
            current.offset = nal.start;
            open = true;
            hasSlice = false;
        }
        hasSlice = hasSlice || isSlice(type);
        current.key = current.key || type == kNalIdrSlice;
        current.length = nal.end - current.offset;
    }
    // Closes the last unit; trailing units without a slice, such as a lone parameter set, are
    // dropped.
    if (open && hasSlice) units.push_back(current);
    return units;
}

bool makeH264Stream(const uint8_t *annexB, size_t length, const StreamOptions &options, std::vector<uint8_t> &out,
                    StreamSummary *summary) {
    if (!validStreamOptions(options)) return false;
    // A null input gives no units and so ends as false below.
    std::vector<AnnexBUnit> units = splitAccessUnits(annexB, length);
    if (units.empty()) return false;
    StreamSummary counts;
    Prng rng(options.seed);
    Tail tail(options, rng, counts);
    size_t begin = out.size();
    for (size_t u = 0; u < units.size(); ++u) {
        for (uint32_t channel = 0; channel < options.channels; ++channel) {
            // All channels carry the same pictures, and the unit number serves as the channel's
            // frame number for timestamps and audio.
            const AnnexBUnit &unit = units[u];
            appendVideoFrame(out, channelChar(channel), unit.key, timestampOf(options, u), annexB + unit.offset,
                             unit.length);
            countVideo(counts, unit.key, kVideoHeaderBytes + unit.length);
            tail.afterVideoFrame(out, channel, u);
        }
    }
    counts.bytes = out.size() - begin;
    if (summary != nullptr) *summary = counts;
    return true;
}

std::vector<FrameView> splitFrames(const uint8_t *data, size_t length, size_t *trailing) {
    std::vector<FrameView> frames;
    size_t pos = 0;
    if (data == nullptr) length = 0;
    // Eight bytes cover a whole audio header and also the video tag, so the tests below stay
    // within the data.
    while (pos + kAudioHeaderBytes <= length) {
        const uint8_t *p = data + pos;
        bool video = p[0] >= kFirstChannelChar && p[0] <= kLastChannelChar && (p[1] == '0' || p[1] == '1') &&
                     std::memcmp(p + 2, "dcH264", 6) == 0;
        bool audio = !video && p[2] == 'w' && p[3] == 'b';
        if (!video && !audio) {
            ++pos;
            continue;
        }
        FrameView frame;
        frame.offset = pos;
        frame.firstByte = p[0];
        if (video) {
            // A video tag was found but its 24-byte header is cut off, so the lengths cannot be
            // read.
            if (length - pos < kVideoHeaderBytes) break;
            frame.kind = p[1] == '0' ? FrameKind::Key : FrameKind::Other;
            frame.length = kVideoHeaderBytes + le16(p + 12) + static_cast<size_t>(le32(p + 8));
            frame.timestampUs = le64(p + 16);
        } else {
            uint16_t payload = le16(p + 6);
            frame.kind = FrameKind::Audio;
            // Payload field 0 is the short form, one frame of the length given at byte 4. The
            // header size is added in any case, so pos always moves on.
            frame.length = kAudioHeaderBytes + (payload == 0 ? le16(p + 4) : payload);
        }
        if (frame.length > length - pos) break;
        frames.push_back(frame);
        pos += frame.length;
    }
    // Counts a cut-off frame, but also the last bytes, too few for a header, that were never
    // examined: 10 garbage bytes at the end leave 7.
    if (trailing != nullptr) *trailing = length - pos;
    return frames;
}

}  // namespace kalmo::streamgen
