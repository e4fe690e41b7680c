// Stream generator: test pictures, their H.264 encoding through libavcodec's libx264, framing.
#include "streamgen/streamgen.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "codecs/voice/qo_voice.h"
#include "streamgen/replay_store.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace kalmo::streamgen {
namespace {

// Draws moving test pictures, encodes them into H.264 access units and frames those units as a
// byte stream with optional damage, times and audio. EncodeH264 checks its options, then either
// replays stored units or runs openEncoder and encodeAll and offers the result to RecordUnits;
// EncodeSegments repeats this for each segment. WriteFramedStream and WriteFramedChannels both go
// through checkFraming before writeFrames, which relies on those checks. The random choices come
// from two generators seeded from one option, so the order of draws is part of the output.
constexpr int32_t kMaxSide = 8192;
constexpr int32_t kMaxFps = 240;
constexpr int32_t kMaxSlices = 64;
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalNonIdr = 1;
constexpr uint32_t kAudioFrameUs = 20000;  // one 160-byte G.711 frame at 8 kHz
constexpr size_t kSliceHeaderKeep = 8;     // bytes after a slice's NAL header left undamaged
constexpr uint32_t kFlipsPerDamage = 4;

// ---- Picture content ----

// Triangle wave of period 512 over 0..255: smooth, so the encoder sees gradients, not edges.
uint32_t triangle(uint32_t t) {
    // The mask gives t modulo 512, also for values that wrapped around in unsigned arithmetic. 255
    // and 256 both give 255, and 511 and 512 both give 0, so there is no jump.
    t &= 511;
    return t < 256 ? t : 511 - t;
}

// Position along [0, range] moving step by step and bouncing off both ends.
int32_t bounce(uint32_t t, int32_t range) {
    // A box as large as the picture has no room to move; returning here also avoids a modulo by
    // zero.
    if (range <= 0) return 0;
    // One round trip takes 2 x range steps: with range 10, step 12 is on the way back at 20 - 12 =
    // 8.
    uint32_t p = t % (2u * static_cast<uint32_t>(range));
    return static_cast<int32_t>(p <= static_cast<uint32_t>(range) ? p : 2u * static_cast<uint32_t>(range) - p);
}

// Geometry of frame index: a textured box that moves, and a row of cells showing the frame
// number in binary (16 bits), so consecutive frames always differ.
struct Scene {
    uint32_t index = 0;
    uint32_t phase = 0;
    int32_t boxX = 0, boxY = 0, boxW = 2, boxH = 2;
    int32_t cell = 2;

    Scene(const VideoOptions &options, uint32_t frame) : index(frame) {
        phase = options.seed * 97u;
        // Division binds tighter than &, so this is a sixth of the width rounded down to even: 100
        // gives 16. The minimum of 2 covers widths under 12.
        boxW = std::max(2, options.width / 6 & ~1);
        boxH = std::max(2, options.height / 6 & ~1);
        // Even positions and sizes line the box up with the 2x2 luma blocks that one chroma sample
        // covers, so its colour and brightness edges coincide.
        boxX = bounce(frame * 5u + options.seed * 13u, options.width - boxW) & ~1;
        boxY = bounce(frame * 3u + options.seed * 7u, options.height - boxH) & ~1;
        // Sixteen cells of about a 32nd of the width fill roughly the left half of the top rows.
        // Pictures narrower than 32 show just the lower bits, as the cell never gets smaller than
        // 2.
        cell = std::max(2, options.width / 32 & ~1);
    }

    bool inBox(int32_t x, int32_t y) const { return x >= boxX && x < boxX + boxW && y >= boxY && y < boxY + boxH; }

    // 0: not a counter cell, 1: bit clear, 2: bit set.
    int counterAt(int32_t x, int32_t y) const {
        int32_t bit = x / cell;
        if (y >= cell || bit >= 16) return 0;
        // The shift happens before the mask. The lowest bit is the leftmost cell: frame 5 lights
        // cells 0 and 2.
        return (index >> bit & 1u) != 0 ? 2 : 1;
    }

    uint8_t luma(int32_t x, int32_t y) const {
        int counter = counterAt(x, y);
        // Tested before the box, so a box passing through the top rows never hides the frame
        // number.
        if (counter != 0) return counter == 2 ? 235 : 16;
        // The 8x8 checks are measured from the box corner, so the texture travels with the box and
        // gives the encoder real motion.
        if (inBox(x, y)) return (((x - boxX) / 8 + (y - boxY) / 8) & 1) != 0 ? 235 : 170;
        uint32_t t = 2u * static_cast<uint32_t>(x) + static_cast<uint32_t>(y) + 3u * index + phase;
        // Scales 0..255 to the limited video range 16..235: a wave value of 128 gives 16 + 109 =
        // 125.
        return static_cast<uint8_t>(16 + triangle(t) * 219 / 255);
    }

    // Chroma sample (cx, cy) covers luma (2cx, 2cy).
    uint8_t cb(int32_t cx, int32_t cy) const {
        if (inBox(2 * cx, 2 * cy)) return 90;
        // The wave divided by 4 is 0..63, so chroma stays within 96..159.
        return static_cast<uint8_t>(96 + triangle(4u * static_cast<uint32_t>(cx) + 2u * index + phase) / 4);
    }

    uint8_t cr(int32_t cx, int32_t cy) const {
        if (inBox(2 * cx, 2 * cy)) return 200;
        // The subtraction may wrap below zero, which does no harm: 2^32 is a multiple of the
        // wave's period of 512.
        return static_cast<uint8_t>(96 + triangle(4u * static_cast<uint32_t>(cy) - 2u * index) / 4);
    }
};

// Writes the picture into three planes with the given pitches (bytes).
void drawPicture(const VideoOptions &options, uint32_t index, uint8_t *const plane[3], const int pitch[3]) {
    Scene scene(options, index);
    for (int32_t y = 0; y < options.height; ++y) {
        // Rows are found through the pitch, which may be larger than the width when the encoder's
        // frame pads its lines.
        uint8_t *row = plane[0] + static_cast<ptrdiff_t>(y) * pitch[0];
        for (int32_t x = 0; x < options.width; ++x) row[x] = scene.luma(x, y);
    }
    for (int32_t cy = 0; cy < options.height / 2; ++cy) {
        uint8_t *u = plane[1] + static_cast<ptrdiff_t>(cy) * pitch[1];
        uint8_t *v = plane[2] + static_cast<ptrdiff_t>(cy) * pitch[2];
        for (int32_t cx = 0; cx < options.width / 2; ++cx) {
            u[cx] = scene.cb(cx, cy);
            v[cx] = scene.cr(cx, cy);
        }
    }
}

bool validSize(const VideoOptions &options) {
    // Sides must be even because each chroma plane has half the width and half the height.
    return options.width >= 2 && options.height >= 2 && options.width <= kMaxSide && options.height <= kMaxSide &&
           options.width % 2 == 0 && options.height % 2 == 0;
}

// ---- Encoder ----

struct CodecContextFree {
    // FFmpeg's free functions take the address of a pointer and set it to null; here that is this
    // function's own copy of it.
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

std::string averror(const char *what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

bool checkOptions(const VideoOptions &o, std::string *error) {
    const char *bad = nullptr;
    // The chain stops at the first option that fails, so one message is given even when several
    // are wrong. error may be null here.
    if (!validSize(o)) bad = "width and height must be even, 2..8192";
    else if (o.fps < 1 || o.fps > kMaxFps) bad = "fps must be 1..240";
    else if (o.frames < 1) bad = "frames must be at least 1";
    else if (o.gop < 1) bad = "gop must be at least 1";
    else if (o.profile != "baseline" && o.profile != "main" && o.profile != "high") bad = "unknown profile";
    else if (o.bitrateKbps < 0 || o.bitrateKbps > 1000000) bad = "bitrate must be 0..1000000 kbit/s";
    else if (o.slices < 1 || o.slices > kMaxSlices) bad = "slices must be 1..64";
    else if (o.skipFrames < 0 || o.skipFrames > o.frames) bad = "skip must be 0..frames";
    if (bad != nullptr && error != nullptr) *error = bad;
    return bad == nullptr;
}

// One thread everywhere (the same bits on every machine), no B-frames, key frames only every
// gop frames, parameter sets before each of them.
CodecContextPtr openEncoder(const VideoOptions &o, std::string *error) {
    // Asked for by name, since a search by codec id might return another H.264 encoder with
    // different output and private options.
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        *error = "libavcodec has no libx264 encoder";
        return nullptr;
    }
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        *error = "out of memory";
        return nullptr;
    }
    ctx->width = o.width;
    ctx->height = o.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // With a time base of one frame, the frame number itself serves as pts in encodeAll.
    ctx->time_base = AVRational{1, o.fps};
    ctx->framerate = AVRational{o.fps, 1};
    ctx->gop_size = o.gop;
    ctx->keyint_min = o.gop;
    // Without B-frames the packets come out in source order, which is what lets collectPackets use
    // its count as the frame index.
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    if (o.bitrateKbps > 0) ctx->bit_rate = static_cast<int64_t>(o.bitrateKbps) * 1000;
    // scenecut=0 stops picture content from adding key frames, and repeat-headers=1 puts the
    // parameter sets into the stream itself, so units can be decoded from any key frame on.
    std::string params = "threads=1:lookahead-threads=1:sliced-threads=0:scenecut=0:repeat-headers=1:log=0:slices=" +
                         std::to_string(o.slices);
    struct {
        const char *name;
        std::string value;
    } privateOptions[] = {
        {"preset", o.preset}, {"profile", o.profile}, {"x264-params", params},
        {"crf", o.bitrateKbps > 0 ? std::string() : std::string("23")},
    };
    for (const auto &opt : privateOptions) {
        // Empty values are left at the encoder's default. This is how crf drops out when a bitrate
        // is set, so that the two rate controls are not both requested.
        if (opt.value.empty()) continue;
        // These settings must be made before avcodec_open2, where the encoder reads them.
        int rc = av_opt_set(ctx->priv_data, opt.name, opt.value.c_str(), 0);
        if (rc < 0) {
            *error = averror(opt.name, rc);
            return nullptr;
        }
    }
    int rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) {
        *error = averror("libx264 refused the options", rc);
        return nullptr;
    }
    return ctx;
}

// True when an Annex-B unit holds an IDR slice.
bool holdsIdr(const std::vector<uint8_t> &bytes) {
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        // The three-byte pattern also matches the end of a four-byte start code, so both forms are
        // found.
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == kNalIdr) return true;
    }
    return false;
}

// Moves every packet the encoder has ready into out, counting units, dropping the skipped ones.
// AVERROR(EAGAIN) and AVERROR_EOF end the batch; any other error is returned.
int collectPackets(AVCodecContext *ctx, AVPacket *packet, const VideoOptions &o, uint32_t *produced,
                   std::vector<AccessUnit> *out) {
    for (;;) {
        int rc = avcodec_receive_packet(ctx, packet);
        // EAGAIN means that the encoder wants another frame, EOF that it has been drained; both
        // are a normal end of a batch.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
        if (rc < 0) return rc;
        // Skipped units are counted too: with 5 frames and skip 2, the kept units have indexes 2,
        // 3 and 4 and produced still reaches 5, as encodeAll expects.
        uint32_t index = (*produced)++;
        if (index >= static_cast<uint32_t>(o.skipFrames)) {
            AccessUnit unit;
            unit.bytes.assign(packet->data, packet->data + packet->size);
            unit.key = holdsIdr(unit.bytes);
            unit.index = index;
            out->push_back(std::move(unit));
        }
        // Releases the packet's data, already copied above, before the packet is used again.
        av_packet_unref(packet);
    }
}

bool encodeAll(AVCodecContext *ctx, const VideoOptions &o, std::vector<AccessUnit> *out, std::string *error) {
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!frame || !packet) {
        *error = "out of memory";
        return false;
    }
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = o.width;
    frame->height = o.height;
    int rc = av_frame_get_buffer(frame.get(), 0);
    uint32_t produced = 0;
    for (int32_t i = 0; rc >= 0 && i < o.frames; ++i) {
        // The encoder may still hold a reference to the previous picture. This gives the frame a
        // buffer of its own if so; drawing without it could change a picture not yet encoded. The
        // plane pointers are read after this call because it can replace them.
        rc = av_frame_make_writable(frame.get());
        if (rc < 0) break;
        drawPicture(o, static_cast<uint32_t>(i), frame->data, frame->linesize);
        frame->pts = i;
        rc = avcodec_send_frame(ctx, frame.get());
        if (rc >= 0) rc = collectPackets(ctx, packet.get(), o, &produced, out);
    }
    // A null frame starts draining: units the encoder has held back for lookahead come out in the
    // last collectPackets call.
    if (rc >= 0) rc = avcodec_send_frame(ctx, nullptr);
    if (rc >= 0) rc = collectPackets(ctx, packet.get(), o, &produced, out);
    if (rc < 0) {
        *error = averror("encoding failed", rc);
        return false;
    }
    // Unit indexes stand for source frames only if there is exactly one unit per frame, so any
    // other count is an error.
    if (produced != static_cast<uint32_t>(o.frames)) {
        *error = "the encoder gave " + std::to_string(produced) + " units for " + std::to_string(o.frames) + " frames";
        return false;
    }
    return true;
}

// ---- Recorded units ----

// "h264u" files: the magic, the unit count, then per unit its flags (bit 0: key), its index, its
// length and its bytes; numbers 32-bit little-endian.
constexpr char kUnitsMagic[8] = {'k', 'h', '2', '6', '4', 'u', '0', '1'};
constexpr uint8_t kUnitKeyFlag = 1;

// Every option that changes the units, in a fixed order, after the format's name.
std::string unitsKey(const VideoOptions &o) {
    // An option that affects the units but is not fed in here would let two different encodings
    // share one file. Adding a field, or changing the order or the leading name, gives new keys,
    // so units recorded earlier are no longer found.
    KeyHash key;
    key.text("h264u-1")
        .number(o.width)
        .number(o.height)
        .number(o.fps)
        .number(o.frames)
        .number(o.gop)
        .text(o.profile)
        .number(o.bitrateKbps)
        .number(o.slices)
        .number(o.skipFrames)
        .number(o.seed)
        .text(o.preset);
    return key.hex();
}

std::string describe(const VideoOptions &o) {
    return std::to_string(o.width) + "x" + std::to_string(o.height) + " " + std::to_string(o.fps) + " fps, " +
           std::to_string(o.frames) + " frames, gop " + std::to_string(o.gop) + ", " + o.profile + ", " +
           (o.bitrateKbps > 0 ? std::to_string(o.bitrateKbps) + " kbit/s" : std::string("crf 23")) + ", " +
           std::to_string(o.slices) + " slices, skip " + std::to_string(o.skipFrames) + ", seed " +
           std::to_string(o.seed) + ", preset " + o.preset;
}

std::vector<uint8_t> packUnits(const std::vector<AccessUnit> &units) {
    // The array has no terminating zero, so sizeof gives exactly the eight magic bytes. A file
    // with one unit of 100 bytes takes 8 + 4 + 1 + 4 + 4 + 100 = 121 bytes; the unit's segment is
    // not stored.
    std::vector<uint8_t> out(kUnitsMagic, kUnitsMagic + sizeof kUnitsMagic);
    PutU32(out, static_cast<uint32_t>(units.size()));
    for (const AccessUnit &u : units) {
        out.push_back(u.key ? kUnitKeyFlag : 0);
        PutU32(out, u.index);
        PutU32(out, static_cast<uint32_t>(u.bytes.size()));
        out.insert(out.end(), u.bytes.begin(), u.bytes.end());
    }
    return out;
}

// Units are appended as they are read, so out can hold some of them when this returns false;
// ReplayUnits clears it then.
bool unpackUnits(const std::vector<uint8_t> &in, std::vector<AccessUnit> *out) {
    if (in.size() < sizeof kUnitsMagic || !std::equal(kUnitsMagic, kUnitsMagic + sizeof kUnitsMagic, in.begin())) {
        return false;
    }
    size_t at = sizeof kUnitsMagic;
    uint32_t count = 0;
    if (!GetU32(in, &at, &count)) return false;
    // The count is not used to reserve memory, so a wrong, huge one simply fails at the first unit
    // that is missing.
    for (uint32_t i = 0; i < count; ++i) {
        AccessUnit unit;
        uint32_t length = 0;
        // Flag bits other than the key bit are refused rather than ignored.
        if (at >= in.size() || (in[at] & ~kUnitKeyFlag) != 0) return false;
        unit.key = (in[at++] & kUnitKeyFlag) != 0;
        // GetU32 never moves at beyond the end, so the subtraction cannot wrap, and the length is
        // checked before any byte is copied.
        if (!GetU32(in, &at, &unit.index) || !GetU32(in, &at, &length) || in.size() - at < length) return false;
        unit.bytes.assign(in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at + length));
        at += length;
        out->push_back(std::move(unit));
    }
    // Bytes left over after the last unit also make the file invalid.
    return at == in.size();
}

// ---- Calendar and key-frame times ----

constexpr uint32_t kSecondsPerDay = 86400;
constexpr int64_t kLastYear = 2255;  // a year byte holds year - 2000
constexpr uint8_t kLastBcdYear = 99;

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t daysInMonth(int64_t year, uint32_t month) {
    static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1..12, as it indexes the table; AddSeconds tests that before it calls this.
    return month == 2 && leapYear(year) ? 29u : kDays[month - 1];
}

// Days since 1 March of year 0 of the proleptic Gregorian calendar: eras of 400 years, and
// March first so that the leap day ends its year.
int64_t dayNumber(int64_t year, uint32_t month, uint32_t day) {
    // January and February count as the last months of the year before. The divisions round toward
    // zero, so years must not be negative; the callers here start at 2000.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = year / 400;
    const int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 x month + 2) / 5 gives the days before the month: 0, 31, 61, 92
    // and so on. 29 February 2000 is month 11 of 1999: 337 + 29 - 1 = day 365, right before 1
    // March 2000.
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    return era * 146097 + yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
}

// The inverse of dayNumber.
void civilDate(int64_t days, int64_t *year, uint32_t *month, uint32_t *day) {
    const int64_t era = days / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // The corrections remove the leap days before dividing by 365. On the era's last day, 146096,
    // they give (146096 - 100 + 4 - 1) / 365 = 399; without the final 1 it would be year 400,
    // which belongs to the next era.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Reverses the month formula: day 365 gives (5 x 365 + 2) / 153 = 11, which is February, and
    // the day becomes 365 - 337 + 1 = 29.
    const int64_t shifted = (5 * dayOfYear + 2) / 153;
    *day = static_cast<uint32_t>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    *month = static_cast<uint32_t>(shifted < 10 ? shifted + 3 : shifted - 9);
    *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

// Two decimal digits, one per nibble: 59 becomes 0x59. Values must be below 100, or the tens no
// longer fit their nibble.
uint8_t bcd(uint32_t value) { return static_cast<uint8_t>((value / 10) << 4 | value % 10); }

// Whole seconds from a channel's first frame to its frame k.
uint64_t secondsOf(uint64_t k, const FramingOptions &o) { return k * o.frameIntervalUs / 1000000; }

// ---- Framing ----

double unitInterval(Prng &rng) { return static_cast<double>(rng.next() >> 11) * 0x1.0p-53; }

// Offset of the first slice's payload (after its NAL header), or the size when there is none.
size_t firstSlicePayload(const std::vector<uint8_t> &bytes) {
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        uint8_t type = bytes[i + 3] & 0x1F;
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (type == kNalIdr || type == kNalNonIdr)) {
            // Skips the three start code bytes and the one-byte NAL header.
            return i + 4;
        }
    }
    return bytes.size();
}

// Flips bytes past the first slice's header; false when the unit has no slice data to hit.
bool flipSliceBytes(std::vector<uint8_t> &picture, Prng &rng) {
    size_t from = firstSlicePayload(picture) + kSliceHeaderKeep;
    // Also catches a unit without a slice, where firstSlicePayload returned the size and adding
    // the kept header bytes went past it.
    if (from >= picture.size()) return false;
    uint32_t span = static_cast<uint32_t>(std::min<size_t>(picture.size() - from, UINT32_MAX));
    for (uint32_t k = 0; k < kFlipsPerDamage; ++k) {
        size_t at = from + rng.between(0, span - 1);
        // The XOR value is never 0, so each flip changes the byte it hits.
        picture[at] ^= static_cast<uint8_t>(rng.between(1, 255));
    }
    return true;
}

constexpr uint64_t kPlacementSalt = 0xD1B54A32D192ED03ull;  // the placement generator's seed offset
constexpr size_t kTagLetters = 2;                            // "dcH264" begins at head byte 2
constexpr size_t kTagLetterCount = 6;
constexpr size_t kMaxFrameBytes = 512000;                    // the most a cutter takes as one frame

bool checkFraming(const std::vector<const std::vector<AccessUnit> *> &channels, const FramingOptions &o) {
    // Written as two comparisons that must both hold, so a rate that is not a number is refused as
    // well.
    bool rates = o.damageRate >= 0 && o.damageRate <= 1 && o.truncateRate >= 0 && o.truncateRate <= 1 &&
                 o.brokenHeadRate >= 0 && o.brokenHeadRate <= 1;
    size_t longest = 0;
    bool lengths = true;
    for (const std::vector<AccessUnit> *units : channels) {
        longest = std::max(longest, units->size());
        lengths = lengths && std::all_of(units->begin(), units->end(),
                                         [](const AccessUnit &u) { return u.bytes.size() <= UINT32_MAX; });
    }
    // An interval of 0 would give all of a channel's pictures the same timestamp, which is
    // harmless only when there is at most one.
    bool interval = o.frameIntervalUs != 0 || longest <= 1;
    const bool codec = o.voiceCodec == kCodecG711 || o.voiceCodec == kCodecG726 || o.voiceCodec == kCodecAdpcm;
    // Channels take consecutive characters from o.channel on, and the last may not pass
    // kLastChannelChar: starting at 'N' leaves room for three, N, O and P.
    const bool channel = o.channel >= kFirstChannelChar && o.channel <= kLastChannelChar && !channels.empty() &&
                         channels.size() <= static_cast<size_t>(kLastChannelChar - o.channel + 1);
    bool times = true;
    if (o.keyTimes != KeyFrameTime::None && longest != 0) {
        DateTimeBytes last{};
        // Times grow with the frame number, so testing the longest channel's last picture covers
        // the earlier ones; writeFrames can then ignore AddSeconds' result. Years are limited to
        // 99 because bcd holds two digits.
        times = AddSeconds(o.startTime, secondsOf(longest - 1, o), &last) && o.startTime[0] <= kLastBcdYear &&
                last[0] <= kLastBcdYear;
    }
    return channel && rates && interval && lengths && codec && times;
}

bool listed(const std::vector<uint32_t> &numbers, size_t picture) {
    return std::find(numbers.begin(), numbers.end(), picture) != numbers.end();
}

// Writes the key frame's date-time into its head (the frame starts at out[at]).
void stampKeyTime(std::vector<uint8_t> &out, size_t at, const FramingOptions &o, const DateTimeBytes &t) {
    // Taken from out after the frame was appended; a pointer from before that could be stale,
    // since appending can move the storage.
    uint8_t *head = out.data() + at;
    if (o.keyTimes == KeyFrameTime::Short) {
        head[14] = bcd(t[3]);  // 12..13 already hold second | minute << 8 as the extension length
        return;
    }
    // Bytes 8 to 13 held the picture and extension lengths until now, so the full form leaves a
    // head from which neither length can be read. A month is at most 0x12 in BCD, so the top bit
    // is free for the flag.
    head[8] = static_cast<uint8_t>(bcd(t[1]) | (o.fullFormMonthBit ? 0x80 : 0));
    head[9] = bcd(t[0]);
    head[10] = bcd(t[5]);
    head[11] = bcd(t[4]);
    head[12] = bcd(t[3]);
    head[13] = bcd(t[2]);
}

void appendGarbage(std::vector<uint8_t> &out, const FramingOptions &o, Prng &rng, FramedSummary &summary) {
    uint32_t count = rng.between(0, o.maxGarbage);
    for (uint32_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(0x80 | (rng.next() & 0x7F)));
    summary.garbageBytes += count;
}

// 160 samples of a 440 Hz tone at 8 kHz, a quarter of full scale, continuing from frame index.
void toneFrame(uint64_t index, int16_t *pcm) {
    for (uint32_t i = 0; i < kG711FrameBytes; ++i) {
        // Time comes from the absolute sample number, not from a running phase. One frame holds
        // 440 x 160 / 8000 = 8.8 periods, so starting each frame at phase 0 would put a click at
        // every joint.
        const double t = static_cast<double>(index * kG711FrameBytes + i) / 8000.0;
        pcm[i] = static_cast<int16_t>(8192.0 * std::sin(2.0 * 3.14159265358979323846 * 440.0 * t));
    }
}

constexpr int32_t kImaSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the code without its sign bit: small differences move to a finer step, large ones to
// a coarser.
constexpr int32_t kImaIndexSteps[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// An IMA ADPCM frame of 1 + 2 x codes samples: the first sample and step index, then codes low
// nibble first, each chosen as a standard encoder does and tracked as the decoder will.
void imaFrame(const int16_t *pcm, size_t codeBytes, int32_t *index, uint8_t *frame) {
    // The first sample is stored as it is, so prediction errors end with the frame; only the step
    // index carries over to the next one.
    int32_t predicted = pcm[0];
    frame[0] = static_cast<uint8_t>(predicted);
    frame[1] = static_cast<uint8_t>(static_cast<uint16_t>(predicted) >> 8);
    frame[2] = static_cast<uint8_t>(*index);
    frame[3] = 0;
    for (size_t n = 0; n < 2 * codeBytes; ++n) {
        const int32_t step = kImaSteps[*index];
        // pcm must hold 1 + 2 x codeBytes samples, as this reads up to pcm[2 * codeBytes].
        int32_t diff = pcm[1 + n] - predicted;
        uint8_t code = 0;
        if (diff < 0) {
            code = 8;
            diff = -diff;
        }
        int32_t delta = step >> 3;
        // Bits are chosen from the largest down. With step 7, prediction 0 and sample 5: 5 is
        // below 7, then 5 >= 3 leaves 2 and 2 >= 1 holds, so the code is 3 and delta 0 + 3 + 1 =
        // 4.
        if (diff >= step) { code |= 4; diff -= step; delta += step; }
        if (diff >= step >> 1) { code |= 2; diff -= step >> 1; delta += step >> 1; }
        if (diff >= step >> 2) { code |= 1; delta += step >> 2; }
        // Follows the decoder's rebuilt value rather than the true sample, so the next difference
        // also corrects this code's rounding error.
        predicted = std::clamp(predicted + ((code & 8) != 0 ? -delta : delta), -32768, 32767);
        *index = std::clamp(*index + kImaIndexSteps[code & 7], 0, 88);
        uint8_t &byte = frame[4 + n / 2];
        // The even code overwrites the whole byte and the odd one is added on top, so the frame
        // need not be zeroed first.
        byte = static_cast<uint8_t>(n % 2 == 0 ? code : (byte | code << 4));
    }
}

// The tone's encoder, kept from packet to packet as a decoder keeps its state.
struct ToneEncoder {
    explicit ToneEncoder(const FramingOptions &o) {
        // Codecs other than G.711 get the G.726 state. For ADPCM it stays unused, as imaFrame
        // works with imaIndex alone.
        QO_VOICE_EncReset(state, o.voiceCodec == kCodecG711 ? QO_VOICE_ENCODE_MULAW : QO_VOICE_ENCODE_G726_32K);
    }
    alignas(8) uint8_t state[QO_VOICE_STATE_BYTES];
    int32_t imaIndex = 0;
};

// What each channel of a stream keeps from frame to frame.
struct ChannelState {
    explicit ChannelState(const FramingOptions &o) : encoder(o) {}
    ToneEncoder encoder;
    uint64_t toneFrames = 0;  // tone frames written so far, where the next packet's tone goes on
};

// A packet covering audioEvery frame intervals in 20 ms frames: G.711 bytes 0x80..0xFF, or
// frames of a tone in the chosen codec.
void appendAudio(std::vector<uint8_t> &out, const FramingOptions &o, char channel, Prng &rng, ChannelState &state,
                 FramedSummary &summary) {
    uint64_t span = static_cast<uint64_t>(o.audioEvery) * o.frameIntervalUs;
    const uint8_t codec = o.voiceAudio ? o.voiceCodec : kCodecG711;
    const uint32_t frameBytes = !o.voiceAudio ? kG711FrameBytes : codec == kCodecG711 ? kG711FrameBytes + 4 : 84;
    // Three intervals of 40000 us make 120000 / 20000 = 6 frames; a part of a frame is dropped,
    // but at least one is written. The upper limit keeps the payload within its 16-bit length
    // field: 409 frames of 160 bytes, 399 of 164 or 780 of 84.
    uint32_t frames = static_cast<uint32_t>(std::clamp<uint64_t>(span / kAudioFrameUs, 1, UINT16_MAX / frameBytes));
    std::vector<uint8_t> payload(static_cast<size_t>(frames) * frameBytes);
    if (o.voiceAudio) {
        for (uint32_t f = 0; f < frames; ++f) {
            int16_t pcm[kG711FrameBytes + 1];
            toneFrame(state.toneFrames + f, pcm);
            // imaFrame needs 1 + 2 x 80 = 161 samples, one more than a tone frame has, so the last
            // one is repeated.
            pcm[kG711FrameBytes] = pcm[kG711FrameBytes - 1];
            uint8_t *frame = payload.data() + size_t{f} * frameBytes;
            if (codec == kCodecAdpcm) {
                imaFrame(pcm, frameBytes - 4, &state.encoder.imaIndex, frame);
            } else {
                QO_VOICE_EncodeFrame(state.encoder.state, pcm, frame, kG711FrameBytes);
            }
        }
    } else {
        // Only this branch draws from the generator, so switching voiceAudio also changes the
        // random choices that come later in the stream.
        for (uint8_t &b : payload) b = static_cast<uint8_t>(0x80 | (rng.next() & 0x7F));
    }
    appendAudioPacket(out, static_cast<uint8_t>(channel), codec, static_cast<uint16_t>(frameBytes), payload.data(),
                      payload.size());
    // Moved on after the whole packet, since the loop above adds f itself; the channel's next
    // packet takes up the tone here.
    state.toneFrames += frames;
    summary.audioPackets += 1;
    summary.audioFrames += frames;
}

// Frames of every channel, interleaved; the lists are checked already.
void writeFrames(const std::vector<const std::vector<AccessUnit> *> &channels, const FramingOptions &options,
                 std::vector<uint8_t> &out, FramedSummary &made) {
    Prng rng(options.seed);
    // Choices that came after the first ones draw from a generator of their own, so they leave
    // the bytes of streams that do not use them as they were.
    Prng placement(options.seed + kPlacementSalt);
    // Each channel gets its own copy of a freshly reset state, so the audio of one does not
    // disturb another.
    std::vector<ChannelState> states(channels.size(), ChannelState(options));
    std::vector<uint8_t> picture;
    std::vector<uint8_t> extension(options.extensionBytes);
    std::vector<uint8_t> timeExtension;
    size_t longest = 0;
    for (const std::vector<AccessUnit> *units : channels) longest = std::max(longest, units->size());
    for (size_t k = 0; k < longest; ++k) {
        for (size_t c = 0; c < channels.size(); ++c) {
            // A shorter channel just drops out while the longer ones go on.
            if (k >= channels[c]->size()) continue;
            const AccessUnit &unit = (*channels[c])[k];
            const char channel = static_cast<char>(options.channel + static_cast<int>(c));
            // Numbers pictures across all channels in the order written, which is what the
            // oversized and brokenHeads lists refer to. With two channels of equal length, k = 3
            // of the second is picture 7.
            const size_t number = made.pictures.size();
            FramedPicture record;
            picture = unit.bytes;
            // Both draws are made whatever the rates are. A draw lies in [0, 1), so rate 0 never
            // strikes and rate 1 always does.
            bool damage = unitInterval(rng) < options.damageRate;
            bool truncate = unitInterval(rng) < options.truncateRate;
            record.damaged = damage && flipSliceBytes(picture, rng);
            // A picture of one byte is left whole, as half of it would be nothing.
            if (truncate && picture.size() > 1) {
                picture.resize(picture.size() / 2);
                record.truncated = true;
            }
            // Done after the cut, so a picture on the list gets its full size even if it was
            // truncated.
            if (listed(options.oversized, number) && picture.size() < kOversizedPayloadBytes) {
                picture.resize(kOversizedPayloadBytes, 0);
            }
            // Drawn even when a short-form time replaces this extension below, so turning times on
            // leaves the main generator's sequence unchanged.
            for (uint8_t &b : extension) b = static_cast<uint8_t>(rng.next());
            record.offset = out.size();
            record.channel = channel;
            record.unit = static_cast<uint32_t>(k);
            record.key = unit.key;
            record.timestampUs = options.startTimestampUs + static_cast<uint64_t>(k) * options.frameIntervalUs;
            const std::vector<uint8_t> *ext = &extension;
            record.timed = record.key && options.keyTimes != KeyFrameTime::None;
            if (record.timed) {
                AddSeconds(options.startTime, secondsOf(k, options), &record.time);
                if (options.keyTimes == KeyFrameTime::Short) {
                    // In the short form the extension's length is itself the time: 34 minutes 56
                    // seconds gives 0x3456, or 13398 bytes. The largest, 0x5959, still fits the
                    // 16-bit field.
                    timeExtension.resize(size_t{bcd(record.time[5])} | size_t{bcd(record.time[4])} << 8);
                    for (uint8_t &b : timeExtension) b = static_cast<uint8_t>(0x80 | (placement.next() & 0x7F));
                    ext = &timeExtension;
                }
            }
            appendVideoFrame(out, channel, record.key, record.timestampUs, picture.data(), picture.size(),
                             ext->data(), ext->size());
            // Must follow the append, since it overwrites bytes of the head that is now in out.
            if (record.timed) stampKeyTime(out, record.offset, options, record.time);
            const bool drawn = options.brokenHeadRate > 0 && unitInterval(placement) < options.brokenHeadRate;
            record.brokenHead = drawn || listed(options.brokenHeads, number);
            if (record.brokenHead) {
                // Changes one of the six tag letters: 'd' becomes 'D', and '2' turns into a
                // control byte. Either way the tag no longer matches "dcH264".
                out[record.offset + kTagLetters + placement.between(0, kTagLetterCount - 1)] ^= 0x20;
            }
            record.length = out.size() - record.offset;
            record.oversized = record.length > kMaxFrameBytes;
            made.pictures.push_back(record);
            // Comes after the record is stored, so the picture's length excludes the garbage.
            appendGarbage(out, options, rng, made);
            if (options.audioEvery != 0 && (k + 1) % options.audioEvery == 0) {
                appendAudio(out, options, channel, rng, states[c], made);
                appendGarbage(out, options, rng, made);
            }
        }
    }
}

}  // namespace

std::vector<uint8_t> SourcePicture(const VideoOptions &options, uint32_t index) {
    if (!validSize(options)) return {};
    size_t luma = static_cast<size_t>(options.width) * static_cast<size_t>(options.height);
    // Planes follow each other without padding: 640x480 has 307200 luma bytes and twice 76800
    // chroma bytes, 460800 in all.
    std::vector<uint8_t> picture(luma + luma / 2);
    uint8_t *planes[3] = {picture.data(), picture.data() + luma, picture.data() + luma + luma / 4};
    int pitch[3] = {options.width, options.width / 2, options.width / 2};
    drawPicture(options, index, planes, pitch);
    return picture;
}

bool UnitsReplayed() {
    // A replay folder wins even where the encoder exists. Without the encoder this is true with no
    // folder set too, and ReplayUnits then reports what is missing.
    return !DirFromEnvironment(kReplayDirVariable).empty() || avcodec_find_encoder_by_name("libx264") == nullptr;
}

bool RecordUnits(const std::string &key, const std::vector<AccessUnit> &units, std::string *error) {
    const std::string dir = DirFromEnvironment(kRecordDirVariable);
    // With no record folder set there is nothing to do, and that counts as success. error must not
    // be null, as StoreFile writes to it on failure.
    return dir.empty() || StoreFile(dir, key + ".h264u", packUnits(units), error);
}

bool ReplayUnits(const std::string &key, const std::string &what, std::vector<AccessUnit> *out, std::string *error) {
    out->clear();
    const std::string dir = DirFromEnvironment(kReplayDirVariable);
    const std::string named = " for key " + key + " (" + what + ")";
    if (dir.empty()) {
        *error = std::string("libavcodec has no libx264 encoder and ") + kReplayDirVariable +
                 " is not set: no units" + named;
        return false;
    }
    std::vector<uint8_t> bytes;
    if (!LoadFile(dir, key + ".h264u", &bytes)) {
        *error = "no recorded units" + named + " in " + dir + " (recorded by a run with " + kRecordDirVariable + ")";
        return false;
    }
    if (!unpackUnits(bytes, out)) {
        out->clear();
        *error = "damaged recorded units" + named + " in " + dir;
        return false;
    }
    return true;
}

bool EncodeH264(const VideoOptions &options, std::vector<AccessUnit> *out, std::string *error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (out == nullptr) {
        *error = "no output vector";
        return false;
    }
    out->clear();
    // Comes before the choice between replay and encoding, so wrong options give the same message
    // in both cases.
    if (!checkOptions(options, error)) return false;
    if (UnitsReplayed()) return ReplayUnits(unitsKey(options), describe(options), out, error);
    CodecContextPtr ctx = openEncoder(options, error);
    if (!ctx) return false;
    if (!encodeAll(ctx.get(), options, out, error)) {
        out->clear();
        return false;
    }
    // A failed recording fails the whole call, so a recording run cannot end with a unit file
    // silently missing.
    if (!RecordUnits(unitsKey(options), *out, error)) {
        out->clear();
        return false;
    }
    return true;
}

bool EncodeSegments(const std::vector<VideoOptions> &segments, std::vector<AccessUnit> *out, std::string *error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (out == nullptr || segments.empty()) {
        *error = out == nullptr ? "no output vector" : "no segment";
        return false;
    }
    out->clear();
    std::vector<AccessUnit> units;
    for (size_t s = 0; s < segments.size(); ++s) {
        // EncodeH264 clears units first, so the same vector can serve every segment after its
        // contents were moved out.
        if (!EncodeH264(segments[s], &units, error)) {
            *error = "segment " + std::to_string(s) + ": " + *error;
            out->clear();
            return false;
        }
        for (AccessUnit &unit : units) {
            // Unit indexes start again in each segment; the segment number tells equal ones apart.
            unit.segment = static_cast<uint32_t>(s);
            out->push_back(std::move(unit));
        }
    }
    return true;
}

bool AddSeconds(const DateTimeBytes &dateTime, uint64_t seconds, DateTimeBytes *out) {
    const int64_t year = 2000 + int64_t{dateTime[0]};
    const uint32_t month = dateTime[1], day = dateTime[2];
    // The order matters: the month is tested before daysInMonth uses it as a table index.
    if (out == nullptr || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || dateTime[3] > 23 ||
        dateTime[4] > 59 || dateTime[5] > 59) {
        return false;
    }
    const uint64_t lastDay = static_cast<uint64_t>(dayNumber(kLastYear, 12, 31));
    const uint64_t firstDay = static_cast<uint64_t>(dayNumber(year, month, day));
    const uint64_t clock = dateTime[3] * 3600u + dateTime[4] * 60u + dateTime[5];
    if (seconds / kSecondsPerDay > lastDay - firstDay) return false;  // also keeps the sum from wrapping
    const uint64_t total = clock + seconds;
    // From 23:59:50, adding 15 seconds gives 86390 + 15 = 86405: one day on, with 5 seconds left,
    // so 00:00:05.
    const uint64_t days = firstDay + total / kSecondsPerDay;
    // Needed besides the test above, because the time of day can carry the sum one day further.
    if (days > lastDay) return false;
    int64_t y = 0;
    uint32_t m = 0, d = 0;
    civilDate(static_cast<int64_t>(days), &y, &m, &d);
    const uint32_t rest = static_cast<uint32_t>(total % kSecondsPerDay);
    *out = {static_cast<uint8_t>(y - 2000), static_cast<uint8_t>(m), static_cast<uint8_t>(d),
            static_cast<uint8_t>(rest / 3600), static_cast<uint8_t>(rest / 60 % 60), static_cast<uint8_t>(rest % 60)};
    return true;
}

bool WriteFramedStream(const std::vector<AccessUnit> &units, const FramingOptions &options,
                       std::vector<uint8_t> *out, FramedSummary *summary) {
    const std::vector<const std::vector<AccessUnit> *> channels{&units};
    // Nothing has been written when this refuses, so out keeps its contents.
    if (out == nullptr || !checkFraming(channels, options)) return false;
    FramedSummary made;
    // Appends to *out, so the recorded picture offsets count from the start of the vector,
    // including whatever it held before.
    writeFrames(channels, options, *out, made);
    if (summary != nullptr) *summary = std::move(made);
    return true;
}

bool WriteFramedChannels(const std::vector<std::vector<AccessUnit>> &channels, const FramingOptions &options,
                         std::vector<uint8_t> *out, FramedSummary *summary) {
    std::vector<const std::vector<AccessUnit> *> lists;
    // Collects pointers rather than copying the lists, which therefore must stay unchanged until
    // writeFrames returns.
    for (const std::vector<AccessUnit> &units : channels) lists.push_back(&units);
    if (out == nullptr || !checkFraming(lists, options)) return false;
    FramedSummary made;
    writeFrames(lists, options, *out, made);
    if (summary != nullptr) *summary = std::move(made);
    return true;
}

uint32_t FrameIntervalUs(int32_t fps) {
    if (fps <= 0) return 0;
    // Adding half the divisor rounds to the nearest microsecond: 24 fps gives 41667 and 30 fps
    // gives 33333.
    return static_cast<uint32_t>((1000000 + fps / 2) / fps);
}

}  // namespace kalmo::streamgen
