// libFuzzer harness for the recording-file reader (CAVFile) and the first-key-frame scan. The
// input's tail becomes a file of up to a few MB (fuzz_recording_format.h): its header raw, its
// body scattered through the file, and frame heads placed near the edges of the scans' blocks
// and buffers; it is written to a temporary file once per input. The leading bytes pick
// operations in any order.
//
// Beside the reader runs a model written from the reader's rules alone, over the file's
// bytes, read by absolute offset (bytes past the end read as zero): it never keeps a block or a
// carry, so heads cut by a block end, the probe's length words past its block and heads split
// over the first-key-frame scan's reads are read afresh. Every result and the position after
// every operation must agree; a difference aborts.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "file/av_file.h"
#include "file/file_faults.h"
#include "fuzz_reader.h"
#include "fuzz_recording_format.h"
#include "live/device_models.h"
#include "platform/file.h"

namespace fr = kalmo::fuzzrecording;
using kalmo::CAVFile;

namespace {

using Bytes = std::vector<uint8_t>;

// The model's byte loops need no coverage feedback (they mirror the reader's) and would spend
// most of each run in the comparison hooks.
#define NO_COVERAGE __attribute__((no_sanitize("coverage"), noinline))

constexpr int64_t kBlock = kalmo::kScanBlockBytes;
constexpr int64_t kProbeBlock = kalmo::kProbeBlockBytes;
constexpr int64_t kFirstBuffer = kalmo::kFirstKeyBufferBytes;
// One byte less than a 24-byte video head: a head cut by the end of one read starts within the
// last 23 bytes, so carrying those makes it whole in the next window.
constexpr int64_t kFirstCarry = 23;
constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusFileOpen = 0x80020005;
constexpr uint32_t kStatusEngineFailed = 0x80FF0000;
constexpr uint32_t kStatusNotSupported = 0x80F00002;

std::string g_dir;
std::string g_path;
bool g_trace = false;  // KALMO_FUZZ_TRACE set: each operation and the position after it

// The file goes first because rmdir needs an empty directory. Results are ignored, so a second
// call, from the exit handler or the death callback, does no harm.
void RemoveFile() {
    if (!g_path.empty()) ::unlink(g_path.c_str());
    if (!g_dir.empty()) ::rmdir(g_dir.c_str());
}

// Cleans up by itself because abort does not run the atexit handlers.
[[noreturn]] void Fail(const char *what, int64_t got, int64_t want) {
    RemoveFile();
    std::fprintf(stderr, "fuzz_recording: %s: reader %lld, model %lld\n", what, static_cast<long long>(got),
                 static_cast<long long>(want));
    std::abort();
}

void Check(const char *what, int64_t got, int64_t want) {
    if (got != want) Fail(what, got, want);
}

// splitmix64, as the stream generator's.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    uint64_t m_state;
};

// Two decimal digits as nibbles: 47 becomes 0x47. Hundreds are dropped, so 123 becomes 0x23.
uint8_t Bcd(uint32_t v) { return static_cast<uint8_t>((v / 10 % 10) << 4 | (v % 10)); }

// The file's bytes, read by absolute offset; zero past the end.
struct Image {
    Bytes bytes;
    int64_t size() const { return static_cast<int64_t>(bytes.size()); }
    // Negative offsets read as zero as well, so callers need no range check of their own.
    uint8_t at(int64_t o) const { return o >= 0 && o < size() ? bytes[static_cast<size_t>(o)] : 0; }
    uint32_t le16(int64_t o) const { return at(o) | static_cast<uint32_t>(at(o + 1)) << 8; }
    // A word cut by the end of the file keeps the low bytes that exist; the others count as zero.
    uint32_t le32(int64_t o) const { return le16(o) | le16(o + 2) << 16; }
};

// Every frame tag (the finder's rules) and every probe code of the file, by position.
struct Marks {
    std::vector<int64_t> tags;
    std::vector<uint8_t> kinds;  // 1 key, 2 other video, 4 audio
    std::vector<int64_t> codes;

    // Candidates are the positions whose byte 2 is 'd' or 'w' (memchr finds them quickly).
    NO_COVERAGE explicit Marks(const Image &img) {
        const size_t n = img.bytes.size();
        const uint8_t *p = img.bytes.data();
        std::vector<size_t> candidates;
        for (const int letter : {'d', 'w'}) {
            // Starting at 2 keeps j - 2 from wrapping below zero.
            for (size_t at = 2; at < n;) {
                const void *hit = std::memchr(p + at, letter, n - at);
                if (hit == nullptr) break;
                const size_t j = static_cast<size_t>(static_cast<const uint8_t *>(hit) - p);
                candidates.push_back(j - 2);
                at = j + 1;
            }
        }
        // The two memchr passes list the 'd' hits first and then the 'w' hits. find and probe
        // search tags and codes with lower_bound, which needs ascending positions.
        std::sort(candidates.begin(), candidates.end());
        for (const size_t i : candidates) {
            if (i + 4 > n) continue;
            const uint8_t b1 = p[i + 1], b2 = p[i + 2], b3 = p[i + 3];
            // A probe code takes any first byte and needs four bytes; "00dc" counts even without
            // "H264" after it.
            if (((b1 == '0' || b1 == '1') && b2 == 'd' && b3 == 'c') || (b1 == '1' && b2 == 'w' && b3 == 'b'))
                codes.push_back(static_cast<int64_t>(i));
            // A tag needs eight bytes, so a position with four to seven bytes left can be a code
            // without being a tag.
            if (i + 8 > n) continue;
            uint8_t kind = 0;
            if (b2 == 'w' && b3 == 'b') {
                // Audio tags are accepted with any first two bytes; video tags must have a channel
                // byte from '0' to 'P' and the codec text.
                kind = 4;
            } else if (b2 == 'd' && b3 == 'c' && p[i] >= '0' && p[i] <= 'P' && (b1 == '0' || b1 == '1') &&
                       std::memcmp(p + i + 4, "H264", 4) == 0) {
                kind = b1 == '0' ? 1 : 2;
            }
            if (kind != 0) {
                tags.push_back(static_cast<int64_t>(i));
                kinds.push_back(kind);
            }
        }
    }

    // The finder over [from, limit): the first tag of a kind in *kind with 8 bytes before limit;
    // *kind becomes its kind.
    NO_COVERAGE int64_t find(int64_t from, int64_t limit, uint32_t *kind) const {
        // Without a known kind bit nothing can match; blockScan(0, ...) then walks its blocks
        // without a hit.
        if ((*kind & 7) == 0) return -1;
        auto it = std::lower_bound(tags.begin(), tags.end(), from);
        // All eight tag bytes must lie before limit: with limit 1024 a tag at 1016 is found and
        // one at 1020 is not, even if the file goes on.
        for (; it != tags.end() && *it + 8 <= limit; ++it) {
            const uint8_t k = kinds[static_cast<size_t>(it - tags.begin())];
            if ((*kind & k) != 0) {
                *kind = k;
                return *it;
            }
        }
        return -1;
    }
};

bool Valid(const uint8_t dt[6]) { return kalmo::DateTimeValid(dt); }

// The reader's rules, plainly: every byte read from the file by absolute offset.
class Model {
public:
    Model(const Image &img, const Marks &marks) : m_img(img), m_marks(marks) {}

    bool open = false;
    int64_t pos = 0;
    // What SetExpectedLength was last given. kExpectedDeferred makes openFile return without
    // opening; any other nonzero value makes seek and seekToTime work out usable afresh.
    uint32_t expected = 0;
    int64_t usable = 0;
    // Year, month, day, hour, minute, second. The last two bytes of start and end stay zero, and
    // GetTimes is compared over all eight.
    uint8_t start[8] = {};
    uint8_t end[8] = {};
    // Milliseconds per frame. It must not be zero, since the GetTimes check divides 1000 by it; an
    // open that finds no usable value keeps the former one.
    uint32_t interval = 40;
    uint32_t streamType = 0;
    uint32_t subType = 0;
    uint32_t mask = kalmo::kUnknownChannelMask;
    uint8_t description[kalmo::kFileHeaderBytes] = {};
    bool pathKept = false;  // an open has been asked for: the reader holds the path

    int64_t size() const { return m_img.size(); }
    int64_t boundNow() const { return open ? kalmo::UsableBound(expected, size()) : 0; }

    // Walks whole blocks relative to the current position, not to the file's start: forward from
    // pos, backward from one block before it. On a hit pos becomes the tag's offset and *length is
    // 24 plus the 32-bit word at 8 plus the 16-bit word at 12, so words of 1000 and 40 give 1064.
    // Without a hit *length is left alone.
    int blockScan(uint32_t kinds, bool backward, uint64_t *length) {
        if (!open) return 0;
        const int64_t p0 = pos, last = size();
        // A position past the end, which skip allows, finds nothing and stays where it is.
        if (p0 > last) return 0;
        uint32_t kind = kinds;
        int64_t b = p0;
        for (bool first = true;; first = false) {
            if (backward) {
                b -= kBlock;
            } else if (!first) {
                b += kBlock;
            }
            if (b > last) return 0;
            // A backward scan that would start before the file puts the position back. Bytes left
            // over at the front, fewer than a block, are not searched.
            if (b < 0) {
                pos = p0;
                return 0;
            }
            // A block that ends exactly at the end of the file is still searched. Backward scans
            // do not come here, because their first block ends at p0, which is at most last.
            if (b + kBlock > last) {  // the read is short: the stream ends at the end
                pos = last;
                return 0;
            }
            const int64_t x = m_marks.find(b, b + kBlock, &kind);
            // A hit at the block's first byte counts as none, and the search goes on a whole block
            // later. With kinds 3, a key frame there narrows kind to 1, so the later blocks are
            // searched for key frames alone. A forward scan repeated from a tag it has just found
            // therefore passes over the rest of that block.
            if (x <= b) continue;  // none, or at block offset 0 (the kind stays narrowed)
            *length = 24 + uint64_t{m_img.le32(x + 8)} + m_img.le16(x + 12);
            pos = x;
            return 1;
        }
    }

    // Finds a key frame with blockScan and decodes the time in its head. With no key frame, dt and
    // *offset stay untouched. With one whose time is invalid the result is also 0, but dt, *offset
    // and pos have changed by then.
    int keyFrameTime(bool backward, bool full, uint8_t dt[6], int64_t *offset) {
        uint64_t length = 0;
        if (blockScan(1, backward, &length) != 1) return 0;
        const int64_t x = pos;
        auto h = [&](int i) { return static_cast<uint8_t>(m_img.at(x + i)); };
        // Nibbles are not checked: 0x47 gives 47, and 0x1F gives 1 * 10 + 15 = 25. Valid decides
        // afterwards.
        auto bcd = [](uint8_t b) { return static_cast<uint8_t>((b >> 4) * 10 + (b & 15)); };
        if (full) {
            // Full form, bytes 8 to 13 being month, year, second, minute, hour, day: 05 26 30 15
            // 10 01 decodes to 26, 5, 1, 10, 15, 30. The month's top bit is masked off.
            dt[0] = bcd(h(9));
            dt[1] = bcd(h(8) & 0x7F);
            dt[2] = bcd(h(13));
            dt[3] = bcd(h(12));
            dt[4] = bcd(h(11));
            dt[5] = bcd(h(10));
        } else {
            // The short form has no date, so dt[0..2] keep what the caller put there and still
            // count in Valid. Byte 12 is the second here but the hour in the full form.
            dt[3] = bcd(h(14));
            dt[4] = bcd(h(13));
            dt[5] = bcd(h(12));
        }
        *offset = x;
        return Valid(dt) ? 1 : 0;
    }

    // Collects the channels of the probe codes as a four-bit mask, hopping from code to code. It
    // stops after maxFrames codes, at the end of the file, once four channels are seen or after
    // too many empty blocks. pos serves as the cursor and is put back at the end.
    uint32_t probe(uint32_t maxFrames) {
        if (!open) return 0;
        const int64_t saved = pos;
        bool seen[4] = {};
        uint32_t frames = 0, misses = 0;
        bool all = false;
        while (!all && frames < maxFrames) {
            const int64_t at = pos;
            // A jump can land past the end, so this test comes before the read size is worked out.
            if (at >= size()) break;
            const int64_t got = std::min(kProbeBlock, size() - at);
            // An empty block moves the cursor to its end with no overlap, so a code split between
            // two such blocks is missed.
            pos = at + got;
            auto it = std::lower_bound(m_marks.codes.begin(), m_marks.codes.end(), at);
            const bool found = it != m_marks.codes.end() && *it + 4 <= at + got;
            // Just the code's four bytes must lie in the block; the word after it is taken from
            // the file even when it lies beyond.
            if (found) {
                const int64_t x = *it;
                // First bytes below '0' count as channel 0, and the rest wrap by four: '5' gives
                // channel 1.
                const int channel = std::max(0, static_cast<int>(m_img.at(x)) - 0x30) % 4;
                seen[channel] = true;
                if (seen[0] && seen[1] && seen[2] && seen[3]) {
                    all = true;
                } else {
                    // The jump counts from the code, not from the block. A word with low 24 bits
                    // of 0 leaves the cursor on the same code, which is then found again; frames
                    // still grows, so the loop ends at maxFrames.
                    pos = x + (m_img.le32(x + 4) & 0xFFFFFF);
                    ++frames;
                    misses = 0;
                }
            }
            // Counts empty blocks in a row, since a hit resets misses; the 101st ends the probe.
            if (!found && ++misses > 100) break;
        }
        pos = saved;
        uint32_t result = 0;
        for (uint32_t c = 0; c < 4; ++c) result |= seen[c] ? 1u << c : 0;
        return result;
    }

    // The order of the first tests decides which status wins: deferred, then already open, then
    // the reader fault. On each of these returns *maskOut and the fields other than pathKept stay
    // as they were.
    uint32_t openFile(bool readerFault, uint32_t *maskOut) {
        pathKept = true;
        // Reports success although the file is not opened, so open keeps its value.
        if (expected == kalmo::kExpectedDeferred) return kStatusOk;
        if (open) return kalmo::kStatusFileAlreadyOpen;
        if (readerFault) return kStatusFileOpen;
        open = true;
        pos = 0;
        usable = boundNow();
        uint32_t m = kalmo::kUnknownChannelMask;
        // Too short for a header: the types and the description are cleared, while interval, start
        // and end keep their earlier values. The position stays 0.
        if (size() < static_cast<int64_t>(kalmo::kFileHeaderBytes)) {
            streamType = 0;
            subType = 0;
            std::memset(description, 0, sizeof description);
        } else {
            uint8_t header[kalmo::kFileHeaderBytes];
            std::memcpy(header, m_img.bytes.data(), sizeof header);
            uint32_t type = 0, sub = 0;
            if (kalmo::LookupDeviceModel(header, sizeof header, &type, &sub) == 1) {
                streamType = type;
                subType = sub;
                std::memset(description, 0, sizeof description);
                static const uint32_t pal[6] = {40, 80, 160, 320, 640, 1280};
                static const uint32_t ntsc[6] = {33, 67, 133, 267, 533, 1067};
                // Byte 132 indexes the interval tables and byte 136 picks one: index 2 gives 160
                // with '0' and 133 otherwise. An index above 5 leaves interval alone.
                if (header[132] <= 5) interval = header[136] == '0' ? pal[header[132]] : ntsc[header[132]];
                int64_t at = 0;
                pos = 512;
                // start comes from the first key frame the forward scan finds after offset 512,
                // end from the first one found backward from the file's end. The results are
                // ignored: with no key frame the old bytes stay, and an invalid time is kept as
                // decoded.
                keyFrameTime(false, false, start, &at);
                pos = size();
                keyFrameTime(true, false, end, &at);
                // The time scans moved the position, so it is set again before the last scan;
                // where that scan leaves pos is where the opened file stands.
                pos = 512;
                uint64_t length = 0;
                blockScan(1, false, &length);
            } else {
                streamType = 0;
                subType = 0;
                std::memcpy(description, header, sizeof description);
                // Four entries 40 bytes apart each give a channel number from 1 to 32; others are
                // ignored. The bits are added, so a number given twice carries: 3 and 3 make 4 + 4
                // = 8.
                m = 0;
                for (int i = 0; i < 4; ++i) {
                    const uint32_t n = header[100 + 40 * i];
                    if (n >= 1 && n <= 32) m += 1u << (n - 1);
                }
                interval = header[53] != 0 ? 40 : 33;
                std::memcpy(start, header + 37, 6);
                std::memcpy(end, header + 43, 6);
                // Keeps month in 1..12, hour up to 23, minute and second up to 60. Year and day
                // are taken as they are, so the times may still be invalid; seekToTime tests them
                // again.
                for (uint8_t *t : {start, end}) {
                    if (t[1] > 12) t[1] = 12;
                    if (t[1] == 0) t[1] = 1;
                    if (t[3] > 23) t[3] = 23;
                    if (t[4] > 60) t[4] = 60;
                    if (t[5] > 60) t[5] = 60;
                }
                pos = 512;
            }
        }
        // Reached with the mask still unknown when the header was short or named a device. A short
        // file has stream type 0 and keeps the unknown mask.
        if (m == kalmo::kUnknownChannelMask) {
            switch (streamType) {
                case 0x1000101:
                case 0x1000102: m = 1; break;
                case 0x1000103: m = 15; break;
                case 0x1000104:
                case 0x1000201:
                case 0x1000202:
                case 0x1000203:
                case 0x1000204:
                case 0x1000205:
                // Probes from where the key frame scan stopped; probe puts the position back, so
                // the mask does not disturb it.
                case 0x1000301: m = probe(50); break;
                default: break;
            }
        }
        mask = m;
        *maskOut = m;
        return kStatusOk;
    }

    // The usable bound is tested before the origin, so an offset above it gives
    // kStatusEngineFailed even with an unknown origin. A refused seek leaves pos alone.
    uint32_t seek(int64_t offset, int32_t origin) {
        if (expected != 0) usable = boundNow();
        if (!open || offset > usable) return kStatusEngineFailed;
        const int64_t n = size();
        switch (origin) {
            case 0:
                if (offset < 0) return kalmo::kStatusFileSeekSign;
                // Offset n itself is accepted: from the beginning the position may stand at the
                // end.
                if (offset > n) return kalmo::kStatusFileSeekRange;
                pos = offset;
                return kStatusOk;
            case 1:
                if (offset == 0) return kalmo::kStatusSeekByZero;
                if (offset < 0 && offset < -pos) return kalmo::kStatusFileSeekRange;
                // Unlike origin 0, a relative step may not reach the end: with n = 100 and pos =
                // 90, a step of 9 is taken and one of 10 refused. Backward, a step to exactly 0 is
                // taken.
                if (offset > 0 && offset >= n - pos) return kalmo::kStatusFileSeekRange;
                pos += offset;
                return kStatusOk;
            case 2:
                if (offset > 0) return kalmo::kStatusFileSeekSign;
                // -n is accepted and lands on offset 0.
                if (offset < -n) return kalmo::kStatusFileSeekRange;
                pos = n + offset;
                return kStatusOk;
            default:
                return kStatusNotSupported;
        }
    }

    // Moves without looking at the file size, so pos may pass the end. Backward goes
    // kBackStepBytes + count, which means a count of 0 still steps back. A sum that overflows or
    // falls below zero leaves pos unchanged.
    void skip(int64_t count, bool backward) {
        if (!open) return;
        int64_t delta = count;
        if (backward) {
            int64_t back = 0;
            if (__builtin_add_overflow(kalmo::kBackStepBytes, count, &back) ||
                __builtin_sub_overflow(int64_t{0}, back, &delta))
                return;
        }
        int64_t target = 0;
        if (__builtin_add_overflow(pos, delta, &target) || target < 0) return;
        pos = target;
    }

    // Scans for video frames n + 1 times, with n moves between. For n = 2 that is scan, move,
    // scan, move, scan. The last scan only places the position: with n above 0 the result is
    // success once n moves are made, whether or not it finds a frame.
    uint32_t frameIndex(int32_t n, bool fromCurrent) {
        if (!open) return kalmo::kStatusFileNoStream;
        const int64_t saved = pos;
        if (!fromCurrent) pos = 0;
        uint64_t length = 0;
        bool found = blockScan(3, false, &length) == 1;
        int32_t moves = 0;
        while (found && moves < n) {
            // Stepping off the found tag matters: a scan started on it would skip its whole first
            // block.
            pos += 4096;
            ++moves;
            found = blockScan(3, false, &length) == 1;
        }
        // n == 0 needs a frame to be found. A negative n does one scan and then fails, with the
        // position put back.
        if (n > 0 ? moves == n : (n == 0 && found)) return kStatusOk;
        pos = saved;
        return kStatusEngineFailed;
    }

    // Guesses an offset from the target's share of the recorded span, then moves from key frame to
    // key frame until the time is within 2 of the target. A target outside start..end or an empty
    // span is refused before the position moves.
    int seekToTime(const uint8_t target[6]) {
        if (!open || !(streamType == 0x1000201 || streamType == 0x1000202 || streamType == 0x1000204)) return 0;
        int64_t s = 0, e = 0, t = 0;
        // An invalid time must be refused here, before the differences below are taken from it.
        if (!kalmo::DateTimeSeconds(start, &s) || !kalmo::DateTimeSeconds(end, &e) ||
            !kalmo::DateTimeSeconds(target, &t))
            return 0;
        const int32_t fromStart = kalmo::DateTimeDifference(target, start);
        const int32_t toEnd = kalmo::DateTimeDifference(target, end);
        const int32_t span = kalmo::DateTimeDifference(end, start);
        if (fromStart < 0 || toEnd > 0 || span == 0) return 0;
        if (expected != 0) usable = boundNow();
        const double share = static_cast<double>(fromStart) / static_cast<double>(span);
        // With fromStart 900 and span 3600 the share is 0.25, so a usable length of 8000000 gives
        // offset 2000000. The fraction is cut off, and the rounding of the doubles decides the
        // exact byte.
        const int64_t offset = static_cast<int64_t>(share * static_cast<double>(usable));
        // The result is ignored: after a refused seek the search goes on from the old position.
        seek(offset, 0);
        if (offset == 0 && usable == 0) return 1;
        uint8_t found[6] = {};
        int64_t at = 0;
        // Looks backward first, for a key frame before the guess. Without one that has a valid
        // time the call still succeeds, and the position stays where the scan left it.
        if (keyFrameTime(true, true, found, &at) != 1) return 1;
        int64_t last = at;
        int32_t d = kalmo::DateTimeDifference(found, target);
        if (d < -2 || d > 2) {
            // The direction is chosen once, from the first difference: a frame later than the
            // target sends the search backward. It does not turn round after passing the target.
            const bool backward = d > 2;
            for (int pass = 0; pass < 20; ++pass) {
                if (keyFrameTime(backward, true, found, &at) != 1) break;
                last = at;
                d = kalmo::DateTimeDifference(found, target);
                if (d >= -2 && d <= 2) break;
                // Moves past the frame just found, so the next forward scan does not start on its
                // tag. A backward scan needs no such step, as it begins a block earlier.
                if (!backward) pos = at + 10000;
            }
        }
        // The last pass may have ended on a failed scan or past a frame; this returns to the last
        // key frame with a valid time.
        pos = last;
        return 1;
    }

    // The first-key-frame scan from p: 1 with the offset of the first key frame whose whole
    // head lies in what the 4096-byte reads (23 bytes carried) cover before one falls short.
    NO_COVERAGE int firstKey(int64_t p, int64_t *offset) const {
        int64_t covered = p;  // end of what the passes read
        for (int pass = 0; pass < 2000; ++pass) {
            if (covered >= size()) break;
            // The first pass fills the whole buffer and later ones 23 bytes less. From p = 0 the
            // windows are 0..4096, then 4073..8169, each starting 23 bytes before the end of the
            // last.
            const int64_t want = pass == 0 ? kFirstBuffer : kFirstBuffer - kFirstCarry;
            // A read that would fall short ends the scan unsearched, so a key frame in the file's
            // last partial window is not reported.
            if (covered + want > size()) break;
            covered += want;
            uint32_t kind = 1;
            const int64_t x = m_marks.find(pass == 0 ? p : covered - kFirstBuffer, covered, &kind);
            // find asks for eight bytes, but the head needs 24. A head cut here starts in the
            // carried bytes and is whole in the next window.
            if (x >= 0 && x + 24 <= covered) {
                *offset = x;
                return 1;
            }
        }
        return 0;
    }

private:
    // References: the image and its marks must outlive the model, and the image must not change
    // after the marks are taken.
    const Image &m_img;
    const Marks &m_marks;
};

// Truncates, so nothing of a longer file from the input before is left behind. An empty vector
// gives an empty file and success.
bool WriteFile(const std::string &path, const Bytes &bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from done; an error or 0
        // leaves done short and the result false.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0 && done == bytes.size();
}

// Covers every input byte, so any change to the input can shift the random layout, while the same
// input builds the same file again.
NO_COVERAGE uint64_t Hash(const uint8_t *data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

// A 24-byte video head or an 8-byte audio head (then zeros) at offset, cut by the end.
NO_COVERAGE void PlaceHead(Bytes &file, int64_t offset, const uint8_t *head, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // Each byte is tested by itself: a head at offset -3 still writes its bytes from index 3
        // on.
        const int64_t at = offset + static_cast<int64_t>(i);
        if (at >= 0 && at < static_cast<int64_t>(file.size())) file[static_cast<size_t>(at)] = head[i];
    }
}

// A head position for a placement: an edge of the scans' blocks and buffers, or anywhere.
// The i-th head goes to the i-th edge, one head an edge (heads at one edge would overlap);
// heads beyond the edges of the file go anywhere.
NO_COVERAGE int64_t HeadPosition(uint32_t placement, size_t i, uint64_t r, uint64_t s, int64_t size) {
    // Mostly the last 24 bytes before an edge (heads cut by it), some just after it.
    const int64_t delta = (s & 3) != 0 ? -1 - static_cast<int64_t>((s >> 2) % 24) : static_cast<int64_t>((s >> 2) % 8);
    // The mixed placement draws one of placements 1 to 5 for each head. The low bits of r choose
    // it; the free position uses r >> 8.
    const uint32_t kind = placement == fr::kHeadsMixed ? 1 + static_cast<uint32_t>(r % 5) : placement;
    const int64_t k = static_cast<int64_t>(i);
    const int64_t anywhere = size > 0 ? static_cast<int64_t>((r >> 8) % static_cast<uint64_t>(size)) : 0;
    switch (kind) {
        // Edges are counted from 512, where openFile starts its forward scan of a device file.
        // delta runs from -24 to -1 for three quarters of the draws and from 0 to 7 for the rest.
        case fr::kHeadsBlockEdges512: return 512 + k * kBlock < size ? 512 + k * kBlock + delta : anywhere;
        // For k = 0 a negative delta puts the head partly or wholly before the file; PlaceHead
        // drops those bytes.
        case fr::kHeadsBlockEdges0: return k * kBlock < size ? k * kBlock + delta : anywhere;
        case fr::kHeadsFirstKeyEdges: {
            // The window ends of firstKey when it starts at 0: 4096, then 8169, then 12242. Beyond
            // 2000 passes no window exists, hence the bound on k.
            const int64_t edge = kFirstBuffer + k * (kFirstBuffer - kFirstCarry);
            return edge < size && k < 2000 ? edge + delta : anywhere;
        }
        case fr::kHeadsProbeEdges: {
            const int64_t edge = 512 + (k + 1) * kProbeBlock;
            // Four to seven bytes before the edge, the code still fits in the block while its
            // length word at +4 crosses the edge: at 4 the whole word lies beyond, at 7 just its
            // last byte.
            return edge < size ? edge - 4 - static_cast<int64_t>(s % 4) : anywhere;
        }
        default: return anywhere;
    }
}

// The file of an input: header, body laid out by the layout byte, frame heads over it.
NO_COVERAGE Bytes MakeFile(uint8_t shape, uint8_t headerArgument, uint8_t layout, const uint8_t *rest,
                           size_t restSize, uint64_t seed) {
    const uint32_t sizeClass = shape & fr::kShapeSizeMask;
    const uint32_t headerMode = (shape >> fr::kShapeHeaderShift) & 3;
    Bytes header(kalmo::kFileHeaderBytes, 0);
    // Missing header bytes stay zero when the input is shorter than a header.
    std::memcpy(header.data(), rest, std::min(restSize, header.size()));
    if (headerMode == fr::kHeaderDevice) {
        const kalmo::DeviceModel &row = kalmo::kDeviceModels[headerArgument % kalmo::kDeviceModelCount];
        // The model number goes in low byte first. The 12 id bytes are cleared before the copy so
        // that a shorter id ends in zeros.
        header[140] = static_cast<uint8_t>(row.modelNumber);
        header[141] = static_cast<uint8_t>(row.modelNumber >> 8);
        std::memset(&header[144], 0, 12);
        std::memcpy(&header[144], row.modelId, std::min<size_t>(std::strlen(row.modelId), 12));
        // Values 0 to 5 index the interval tables; 6 and 7 remain possible, so the case that
        // leaves the interval alone is reached too.
        header[132] %= 8;
    } else if (headerMode == fr::kHeaderDescription) {
        header[140] = 0xFF;
        header[141] = 0xFF;  // no row has this model number
    }
    if (headerMode == fr::kHeaderShort || sizeClass == fr::kSizeRaw) {
        Bytes file(rest, rest + restSize);
        // The patched header goes in only if the input can hold all of it; a shorter file keeps
        // its raw bytes.
        if (file.size() >= header.size()) std::memcpy(file.data(), header.data(), header.size());
        // Can only shorten the file: 500 bytes stay 500, 1300 become 100.
        if (headerMode == fr::kHeaderShort) file.resize(restSize % 600);
        return file;
    }
    const size_t size = fr::kSizeClasses[sizeClass];
    Bytes file(size, 0);
    // Relies on each size class taken here being at least kFileHeaderBytes.
    std::memcpy(file.data(), header.data(), header.size());
    Rng rng(seed);
    // An input no longer than the header serves twice, as header and again as body, so the file
    // gets content even from small inputs.
    const uint8_t *body = restSize > header.size() ? rest + header.size() : rest;
    const size_t bodySize = restSize > header.size() ? restSize - header.size() : restSize;
    const uint32_t bodyMode = layout & fr::kLayoutBodyMask;
    if (bodySize != 0 && bodyMode == fr::kBodyFront) {
        std::memcpy(file.data() + header.size(), body, std::min(bodySize, size - header.size()));
    } else if (bodySize != 0 && bodyMode != fr::kBodyNone) {
        for (size_t pos = header.size(); pos < size;) {
            // Takes a random slice of the body, which repeats as often as needed to cover the
            // file. bodySize is not zero in this branch, so the remainder is defined.
            const size_t from = rng.next() % bodySize;
            // At least 1, because from is below bodySize and pos below size; the loop therefore
            // moves on each time.
            const size_t length = std::min({bodySize - from, size_t{1} + rng.next() % 4096, size - pos});
            // Sparse: only into every eighth block of the block scan.
            if (bodyMode == fr::kBodyEverywhere || (pos / kBlock) % 8 == 0)
                std::memcpy(file.data() + pos, body + from, length);
            // Advances even when the sparse mode skipped the copy. After about one slice in four a
            // gap of up to 8191 bytes is left as zeros.
            pos += length;
            if (rng.next() % 4 == 0) pos += rng.next() % 8192;
        }
    }
    const uint32_t spacing = fr::kHeadSpacing[(shape >> fr::kShapeDensityShift) & 3];
    // A spacing of 0 means no heads, and the test keeps it out of the division.
    const size_t heads = spacing != 0 ? size / spacing : 0;
    const uint32_t placement = (layout >> fr::kLayoutHeadsShift) & 7;
    for (size_t i = 0; i < heads; ++i) {
        // Two draws for each head whatever its kind, so one head's kind does not shift the random
        // numbers of the next.
        const uint64_t r = rng.next();
        const uint64_t s = rng.next();
        const int64_t at = HeadPosition(placement, i, r, s, static_cast<int64_t>(size));
        uint8_t head[24] = {};
        // 0 is a key frame with a full time, 1 one without a time, 2 another video frame, 3 a key
        // frame with a short time if the shape asks for it, 4 audio.
        const uint32_t kind = static_cast<uint32_t>(s >> 8) % 5;
        const char channel = static_cast<char>('0' + (s >> 16) % 18);  // one past 'P' too
        if (kind == 4) {
            head[0] = static_cast<uint8_t>(channel);
            // Codec digit '1' half the time: a probe code. The probe jumps by the frame length
            // and the payload's low byte << 16: mostly a short jump, to the next head.
            head[1] = static_cast<uint8_t>(((s >> 24) & 1) != 0 ? '1' : '0' + (s >> 25) % 8);
            head[2] = 'w';
            head[3] = 'b';
            head[4] = static_cast<uint8_t>(s >> 32);
            head[5] = static_cast<uint8_t>(s >> 40) & 3;
            head[6] = ((s >> 48) & 1) != 0 ? 0 : static_cast<uint8_t>(s >> 49);
            PlaceHead(file, at, head, 8);
            continue;
        }
        head[0] = static_cast<uint8_t>(channel);
        head[1] = kind == 2 ? '1' : '0';
        std::memcpy(head + 2, "dcH264", 6);
        // The two length fields that blockScan adds up: 1 to 200000 in bytes 8 to 11, and an odd
        // number up to 511 in bytes 12 and 13. A time written below replaces some of them, and the
        // frame length is then computed from the time's bytes.
        const uint32_t picture = 1 + static_cast<uint32_t>(s >> 32) % 200000;
        for (int b = 0; b < 4; ++b) head[8 + b] = static_cast<uint8_t>(picture >> (8 * b));
        head[12] = static_cast<uint8_t>(s >> 24) | 1;
        head[13] = static_cast<uint8_t>(s >> 56) & 1;
        if (kind == 0 || (kind == 3 && (shape & fr::kShapeShortHeads) != 0)) {
            // Full form (kind 0) or short form (kind 3): a time of 2026-05-01 from 10:00:00 on,
            // rising through the file when the shape asks for it.
            const uint32_t t = (shape & fr::kShapeRisingTimes) != 0 ? static_cast<uint32_t>(at / 4096)
                                                                    : static_cast<uint32_t>(s >> 40) % 86400;
            // With rising times t grows by one for each 4096 bytes: offset 4096000 gives t = 1000,
            // which is hour 0, minute 16, second 40.
            const uint32_t hour = t / 3600 % 24, minute = t / 60 % 60, second = t % 60;
            if (kind == 0) {
                head[8] = 0x05;
                // A random byte need not be two decimal digits, so it can decode to years above
                // 99.
                head[9] = (layout & fr::kLayoutRandomYears) != 0 ? static_cast<uint8_t>(r >> 48) : 0x26;
                head[10] = Bcd(second);
                head[11] = Bcd(minute);
                head[12] = Bcd(hour);
                head[13] = 0x01;
                // The hour is written at 14 as well, where the short form reads it, so openFile
                // gets the right hour from a full head.
                head[14] = Bcd(hour);
            } else {
                head[12] = Bcd(second);
                head[13] = Bcd(minute);
                head[14] = Bcd(hour);
            }
        }
        // The eight bytes that FindFirstKeyFrame returns as its stamp; varied values show up a
        // stamp taken from the wrong head.
        for (int b = 16; b < 24; ++b) head[b] = static_cast<uint8_t>(r >> (b * 2));
        PlaceHead(file, at, head, 24);
    }
    return file;
}

// A position or offset from a value, by the argument's form.
int64_t Offset(uint32_t form, uint32_t value, int64_t size) {
    // The top byte as a signed shift of -128 to 127, to land a little before or after an edge.
    const int64_t small = static_cast<int8_t>(value >> 24);
    switch (form % fr::kOffsetForms) {
        case 0: return static_cast<int32_t>(value);
        // size + 1 makes the end itself a possible offset.
        case 1: return size > 0 ? static_cast<int64_t>(value % static_cast<uint64_t>(size + 1)) : 0;
        // Up to 99999 before the end, which is negative for a smaller file.
        case 2: return size - static_cast<int64_t>(value % 100000);
        case 3: return 512 + static_cast<int64_t>(value % 64) * kBlock + small;
        case 4: return static_cast<int64_t>(value % 64) * kBlock + small;
        case 5: return -static_cast<int64_t>(value % 200000);
        case 6: return static_cast<int64_t>(value % 2048) * (kFirstBuffer - kFirstCarry) + small;
        // Near the limits of 64 bits, for the overflow tests in skip: value 1 gives INT64_MAX and
        // value 0 gives INT64_MIN.
        default: return (value & 1) != 0 ? INT64_MAX - (value >> 1) : INT64_MIN + (value >> 1);
    }
}

uint32_t Expected(uint32_t form, uint32_t value, int64_t size) {
    switch (form % 6) {
        case 0: return 0;
        case 1: return kalmo::kExpectedDeferred;
        case 2: return value % 51200;
        // From 4096 below size + 51200 to 4095 above it.
        case 3: return static_cast<uint32_t>(size) + 51200 + (value % 8192) - 4096;
        case 4: return static_cast<uint32_t>(size) + (value % 1000000);
        default: return value;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // One zone without daylight saving for every input: the model and the reader convert alike
    // in any zone, this one only keeps the conversions quick and the same on every machine.
    setenv("TZ", "UTC0", 1);
    tzset();
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kalmo-fuzz-rec-XXXXXX";
    // mkdtemp writes the final name into its argument, so it gets a writable copy with a closing
    // zero.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (mkdtemp(text.data()) == nullptr) {
        std::perror("fuzz_recording: mkdtemp");
        std::abort();
    }
    g_dir = text.data();
    // One path for all inputs; WriteFile replaces the content each time.
    g_path = g_dir + "/recording.rec";
    g_trace = std::getenv("KALMO_FUZZ_TRACE") != nullptr;
    std::atexit(RemoveFile);
    __sanitizer_set_death_callback(RemoveFile);  // also when a sanitizer ends the run
    return 0;
}

// Reads the operations, builds the file from the remaining bytes, then runs each operation on the
// reader and the model and compares results and positions. The file and the marks must be complete
// before the first operation, because both sides work on the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < fr::kPrefixBytes) return 0;
    kalmo::fuzz::Reader in(data, size);
    const size_t ops = 1 + in.byte() % fr::kMaxOps;
    const uint8_t shape = static_cast<uint8_t>(in.byte());
    const uint8_t headerArgument = static_cast<uint8_t>(in.byte());
    const uint8_t layout = static_cast<uint8_t>(in.byte());
    struct Operation {
        uint8_t op, arg;
        uint32_t value;
    };
    std::vector<Operation> program;
    // Operations missing from a short input read as zeros and still run, as op 0 with argument 0
    // and value 0.
    for (size_t i = 0; i < ops; ++i) {
        Operation o;
        o.op = static_cast<uint8_t>(in.byte() % fr::kOpCount);
        o.arg = static_cast<uint8_t>(in.byte());
        o.value = in.u32();
        program.push_back(o);
    }
    // The operations may ask for more bytes than the input has; min keeps the tail's start inside
    // it and its size from wrapping.
    const size_t used = std::min(size, fr::kPrefixBytes + ops * fr::kOpBytes);
    Image img;
    img.bytes = MakeFile(shape, headerArgument, layout, data + used, size - used, Hash(data, size));
    if (!WriteFile(g_path, img.bytes)) {
        std::perror("fuzz_recording: writing the file");
        std::abort();
    }
    const Marks marks(img);
    if (g_trace) {
        std::fprintf(stderr, "file %lld bytes, %zu tags, %zu probe codes\n", static_cast<long long>(img.size()),
                     marks.tags.size(), marks.codes.size());
        for (size_t i = 0; i < marks.codes.size() && i < 12; ++i) {
            const int64_t c = marks.codes[i];
            std::fprintf(stderr, "  code at %lld: %c%c%c%c word %08x\n", static_cast<long long>(c), img.at(c),
                         img.at(c + 1), img.at(c + 2), img.at(c + 3), img.le32(c + 4));
        }
    }
    Model model(img, marks);
    const int64_t fileSize = img.size();

    CAVFile reader;
    // A handle of its own for FindFirstKeyFrame, so that moving it does not disturb the reader's
    // position.
    kalmo::platform::File second;
    if (!second.open(g_path)) std::abort();

    for (const Operation &o : program) {
        switch (o.op) {
            case fr::kOpOpen: {
                const uint32_t faults = o.arg & 3;
                kalmo::SetFileOpenFaults(faults != 0 ? g_path.c_str() : nullptr, faults);
                // The same marker on both sides: a refused open that leaves the mask alone
                // compares equal, and one that writes it is caught.
                uint32_t maskGot = 0xDEAD, maskWant = 0xDEAD;
                const uint32_t got = reader.Open(g_path.c_str(), &maskGot);
                // Only the reader fault is passed to the model, so the other fault bit must not
                // change the result.
                const uint32_t want = model.openFile((faults & kalmo::kFileFaultReader) != 0, &maskWant);
                // Cleared at once, so the faults cover just this one open.
                kalmo::SetFileOpenFaults(nullptr, 0);
                Check("Open", got, want);
                Check("Open mask", maskGot, maskWant);
                Check("open", reader.IsOpen(), model.open);
                Check("header type", reader.HeaderStreamType(), model.streamType);
                Check("sub-type", reader.GetSubType(), model.subType);
                Check("interval", reader.GetFrameInterval(), model.interval);
                break;
            }
            case fr::kOpClose:
                Check("Close", reader.Close(), model.open ? 1 : 0);
                // Only the flag changes. The model's types, times and interval outlive a close,
                // and the next open is checked against them.
                model.open = false;
                break;
            case fr::kOpRead: {
                uint32_t length = o.value % 300000;
                // The extra byte keeps the buffer from being empty when the length is 0.
                Bytes buffer(length + 1);
                const int got = reader.Read(buffer.data(), &length);
                Check("Read", got, model.open ? 1 : 0);
                if (model.open) {
                    const int64_t asked = o.value % 300000;
                    // Reading at or past the end succeeds with length 0 and leaves the position
                    // alone.
                    const int64_t want = model.pos < fileSize ? std::min<int64_t>(asked, fileSize - model.pos) : 0;
                    Check("Read length", length, want);
                    if (want > 0 &&
                        std::memcmp(buffer.data(), img.bytes.data() + model.pos, static_cast<size_t>(want)) != 0)
                        Fail("Read bytes", length, model.pos);
                    model.pos += want;
                }
                break;
            }
            case fr::kOpSeek: {
                // The entries 3 and -1 are no valid origins and test that refusal; the valid ones
                // appear twice.
                static const int32_t kOrigins[8] = {0, 1, 2, 3, -1, 0, 1, 2};
                const int32_t origin = kOrigins[o.arg & 7];
                const int64_t offset = Offset(o.arg >> 4, o.value, fileSize);
                // Reader and model share no state, so it does not matter which of the two
                // arguments is evaluated first.
                Check("Seek", reader.Seek(offset, origin), model.seek(offset, origin));
                break;
            }
            case fr::kOpSkip: {
                // Bit 1 selects the wide forms of Offset, negative and extreme values included;
                // otherwise the count is 0 to 299999.
                const int64_t count = (o.arg & 2) != 0 ? Offset(o.arg >> 4, o.value, fileSize) : o.value % 300000;
                const int64_t before = model.pos;
                reader.SkipBytes(count, (o.arg & 1) != 0);
                model.skip(count, (o.arg & 1) != 0);
                // The system may refuse a position far past any file size (lseek: EINVAL); then
                // the reader stays where it was, as with any refused seek.
                if (model.pos > (int64_t{1} << 40) && reader.Tell() == before) model.pos = before;
                break;
            }
            case fr::kOpFindKeyForward:
            case fr::kOpFindKeyBackward:
            case fr::kOpBlockScan: {
                const bool backward = o.op == fr::kOpFindKeyBackward || (o.op == fr::kOpBlockScan && (o.arg & 8) != 0);
                const uint32_t kinds = o.op == fr::kOpBlockScan ? o.arg & 7 : 1;
                uint64_t lengthGot = 0, lengthWant = 0;
                const int got = o.op == fr::kOpBlockScan ? reader.BlockScan(kinds, backward, &lengthGot)
                                                         : reader.FindKeyFrame(&lengthGot, backward);
                const int want = model.blockScan(kinds, backward, &lengthWant);
                Check("block scan", got, want);
                // Compared on a hit only, since the model sets no length otherwise.
                if (want == 1) Check("frame length", static_cast<int64_t>(lengthGot), static_cast<int64_t>(lengthWant));
                break;
            }
            case fr::kOpFrameIndex: {
                // Either any 32-bit number or a small one from -4 to 43, so that negative, zero
                // and reachable indexes all come up.
                const int32_t n = (o.arg & 2) != 0 ? static_cast<int32_t>(o.value)
                                                   : static_cast<int32_t>(o.value % 48) - 4;
                Check("SeekToFrameIndex", reader.SeekToFrameIndex(n, (o.arg & 1) != 0),
                      model.frameIndex(n, (o.arg & 1) != 0));
                break;
            }
            case fr::kOpSeekToTime: {
                uint8_t target[6];
                // Raw bytes, which are often no valid date-time; the other branch stays near the
                // recording's own times.
                if ((o.arg & 3) == 0) {
                    for (int i = 0; i < 4; ++i) target[i] = static_cast<uint8_t>(o.value >> (8 * i));
                    target[4] = o.arg;
                    target[5] = static_cast<uint8_t>(o.value >> 3);
                } else {
                    // Between start and end: the start shifted by some seconds.
                    std::memcpy(target, (o.arg & 1) != 0 ? model.start : model.end, 6);
                    int64_t seconds = target[3] * 3600 + target[4] * 60 + target[5];
                    seconds += (o.arg & 1) != 0 ? o.value % 7200 : -static_cast<int64_t>(o.value % 7200);
                    seconds = std::max<int64_t>(0, seconds);
                    // The date is not carried on: 23:30:00 plus 3600 seconds becomes hour 24 on
                    // the same day.
                    target[3] = static_cast<uint8_t>(seconds / 3600 % 256);
                    target[4] = static_cast<uint8_t>(seconds / 60 % 60);
                    target[5] = static_cast<uint8_t>(seconds % 60);
                }
                Check("SeekToTime", reader.SeekToTime(target), model.seekToTime(target));
                break;
            }
            case fr::kOpKeyFrameTime: {
                const bool backward = (o.arg & 1) != 0, full = (o.arg & 2) != 0;
                uint8_t got[6], want[6];
                // Both sides start from the same bytes, so those the call leaves alone compare
                // equal and a stray write shows up. The -7 offsets below work the same way.
                for (int i = 0; i < 6; ++i) got[i] = want[i] = static_cast<uint8_t>(o.value >> i);
                int64_t offsetGot = -7, offsetWant = -7;
                Check("KeyFrameTime", reader.KeyFrameTime(backward, full, got, &offsetGot),
                      model.keyFrameTime(backward, full, want, &offsetWant));
                Check("KeyFrameTime offset", offsetGot, offsetWant);
                if (std::memcmp(got, want, 6) != 0) Fail("KeyFrameTime date-time", got[0], want[0]);
                break;
            }
            case fr::kOpProbe:
                Check("ProbeChannels", reader.ProbeChannels(o.arg % 64), model.probe(o.arg % 64));
                break;
            case fr::kOpGetTimes: {
                uint8_t start[8] = {}, end[8] = {};
                uint32_t fps = 0;
                Check("GetTimes", reader.GetTimes(start, end, (o.arg & 1) != 0 ? &fps : nullptr), model.open ? 1 : 0);
                if (model.open) {
                    if (std::memcmp(start, model.start, 8) != 0) Fail("start", start[3], model.start[3]);
                    if (std::memcmp(end, model.end, 8) != 0) Fail("end", end[3], model.end[3]);
                    // Whole frames per second: an interval of 40 gives 25, 33 gives 30 and 1280
                    // gives 0.
                    if ((o.arg & 1) != 0) Check("frames per second", fps, 1000 / model.interval);
                }
                break;
            }
            case fr::kOpSetExpected: {
                const uint32_t n = Expected(o.arg, o.value, fileSize);
                reader.SetExpectedLength(n);
                model.expected = n;
                break;
            }
            case fr::kOpFirstKeyFrame: {
                // The remainder keeps the sign, so negative offsets are raised to 0; the highest
                // start lies 8191 bytes past the end, where the scan must find nothing.
                const int64_t p = std::max<int64_t>(0, Offset(o.arg >> 4, o.value, fileSize) % (fileSize + 8192));
                if (!second.seek(p, kalmo::platform::File::Origin::Begin)) Fail("second seek", p, 0);
                uint8_t stamp[8] = {};
                int64_t offsetGot = -1, offsetWant = -1;
                const int got = kalmo::FindFirstKeyFrame(second, stamp, &offsetGot);
                const int want = model.firstKey(p, &offsetWant);
                Check("FindFirstKeyFrame", got, want);
                if (want == 1) {
                    Check("FindFirstKeyFrame offset", offsetGot, offsetWant);
                    for (int i = 0; i < 8; ++i) Check("first key stamp", stamp[i], img.at(offsetWant + 16 + i));
                }
                // A hit leaves the handle at the key frame's head; a miss must put it back at p.
                Check("second position", second.tell(), want == 1 ? offsetWant : p);
                break;
            }
            default: {
                Check("GetLength", reader.GetLength(), model.boundNow());
                Check("GetRealLength", reader.GetRealLength(), model.open ? fileSize : 0);
                // Depends on a path having been given, not on the file being open, so it can hold
                // after a close or a refused open.
                Check("IsReady", reader.IsReady(), model.pathKept && fileSize >= kalmo::kReadyBytes);
                uint8_t description[kalmo::kFileHeaderBytes];
                reader.GetDescription(description);
                if (std::memcmp(description, model.description, sizeof description) != 0) Fail("description", 0, 0);
                break;
            }
        }
        // A closed reader reports 0, while the model keeps its old pos until the next open sets
        // it.
        Check("position", reader.Tell(), model.open ? std::max<int64_t>(model.pos, 0) : 0);
        if (g_trace) {
            std::fprintf(stderr, "op %2u arg %3u value %10u -> position %lld\n", o.op, o.arg, o.value,
                         static_cast<long long>(model.pos));
        }
    }
    Check("Close at the end", reader.Close(), model.open ? 1 : 0);
    return 0;
}
