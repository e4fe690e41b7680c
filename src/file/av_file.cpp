// CAVFile: the recording-file reader. Header layouts A (device header) and B
// (recording description), block scans for frame tags, seeks by offset, key-frame count and
// date-time, the channel probe and the first-key-frame scan of the engine's second stream.
#include "file/av_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "file/file_faults.h"
#include "live/device_models.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "system/status.h"
#include "system/systems.h"

namespace kalmo {

namespace {

// Header offsets of layout A (device header).
constexpr size_t kIntervalIndexOffset = 132;
constexpr size_t kVideoStandardOffset = 136;
// Header offsets of layout B (recording description).
constexpr size_t kStartTimeOffset = 37;
constexpr size_t kEndTimeOffset = 43;
constexpr size_t kPalFlagOffset = 53;
constexpr size_t kStreamEntriesOffset = 100;
constexpr size_t kStreamEntryBytes = 40;
constexpr size_t kStreamEntries = 4;
constexpr uint32_t kMaxMaskChannel = 32;  // byte 0 of an entry above this has no bit in 32
// Region records, either layout.
constexpr size_t kRegionOffset = 16;
constexpr size_t kRegionStride = 32;
constexpr uint8_t kRegionMark = 0xAB;
constexpr int32_t kRegionChannels = 4;

constexpr uint32_t kPalIntervals[6] = {40, 80, 160, 320, 640, 1280};
constexpr uint32_t kNtscIntervals[6] = {33, 67, 133, 267, 533, 1067};
constexpr uint32_t kPalIntervalMs = 40;
constexpr uint32_t kNtscIntervalMs = 33;

constexpr uint32_t kProbeFrames = 50;
constexpr uint32_t kProbeMaxMisses = 100;
constexpr uint32_t kProbeJumpMask = 0xFFFFFF;
constexpr int64_t kFrameIndexStepBytes = 4096;
constexpr int32_t kTimeSlackSeconds = 2;
constexpr int32_t kTimeRefinePasses = 20;
constexpr int64_t kForwardRefineStepBytes = 10000;
constexpr int32_t kFirstKeyPasses = 2000;
// The first-key-frame scan keeps this much of a buffer for the next read: a head (24 bytes)
// whose tag lies in the last 23 bytes is cut by the buffer end, so it is seen whole next pass.
constexpr size_t kFirstKeyCarryBytes = kVideoHeadBytes - 1;
static_assert(kFirstKeyCarryBytes < kFirstKeyBufferBytes, "the carry leaves room to read");

// Video frame head fields.
constexpr size_t kPayloadLengthOffset = 8;
constexpr size_t kExtraLengthOffset = 12;
constexpr size_t kHeadDateTimeOffset = 16;

uint32_t Le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint32_t Le16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

uint8_t Bcd(uint8_t b) { return static_cast<uint8_t>((b >> 4) * 10 + (b & 15)); }

// Month 0 becomes 1, above 12 becomes 12; hour above 23 becomes 23; minute and second above
// 60 become 60 (60, not 59).
void ClampDateTime(uint8_t dateTime[6]) {
    if (dateTime[1] > 12) dateTime[1] = 12;
    if (dateTime[1] == 0) dateTime[1] = 1;
    if (dateTime[3] > 23) dateTime[3] = 23;
    if (dateTime[4] > 60) dateTime[4] = 60;
    if (dateTime[5] > 60) dateTime[5] = 60;
}

// Whole length of the video frame whose 24-byte head is given.
uint64_t FrameLength(const uint8_t head[kVideoHeadBytes]) {
    return kVideoHeadBytes + uint64_t{Le32(head + kPayloadLengthOffset)} + Le16(head + kExtraLengthOffset);
}

bool SeeksByTime(uint32_t streamType) {
    return streamType == 0x1000201 || streamType == 0x1000202 || streamType == 0x1000204;
}

}  // namespace

bool DateTimeValid(const uint8_t dateTime[6]) {
    if (dateTime == nullptr) return false;
    return dateTime[1] >= 1 && dateTime[1] <= 12 && dateTime[2] >= 1 && dateTime[2] <= 31 && dateTime[3] <= 23 &&
           dateTime[4] <= 59 && dateTime[5] < 60;
}

// Local-time seconds. Converting without daylight saving and taking 3600 s off where it is in
// force gives the same count as platform::dateTimeToSeconds, which lets the system decide
// daylight saving (tm_isdst -1), so nothing more is taken off here.
bool DateTimeSeconds(const uint8_t dateTime[6], int64_t *seconds) {
    if (dateTime == nullptr || seconds == nullptr) return false;
    return platform::dateTimeToSeconds(2000 + dateTime[0], dateTime[1], dateTime[2], dateTime[3], dateTime[4],
                                       dateTime[5], seconds);
}

int32_t DateTimeDifference(const uint8_t a[6], const uint8_t b[6]) {
    int64_t secondsA = 0;
    int64_t secondsB = 0;
    if (!DateTimeSeconds(a, &secondsA)) secondsA = 0;
    if (!DateTimeSeconds(b, &secondsB)) secondsB = 0;
    const uint32_t low = static_cast<uint32_t>(secondsA) - static_cast<uint32_t>(secondsB);
    return static_cast<int32_t>(low);
}

int64_t UsableBound(uint32_t expected, int64_t presentSize) {
    if (expected == 0 || expected == kExpectedDeferred) return std::max<int64_t>(presentSize, 0);
    if (expected < kEndReserve) return expected;
    return int64_t{expected} - kEndReserve;
}

CAVFile::~CAVFile() { Close(); }

uint32_t CAVFile::Open(const char *path, uint32_t *channelMask) {
    if (path == nullptr || std::strlen(path) < 4) return kStatusFileBadPath;
    m_path = path;
    if (m_expected.load() == kExpectedDeferred) return kStatusOk;
    if (m_open) return kStatusFileAlreadyOpen;
    if (FileOpenFails(m_path, kFileFaultReader) || !m_stream.open(m_path)) return kStatusFileOpen;
    m_open = true;
    m_window.Reset();
    m_usable = GetLength();

    uint32_t mask = kUnknownChannelMask;
    if (readHeader(&mask) != kStatusOk) mask = kUnknownChannelMask;
    if (mask == kUnknownChannelMask) {
        switch (m_streamType) {
            case 0x1000101:
            case 0x1000102:
                mask = 1;
                break;
            case 0x1000103:
                mask = 15;
                break;
            case 0x1000104:
            case 0x1000201:
            case 0x1000202:
            case 0x1000203:
            case 0x1000204:
            case 0x1000205:
            case 0x1000301:
                mask = ProbeChannels(kProbeFrames);
                break;
            default:
                break;
        }
    }
    m_channelMask = mask;
    if (channelMask != nullptr) *channelMask = mask;
    return kStatusOk;
}

uint32_t CAVFile::readHeader(uint32_t *channelMask) {
    uint8_t header[kFileHeaderBytes] = {};
    size_t got = 0;
    const bool read = readAt(0, header, sizeof header, &got);
    // The copy holds what was read, zeros behind it.
    std::memcpy(m_header, header, sizeof header);
    if (!read || got < sizeof header) {
        // Nothing recognised: no table types, no description.
        m_streamType = 0;
        m_subType = 0;
        std::memset(m_description, 0, sizeof m_description);
        return kStatusFileHeader;
    }
    m_stream.seek(static_cast<int64_t>(kFileHeaderBytes), platform::File::Origin::Begin);

    uint32_t streamType = 0;
    uint32_t subType = 0;
    if (LookupDeviceModel(m_header, sizeof m_header, &streamType, &subType) == 1) {
        // Layout A: device header.
        m_streamType = streamType;
        m_subType = subType;
        std::memset(m_description, 0, sizeof m_description);
        const uint8_t index = m_header[kIntervalIndexOffset];
        const bool pal = m_header[kVideoStandardOffset] == '0';
        if (index <= 5) m_frameInterval = pal ? kPalIntervals[index] : kNtscIntervals[index];
        int64_t at = 0;
        // Short form: only hour, minute and second are filled in.
        KeyFrameTime(false, false, m_start, &at);
        m_stream.seek(0, platform::File::Origin::End);
        KeyFrameTime(true, false, m_end, &at);
        m_stream.seek(static_cast<int64_t>(kFileHeaderBytes), platform::File::Origin::Begin);
        uint64_t length = 0;
        BlockScan(CSystems::kKindKey, false, &length);
        return kStatusOk;
    }

    // Layout B: recording description.
    m_streamType = 0;
    m_subType = 0;
    uint8_t description[kFileHeaderBytes] = {};
    if (!readAt(0, description, sizeof description, &got) || got < sizeof description) {
        std::memset(m_description, 0, sizeof m_description);
        return kStatusFileHeader;
    }
    std::memcpy(m_description, description, sizeof description);
    uint32_t mask = 0;
    for (size_t i = 0; i < kStreamEntries; ++i) {
        const uint32_t n = m_description[kStreamEntriesOffset + kStreamEntryBytes * i];
        // An entry naming a channel twice adds twice; one beyond 32 channels has no bit.
        if (n != 0 && n <= kMaxMaskChannel) mask += uint32_t{1} << (n - 1);
    }
    if (channelMask != nullptr) *channelMask = mask;
    m_frameInterval = m_description[kPalFlagOffset] != 0 ? kPalIntervalMs : kNtscIntervalMs;
    std::memcpy(m_start, m_description + kStartTimeOffset, 6);
    std::memcpy(m_end, m_description + kEndTimeOffset, 6);
    ClampDateTime(m_start);
    ClampDateTime(m_end);
    m_stream.seek(static_cast<int64_t>(kFileHeaderBytes), platform::File::Origin::Begin);
    return kStatusOk;
}

bool CAVFile::readAt(int64_t offset, uint8_t *buffer, size_t length, size_t *got) {
    *got = 0;
    if (!m_open) return false;
    const int64_t saved = m_stream.tell();
    if (!m_stream.seek(offset, platform::File::Origin::Begin)) return false;
    *got = m_stream.read(buffer, length);
    m_stream.seek(saved, platform::File::Origin::Begin);
    return true;
}

int CAVFile::Close() {
    if (!m_open) return 0;
    m_stream.close();
    m_window.Reset();
    m_open = false;
    return 1;
}

int CAVFile::Read(uint8_t *buffer, uint32_t *length) {
    if (length == nullptr) return 0;
    if (!m_open || buffer == nullptr) {
        *length = 0;
        return 0;
    }
    *length = static_cast<uint32_t>(m_stream.read(buffer, *length));
    return 1;
}

int64_t CAVFile::Tell() { return m_open ? std::max<int64_t>(m_stream.tell(), 0) : 0; }

int64_t CAVFile::GetRealLength() { return m_open ? std::max<int64_t>(m_stream.size(), 0) : 0; }

int64_t CAVFile::GetLength() {
    if (!m_open) return 0;
    return UsableBound(m_expected.load(), std::max<int64_t>(m_stream.size(), 0));
}

uint32_t CAVFile::Seek(int64_t offset, int32_t origin) {
    if (m_expected.load() != 0) m_usable = GetLength();
    if (!m_open || offset > m_usable) return kStatusEngineFailed;
    const int64_t size = std::max<int64_t>(m_stream.size(), 0);
    const int64_t position = std::max<int64_t>(m_stream.tell(), 0);
    bool moved = false;
    switch (origin) {
        case 0:
            if (offset < 0) return kStatusFileSeekSign;
            if (offset > size) return kStatusFileSeekRange;
            moved = m_stream.seek(offset, platform::File::Origin::Begin);
            break;
        case 1:
            if (offset == 0) return kStatusSeekByZero;
            if (offset < 0 && offset < -position) return kStatusFileSeekRange;
            if (offset > 0 && offset >= size - position) return kStatusFileSeekRange;
            moved = m_stream.seek(offset, platform::File::Origin::Current);
            break;
        case 2:
            if (offset > 0) return kStatusFileSeekSign;
            if (offset < -size) return kStatusFileSeekRange;
            moved = m_stream.seek(offset, platform::File::Origin::End);
            break;
        default:
            return kStatusNotSupported;
    }
    return moved ? kStatusOk : kStatusFileSeekRange;
}

void CAVFile::SkipBytes(int64_t count, bool backward) {
    if (!m_open) return;
    int64_t delta = count;
    if (backward) {
        int64_t back = 0;
        if (__builtin_add_overflow(kBackStepBytes, count, &back) || __builtin_sub_overflow(int64_t{0}, back, &delta))
            return;
    }
    m_stream.seek(delta, platform::File::Origin::Current);
}

int CAVFile::BlockScan(uint32_t kinds, bool backward, uint64_t *length) {
    if (!m_open) return 0;
    const int64_t start = m_stream.tell();
    const ScanResult result = scan(start, m_stream.size(), kinds, backward);
    m_stream.seek(result.position, platform::File::Origin::Begin);
    if (!result.found) return 0;
    if (length != nullptr) *length = result.length;
    return 1;
}

// Blocks come from the scan window: bytes an earlier scan read are not read again, positions
// an earlier scan searched are not searched again, and the results are those of reading and
// searching each block afresh. Each block lies within [0, fileSize] when it is read, where a
// seek to it cannot fail.
CAVFile::ScanResult CAVFile::scan(int64_t start, int64_t fileSize, uint32_t kinds, bool backward) {
    ScanResult result;
    result.position = start;
    if (start < 0 || fileSize < 0 || start > fileSize) return result;
    uint32_t kind = kinds;
    int64_t base = start;
    for (bool first = true;; first = false) {
        if (backward) {
            base -= kScanBlockBytes;
        } else if (!first) {
            base += kScanBlockBytes;
        }
        if (base > fileSize) return result;
        if (base < 0) {
            result.position = start;
            return result;
        }
        const ScanWindow::Block block = m_window.Load(m_stream, base, kScanBlockBytes, fileSize, !backward);
        result.position = block.readEnd;
        // A short read fails here: the last partial block of a file is never searched.
        if (block.bytes == nullptr) return result;
        uint32_t found = 0;
        const int64_t at = m_window.FindTag(base, base + kScanBlockBytes, kind, &found);
        if (at < 0) continue;
        kind = found;
        // A frame at block offset 0 does not count; the narrowed kind word carries on.
        if (at == base) continue;
        uint8_t head[kVideoHeadBytes] = {};
        const size_t inBlock = static_cast<size_t>(std::min<int64_t>(kVideoHeadBytes, base + kScanBlockBytes - at));
        std::memcpy(head, block.bytes + (at - base), inBlock);
        if (inBlock < kVideoHeadBytes) {
            // The block end cuts the head: the rest comes from the file (zeros past its end).
            const size_t rest = kVideoHeadBytes - inBlock;
            const int64_t from = at + static_cast<int64_t>(inBlock);
            if (const uint8_t *held = m_window.Bytes(from, rest)) {
                std::memcpy(head + inBlock, held, rest);
            } else {
                size_t got = 0;
                readAt(from, head + inBlock, rest, &got);
            }
        }
        result.found = true;
        result.length = FrameLength(head);
        result.position = at;
        return result;
    }
}

int CAVFile::FindKeyFrame(uint64_t *length, bool backward) {
    return BlockScan(CSystems::kKindKey, backward, length);
}

int CAVFile::KeyFrameTime(bool backward, bool fullForm, uint8_t dateTime[6], int64_t *offset) {
    uint64_t length = 0;
    if (BlockScan(CSystems::kKindKey, backward, &length) != 1) return 0;
    const int64_t at = m_stream.tell();
    // A short read leaves zeros behind what was read.
    uint8_t head[kTimeLookupBytes] = {};
    m_stream.read(head, sizeof head);
    uint8_t scratch[6] = {};
    uint8_t *out = dateTime != nullptr ? dateTime : scratch;
    if (fullForm) {
        out[0] = Bcd(head[9]);
        out[1] = Bcd(head[8] & 0x7F);
        out[2] = Bcd(head[13]);
        out[3] = Bcd(head[12]);
        out[4] = Bcd(head[11]);
        out[5] = Bcd(head[10]);
    } else {
        out[3] = Bcd(head[14]);
        out[4] = Bcd(head[13]);
        out[5] = Bcd(head[12]);
    }
    m_stream.seek(at, platform::File::Origin::Begin);
    if (offset != nullptr) *offset = at;
    return DateTimeValid(out) ? 1 : 0;
}

uint32_t CAVFile::ProbeChannels(uint32_t maxFrames) {
    if (!m_open) return 0;
    const int64_t saved = m_stream.tell();
    std::vector<uint8_t> block(kProbeBlockBytes);
    bool seen[4] = {};
    uint32_t frames = 0;
    uint32_t misses = 0;
    bool all = false;
    while (!all && frames < maxFrames) {
        const int64_t at = m_stream.tell();
        const int64_t size = m_stream.size();
        if (at < 0 || size < 0 || at >= size) break;
        const size_t got = m_stream.read(block.data(), block.size());
        bool found = false;
        for (size_t i = 0; i + 4 <= got; ++i) {
            const uint8_t *code = block.data() + i;
            const bool video = (code[1] == '0' || code[1] == '1') && code[2] == 'd' && code[3] == 'c';
            const bool audio = code[1] == '1' && code[2] == 'w' && code[3] == 'b';
            if (!video && !audio) continue;
            const int channel = std::max(0, static_cast<int>(code[0]) - 0x30) % 4;
            seen[channel] = true;
            found = true;
            if (seen[0] && seen[1] && seen[2] && seen[3]) {
                all = true;
                break;
            }
            // The length word that follows the code, from the file when past the block.
            uint8_t word[4] = {};
            if (i + 8 <= got) {
                std::memcpy(word, code + 4, 4);
            } else {
                size_t wordGot = 0;
                readAt(at + static_cast<int64_t>(i) + 4, word, sizeof word, &wordGot);
            }
            m_stream.seek(at + static_cast<int64_t>(i) + (Le32(word) & kProbeJumpMask), platform::File::Origin::Begin);
            ++frames;
            misses = 0;
            break;
        }
        if (!found && ++misses > kProbeMaxMisses) break;
    }
    m_stream.seek(saved, platform::File::Origin::Begin);
    uint32_t mask = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        if (seen[c]) mask |= uint32_t{1} << c;
    }
    return mask;
}

// The walk takes the file's size once: a file that changes during one walk is seen as it was
// when the walk began. The stream moves to the walk's result only, not to every frame on the way.
uint32_t CAVFile::SeekToFrameIndex(int32_t n, bool fromCurrent) {
    if (!m_open) return kStatusFileNoStream;
    const int64_t saved = m_stream.tell();
    const int64_t fileSize = m_stream.size();
    const uint32_t kinds = CSystems::kKindKey | CSystems::kKindOther;
    ScanResult last = scan(fromCurrent ? saved : 0, fileSize, kinds, false);
    int32_t moves = 0;
    while (last.found && moves < n) {
        // From a frame inside the file this move cannot fail.
        ++moves;
        last = scan(last.position + kFrameIndexStepBytes, fileSize, kinds, false);
    }
    // n = 0 asks for the first frame: the first scan must have found one.
    const bool made = n > 0 ? moves == n : (n == 0 && last.found);
    m_stream.seek(made ? last.position : saved, platform::File::Origin::Begin);
    return made ? kStatusOk : kStatusEngineFailed;
}

int CAVFile::SeekToTime(const uint8_t target[6]) {
    if (!m_open || target == nullptr || !SeeksByTime(m_streamType)) return 0;
    int64_t startSeconds = 0;
    int64_t endSeconds = 0;
    int64_t targetSeconds = 0;
    if (!DateTimeSeconds(m_start, &startSeconds) || !DateTimeSeconds(m_end, &endSeconds) ||
        !DateTimeSeconds(target, &targetSeconds))
        return 0;
    const int32_t fromStart = DateTimeDifference(target, m_start);
    const int32_t toEnd = DateTimeDifference(target, m_end);
    const int32_t span = DateTimeDifference(m_end, m_start);
    if (fromStart < 0 || toEnd > 0 || span == 0) return 0;

    if (m_expected.load() != 0) m_usable = GetLength();
    const double share = static_cast<double>(fromStart) / static_cast<double>(span);
    const int64_t offset = static_cast<int64_t>(share * static_cast<double>(m_usable));
    Seek(offset, 0);
    if (offset == 0 && m_usable == 0) return 1;

    uint8_t found[6] = {};
    int64_t at = 0;
    if (KeyFrameTime(true, true, found, &at) != 1) return 1;
    int64_t last = at;
    int32_t d = DateTimeDifference(found, target);
    if (d < -kTimeSlackSeconds || d > kTimeSlackSeconds) {
        const bool backward = d > kTimeSlackSeconds;
        for (int32_t pass = 0; pass < kTimeRefinePasses; ++pass) {
            if (KeyFrameTime(backward, true, found, &at) != 1) break;
            last = at;
            d = DateTimeDifference(found, target);
            if (d >= -kTimeSlackSeconds && d <= kTimeSlackSeconds) break;
            if (!backward) m_stream.seek(at + kForwardRefineStepBytes, platform::File::Origin::Begin);
        }
    }
    // Left at the last key frame found, also when a forward pass ran out at the end.
    m_stream.seek(last, platform::File::Origin::Begin);
    return 1;
}

int CAVFile::GetTimes(uint8_t start[8], uint8_t end[8], uint32_t *framesPerSecond) {
    if (!m_open) return 0;
    if (start != nullptr) std::memcpy(start, m_start, sizeof m_start);
    if (end != nullptr) std::memcpy(end, m_end, sizeof m_end);
    if (framesPerSecond != nullptr && m_frameInterval != 0) *framesPerSecond = 1000 / m_frameInterval;
    return 1;
}

bool CAVFile::IsReady() {
    platform::File probe;
    if (!probe.open(m_path)) {
        platform::trace("fopen %s Failed %d\n", m_path.c_str(), probe.lastError());
        return false;
    }
    return probe.size() >= kReadyBytes;
}

void CAVFile::GetDescription(uint8_t out[kFileHeaderBytes]) const {
    if (out != nullptr) std::memcpy(out, m_description, kFileHeaderBytes);
}

bool CAVFile::RegionRecord(int32_t channel, uint8_t out[4]) const {
    if (channel < 0 || channel >= kRegionChannels) return false;
    const uint8_t *record = m_header + kRegionOffset + kRegionStride * static_cast<size_t>(channel);
    if (record[0] != kRegionMark) return false;
    if (out != nullptr) std::memcpy(out, record + 1, 4);
    return true;
}

int FindFirstKeyFrame(platform::File &stream, uint8_t dateTime[8], int64_t *offset) {
    if (!stream.isOpen()) return 0;
    const int64_t saved = stream.tell();
    uint8_t buffer[kFirstKeyBufferBytes];
    size_t carry = 0;
    for (int32_t pass = 0; pass < kFirstKeyPasses; ++pass) {
        const int64_t at = stream.tell();
        const int64_t size = stream.size();
        if (at < 0 || size < 0 || at >= size) break;
        const size_t wanted = kFirstKeyBufferBytes - carry;
        const size_t got = stream.read(buffer + carry, wanted);
        if (got < wanted) break;
        uint32_t kind = CSystems::kKindKey;
        const int64_t found = CSystems::FindFrameTag(buffer, 0, kFirstKeyBufferBytes, &kind);
        // Whole heads only: one cut by the buffer end stays in the carry and is taken next pass.
        if (found >= 0 && static_cast<size_t>(found) + kVideoHeadBytes <= kFirstKeyBufferBytes) {
            const int64_t frame = stream.tell() - static_cast<int64_t>(got) - static_cast<int64_t>(carry) + found;
            if (dateTime != nullptr) std::memcpy(dateTime, buffer + found + kHeadDateTimeOffset, 8);
            stream.seek(frame, platform::File::Origin::Begin);
            if (offset != nullptr) *offset = frame;
            return 1;
        }
        size_t keep = kFirstKeyCarryBytes;
        if (found >= 0) keep = std::max(keep, kFirstKeyBufferBytes - static_cast<size_t>(found));
        std::memmove(buffer, buffer + kFirstKeyBufferBytes - keep, keep);
        carry = keep;
    }
    stream.seek(saved, platform::File::Origin::Begin);
    return 0;
}

}  // namespace kalmo
