// Recording-file writer: header layouts, region records, lead bytes and the cut last frame
// around the framed stream.
#include "streamgen/recording.h"

#include <algorithm>
#include <cstring>

#include "live/device_models.h"

namespace kalmo::streamgen {
namespace {

// Layout A.
constexpr size_t kIntervalIndexOffset = 132;
constexpr size_t kStandardOffset = 136;
// Layout B.
constexpr size_t kStandardCodeOffset = 36;
// Start and end are six bytes each, 37..42 and 43..48, so they adjoin without a gap.
constexpr size_t kStartOffset = 37;
constexpr size_t kEndOffset = 43;
constexpr size_t kPalFlagOffset = 53;
// Four entries start at 100, 140, 180 and 220 and end at 259, well inside the 512-byte header.
constexpr size_t kEntriesOffset = 100;
constexpr size_t kEntryBytes = 40;
// Both layouts.
constexpr size_t kRegionsOffset = 16;
// The records start at 16, 48, 80 and 112 and take five bytes each. In layout B channel 1's marker
// would land on byte 48, the end second, and its last byte on 52, just before the PAL flag.
// Channel 3's, at 112..116, lies within the first entry's 40 bytes but past the three that are
// written.
constexpr size_t kRegionStride = 32;
// The one channel whose region record overlaps a layout-B field: its marker is the end second.
constexpr uint32_t kRegionOverEndTime = 1;
constexpr uint64_t kLeadSalt = 0x2545F4914F6CDD1Dull;  // the lead bytes' generator's seed offset

using Header = std::vector<uint8_t>;

// Indexes the model table unchecked, so checkRecording must have passed modelRow first. The row's
// stream and sub type go only into the summary, not into the header.
void writeDeviceHeader(const DeviceHeader &device, Header &h, RecordingSummary &made) {
    const DeviceModel &row = kDeviceModels[device.modelRow];
    h[kIntervalIndexOffset] = device.intervalIndex;
    h[kStandardOffset] = device.standard;
    // Low byte first: 0x1234 is stored as 0x34, 0x12.
    h[kDescriptionModelNumberOffset] = static_cast<uint8_t>(row.modelNumber);
    h[kDescriptionModelNumberOffset + 1] = static_cast<uint8_t>(row.modelNumber >> 8);
    // strnlen stops at the array's end, so an id that fills it without a terminator is read
    // correctly. A shorter id needs no padding, as the header starts out zeroed.
    const size_t idLength = std::min(kDescriptionModelIdBytes, strnlen(row.modelId, sizeof row.modelId));
    std::memcpy(&h[kDescriptionModelIdOffset], row.modelId, idLength);
    made.streamType = row.streamType;
    made.subType = row.subType;
}

// Default entries: one per channel list, presence = channel number + 1.
std::vector<StreamEntry> defaultEntries(const FramingOptions &framing, size_t channels) {
    std::vector<StreamEntry> entries;
    for (size_t c = 0; c < channels; ++c) {
        StreamEntry e;
        // The + 1 keeps 0 free to mean an unused entry. With framing.channel '0' the third list
        // gets 3; with '1' the first list gets 2.
        e.presence = static_cast<uint8_t>(framing.channel - kFirstChannelChar + static_cast<int>(c) + 1);
        entries.push_back(e);
    }
    return entries;
}

// Whole seconds from a channel's first frame to the stream's last frame.
uint64_t lastFrameSeconds(const std::vector<std::vector<AccessUnit>> &channels, const FramingOptions &framing) {
    size_t longest = 0;
    for (const std::vector<AccessUnit> &units : channels) longest = std::max(longest, units.size());
    // The zero check keeps longest - 1 from wrapping round, and the 64-bit factor keeps the
    // product from overflowing. The division rounds down: 100 frames of 40000 us give 99 * 40000 /
    // 1000000 = 3 s.
    return longest == 0 ? 0 : (longest - 1) * uint64_t{framing.frameIntervalUs} / 1000000;
}

// Fails only when the end has to be worked out and AddSeconds refuses the start; a given end is
// written without any check. The date-times go into the summary first and are copied from there,
// so both hold the same bytes.
bool writeDescriptionHeader(const std::vector<std::vector<AccessUnit>> &channels, const RecordingOptions &o,
                            Header &h, RecordingSummary &made) {
    const DescriptionHeader &d = o.description;
    made.start = d.start.value_or(o.framing.startTime);
    if (d.end) {
        made.end = *d.end;
    } else if (!AddSeconds(made.start, lastFrameSeconds(channels, o.framing), &made.end)) {
        return false;
    }
    h[kStandardCodeOffset] = d.standardCode;
    std::copy(made.start.begin(), made.start.end(), h.begin() + kStartOffset);
    std::copy(made.end.begin(), made.end.end(), h.begin() + kEndOffset);
    h[kPalFlagOffset] = d.palFlag;
    // Only a missing list brings in the defaults; a list that is given but empty leaves the
    // entries zero.
    const std::vector<StreamEntry> entries = d.entries.value_or(defaultEntries(o.framing, channels.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t *entry = &h[kEntriesOffset + kEntryBytes * i];
        entry[0] = entries[i].presence;
        entry[1] = entries[i].rateByte;
        entry[2] = entries[i].resolution;
    }
    return true;
}

// All the limits the header writers rely on when they index without checks are tested here, before
// a byte is written. Fields of the layout that is not chosen are ignored.
bool checkRecording(const std::vector<std::vector<AccessUnit>> &channels, const RecordingOptions &o) {
    bool ok = !channels.empty() && channels.size() <= kRecordingChannels;
    if (o.layout == HeaderLayout::Device) ok = ok && o.device.modelRow < kDeviceModelCount;
    if (o.layout == HeaderLayout::Description && o.description.entries) {
        ok = ok && o.description.entries->size() <= kRecordingChannels;
    }
    // Bit c is set once channel c has a region. Given channel 2 twice, the first sets seen to 4
    // and the second finds 4 >> 2 & 1 = 1 and fails. The range test stands before the shift, since
    // shifting by 32 or more is undefined.
    uint32_t seen = 0;
    for (const RegionRecord &r : o.regions) {
        ok = ok && r.channel < kRecordingChannels && (seen >> r.channel & 1u) == 0;
        ok = ok && !(o.layout == HeaderLayout::Description && r.channel == kRegionOverEndTime);
        if (r.channel < kRecordingChannels) seen |= 1u << r.channel;
    }
    return ok;
}

void writeRegions(const std::vector<RegionRecord> &regions, Header &h, RecordingSummary &made) {
    // Sorted for the summary's sake. Each record goes to a place fixed by its channel, and no
    // channel comes twice, so the order given does not change the file.
    made.regions = regions;
    std::sort(made.regions.begin(), made.regions.end(),
              [](const RegionRecord &a, const RegionRecord &b) { return a.channel < b.channel; });
    for (const RegionRecord &r : made.regions) {
        uint8_t *record = &h[kRegionsOffset + kRegionStride * r.channel];
        record[0] = kRegionMarker;
        record[1] = r.firstColumn;
        record[2] = r.firstRow;
        record[3] = r.secondColumn;
        record[4] = r.secondRow;
    }
}

// Fills in the summary's view of the frames and cuts the file inside the last video frame
// when asked; false when there is no frame to cut.
bool finish(const RecordingOptions &o, std::vector<uint8_t> &file, RecordingSummary &made) {
    for (const FramedPicture &p : made.pictures) {
        // Channel character '2' sets bit 2. Pictures with a broken head count here too, although
        // they cannot be the first key frame below.
        made.channelMask |= 1u << (p.channel - kFirstChannelChar);
        if (p.key && !p.brokenHead && made.firstKeyFrameOffset < 0) {
            made.firstKeyFrameOffset = static_cast<int64_t>(p.offset);
        }
    }
    if (o.cutLastFrame) {
        if (made.pictures.empty()) return false;
        const FramedPicture &last = made.pictures.back();
        // A frame of 1000 bytes keeps 500 by default, and a lastFrameKeep of 5000 is held to 999
        // so that the end is really missing.
        const size_t keep = o.lastFrameKeep == 0 ? last.length / 2 : std::min<size_t>(o.lastFrameKeep, last.length - 1);
        made.cut = true;
        made.cutAt = last.offset + std::max<size_t>(keep, 1);
        // Everything behind the cut goes as well, including packets that followed the last
        // picture. The total is therefore taken afterwards.
        file.resize(made.cutAt);
    }
    made.totalBytes = file.size();
    return true;
}

}  // namespace

// Checks, header, regions, lead bytes, framed stream and cut follow in file order, because each
// step appends to the file or needs what is already there. All work is done on locals, so *out and
// *summary change only on success.
bool WriteRecording(const std::vector<std::vector<AccessUnit>> &channels, const RecordingOptions &options,
                    std::vector<uint8_t> *out, RecordingSummary *summary) {
    if (out == nullptr || !checkRecording(channels, options)) return false;
    RecordingSummary made;
    std::vector<uint8_t> file(kRecordingHeaderBytes, 0);
    if (options.layout == HeaderLayout::Device) {
        writeDeviceHeader(options.device, file, made);
    } else if (!writeDescriptionHeader(channels, options, file, made)) {
        return false;
    }
    writeRegions(options.regions, file, made);
    // The salt gives the lead bytes a generator of their own, seeded apart from framing.seed, yet
    // the same seed still gives the same bytes.
    Prng lead(options.framing.seed + kLeadSalt);
    for (uint32_t i = 0; i < options.leadBytes; ++i) file.push_back(static_cast<uint8_t>(0x80 | (lead.next() & 0x7F)));
    // Read before the framing appends anything: 512 plus the lead bytes, so 10 of them give 522.
    made.firstFrameOffset = file.size();
    // The stream is appended behind the header and lead bytes, so the picture offsets it records
    // are offsets in the file, as finish needs for the cut.
    if (!WriteFramedChannels(channels, options.framing, &file, &made)) return false;
    if (!finish(options, file, made)) return false;
    *out = std::move(file);
    if (summary != nullptr) *summary = std::move(made);
    return true;
}

bool EncodeChannels(const VideoOptions &options, uint32_t channels, std::vector<std::vector<AccessUnit>> *out,
                    std::string *error) {
    std::string ignored;
    // From here on error can be written through without a null test, whatever the caller passed.
    if (error == nullptr) error = &ignored;
    if (out == nullptr || channels == 0) {
        *error = out == nullptr ? "no output vector" : "no channel";
        return false;
    }
    // Drops whatever *out held and makes one empty list per channel for the loop to fill.
    out->assign(channels, {});
    for (uint32_t c = 0; c < channels; ++c) {
        VideoOptions channel = options;
        // A base seed of 7 gives three channels the seeds 7, 8 and 9.
        channel.seed = options.seed + c;
        if (!EncodeH264(channel, &(*out)[c], error)) {
            *error = "channel " + std::to_string(c) + ": " + *error;
            // Channels already encoded are dropped too, so that a caller never sees a partial set.
            // The message names the channel that failed, counted from 0.
            out->clear();
            return false;
        }
    }
    return true;
}

}  // namespace kalmo::streamgen
