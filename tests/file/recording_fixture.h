// Recording-file fixtures for the reader's tests: a temporary directory, zero-filled files with
// headers of both layouts and frames placed at chosen offsets.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "common/test_files.h"
#include "file/av_file.h"
#include "live/device_models.h"
#include "streamgen/stream_writer.h"

namespace kalmo::test {

using Bytes = std::vector<uint8_t>;

// A directory of its own under the system's temporary folder, removed with what it holds at the
// end.
class TempDir {
public:
    TempDir() : m_path(makeTempDir("kalmo-file-")) {}
    // Removes the directory and all in it, also what a failed test left in folders of its own.
    ~TempDir() {
        if (!m_path.empty()) removeTree(m_path);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !m_path.empty(); }
    const std::string &path() const { return m_path; }
    // A path in the directory; the file, once made, goes with the directory.
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline bool WriteBytes(const std::string &path, const Bytes &bytes) {
    RawFile file(path, RawFile::Mode::Create);
    const bool written = file.writeAt(0, bytes.data(), bytes.size());
    return file.close() && written;
}

inline uint8_t ToBcd(uint32_t value) { return static_cast<uint8_t>((value / 10) << 4 | (value % 10)); }

inline void Put(Bytes &bytes, size_t at, const uint8_t *data, size_t length) {
    if (bytes.size() < at + length) bytes.resize(at + length, 0);
    std::memcpy(bytes.data() + at, data, length);
}

template <size_t N>
void Put(Bytes &bytes, size_t at, const std::array<uint8_t, N> &data) {
    Put(bytes, at, data.data(), N);
}

inline void Put(Bytes &bytes, size_t at, const Bytes &data) { Put(bytes, at, data.data(), data.size()); }

// A video frame head with picture and extension lengths as given (nothing follows it).
inline std::array<uint8_t, kVideoHeadBytes> Head(char channel, bool key, uint32_t picture = 0,
                                                 uint16_t extension = 0, uint64_t timestamp = 0) {
    return streamgen::videoHeader(channel, key, picture, extension, timestamp);
}

// A key frame head carrying the full form (offsets 8..13) of year-2000, month, day, hour,
// minute, second and, at offset 14, the hour of the short form. The short form reads second
// from offset 12 and minute from 13, so it sees hour and day of the full form there.
inline std::array<uint8_t, kVideoHeadBytes> FullFormHead(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                                                         uint32_t minute, uint32_t second, uint32_t shortHour = 0) {
    auto head = streamgen::videoHeader('0', true, 0, 0, 0);
    head[8] = ToBcd(month);
    head[9] = ToBcd(year);
    head[10] = ToBcd(second);
    head[11] = ToBcd(minute);
    head[12] = ToBcd(hour);
    head[13] = ToBcd(day);
    head[14] = ToBcd(shortHour);
    return head;
}

// A key frame head carrying the short form: hour at 14, minute at 13, second at 12 (the
// extension length field holds BCD second | BCD minute << 8).
inline std::array<uint8_t, kVideoHeadBytes> ShortFormHead(uint32_t hour, uint32_t minute, uint32_t second,
                                                          uint32_t picture = 0) {
    auto head = streamgen::videoHeader('0', true, picture, 0, 0);
    head[12] = ToBcd(second);
    head[13] = ToBcd(minute);
    head[14] = ToBcd(hour);
    return head;
}

// Layout A: the device header of the given table row.
inline Bytes HeaderA(const DeviceModel &row, uint8_t intervalIndex = 0, uint8_t standard = '0') {
    Bytes header(kFileHeaderBytes, 0);
    header[132] = intervalIndex;
    header[136] = standard;
    header[kDescriptionModelNumberOffset] = static_cast<uint8_t>(row.modelNumber);
    header[kDescriptionModelNumberOffset + 1] = static_cast<uint8_t>(row.modelNumber >> 8);
    std::memcpy(&header[kDescriptionModelIdOffset], row.modelId,
                std::min(std::strlen(row.modelId), kDescriptionModelIdBytes));
    return header;
}

// The first table row of a stream type.
inline const DeviceModel *RowOfType(uint32_t streamType) {
    for (const DeviceModel &row : kDeviceModels) {
        if (row.streamType == streamType) return &row;
    }
    return nullptr;
}

struct DateBytes {
    uint8_t year, month, day, hour, minute, second;
};

// Layout B: a recording description with four entry bytes 0, start, end and PAL flag.
inline Bytes HeaderB(std::array<uint8_t, 4> entries, DateBytes start, DateBytes end, bool pal = true,
                     uint8_t standard = 1) {
    Bytes header(kFileHeaderBytes, 0);
    header[36] = standard;
    const uint8_t s[6] = {start.year, start.month, start.day, start.hour, start.minute, start.second};
    const uint8_t e[6] = {end.year, end.month, end.day, end.hour, end.minute, end.second};
    std::memcpy(&header[37], s, 6);
    std::memcpy(&header[43], e, 6);
    header[53] = pal ? 1 : 0;
    for (size_t i = 0; i < 4; ++i) {
        header[100 + 40 * i] = entries[i];
        header[101 + 40 * i] = 25;
        header[102 + 40 * i] = 2;
    }
    return header;
}

// A zero-filled file of size bytes (zeros hold no frame tag and no probe code) with header.
inline Bytes Recording(const Bytes &header, size_t size) {
    Bytes bytes(std::max(size, header.size()), 0);
    Put(bytes, 0, header);
    bytes.resize(size);
    return bytes;
}

}  // namespace kalmo::test
