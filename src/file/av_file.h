// CAVFile: the recording-file reader. Header layouts, byte-scan searches for frames, seeks by
// offset, key-frame count and date-time, and the growing-file length bound.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "file/scan_window.h"
#include "platform/file.h"

namespace kalmo {

constexpr size_t kFileHeaderBytes = 512;
constexpr uint32_t kFileStreamType = 0x1000207;   // what the reader reports for every file
constexpr uint32_t kScanBlockBytes = 81920;       // block of the block scan
constexpr uint32_t kProbeBlockBytes = 40960;
constexpr uint32_t kFirstKeyBufferBytes = 4096;
constexpr uint32_t kTimeLookupBytes = 256;
constexpr int64_t kReadyBytes = 20480;            // a growing file is opened from this size on
constexpr int64_t kBackStepBytes = 102400;        // added to a backward SkipBytes
constexpr uint32_t kExpectedDeferred = 3;         // expected length while the open is deferred
constexpr uint32_t kEndReserve = 51200;           // held back from a growing file's expected length
constexpr uint32_t kUnknownChannelMask = 255;
constexpr size_t kVideoHeadBytes = 24;

// Status codes of the reader.
constexpr uint32_t kStatusFileSeekSign = 0x80020007;
constexpr uint32_t kStatusFileHeader = 0x8002000D;
constexpr uint32_t kStatusFileSeekRange = 0x8002000E;
constexpr uint32_t kStatusFileAlreadyOpen = 0x80020012;
constexpr uint32_t kStatusFileBadPath = 0x80020013;
constexpr uint32_t kStatusFileNoStream = 0x80020014;
constexpr uint32_t kStatusSeekByZero = 0x80F0000C;

// Date-time: year - 2000, month, day, hour, minute, second, and two bytes carried along.
struct DateTime {
    uint8_t bytes[8] = {};
};
// Month 1..12, day 1..31, hour <= 23, minute <= 59, second < 60.
bool DateTimeValid(const uint8_t dateTime[6]);
// Local-time seconds (daylight saving taken out); false when not representable.
bool DateTimeSeconds(const uint8_t dateTime[6], int64_t *seconds);
// a - b as the signed difference of the low 32 bits of the two second counts.
int32_t DateTimeDifference(const uint8_t a[6], const uint8_t b[6]);

// The usable end of a file: with an expected length e set (not 0, not 3) e - 51200, or e itself
// when e is below 51200; otherwise the present size.
int64_t UsableBound(uint32_t expected, int64_t presentSize);

// No lock: the file engine serialises every call (its reader lock). Positions and lengths are
// 64-bit; the expected length keeps the interface's 32 bits. The description of a layout-B
// header is this reader's own (zero for layout A or before an open).
class CAVFile {
public:
    CAVFile() = default;
    virtual ~CAVFile();
    CAVFile(const CAVFile &) = delete;
    CAVFile &operator=(const CAVFile &) = delete;

    // 0 with the channel mask; 0x80020013 bad path, 0x80020012 already open, 0x80020005 cannot
    // open. With the expected length 3 only the path is kept (0, nothing opened).
    uint32_t Open(const char *path, uint32_t *channelMask);
    // 1 when a stream was open and is closed now, else 0.
    int Close();
    // 1 after reading up to *length bytes (*length: bytes read, 0 at the end); 0 when closed.
    int Read(uint8_t *buffer, uint32_t *length);
    int64_t Tell();
    int64_t GetRealLength();
    // The usable length (UsableBound of the present size); 0 when closed.
    int64_t GetLength();
    void SetExpectedLength(uint32_t n) { m_expected.store(n); }
    uint32_t ExpectedLength() const { return m_expected.load(); }
    // origin 0 start, 1 current, 2 end; 0 or a status code.
    uint32_t Seek(int64_t offset, int32_t origin);
    // From the position: forward by count, backward by 102400 + count.
    void SkipBytes(int64_t count, bool backward);
    // Block scan for a key frame: 1 with the stream at its first byte and its whole length.
    int FindKeyFrame(uint64_t *length, bool backward);
    // 0, 0x80020014 without a stream, 0x80FF0000 when n moves could not be made.
    uint32_t SeekToFrameIndex(int32_t n, bool fromCurrent);
    // 1 when positioned, 0 otherwise.
    int SeekToTime(const uint8_t target[6]);
    // 0 when closed; else 1 with start and end (8 bytes each) and, when asked and the interval is
    // not 0, 1000 / interval.
    int GetTimes(uint8_t start[8], uint8_t end[8], uint32_t *framesPerSecond);
    // The path can be opened and holds at least 20480 bytes.
    bool IsReady();
    void GetDescription(uint8_t out[kFileHeaderBytes]) const;
    uint32_t GetStreamType() const { return kFileStreamType; }
    uint32_t GetSubType() const { return m_subType; }
    uint32_t GetFrameInterval() const { return m_frameInterval; }

    // Also used by the engine and tests.
    bool IsOpen() const { return m_open; }
    const std::string &Path() const { return m_path; }
    // The device model table's stream type of a layout-A header, 0 otherwise.
    uint32_t HeaderStreamType() const { return m_streamType; }
    // Region record of channel 0..3 (first column, first row, second column, second row).
    bool RegionRecord(int32_t channel, uint8_t out[4]) const;
    // Key-frame time lookup: 1 when the frame's date-time is valid; 0 when none found or
    // invalid. The short form fills hour, minute and second only.
    int KeyFrameTime(bool backward, bool fullForm, uint8_t dateTime[6], int64_t *offset);
    // Channel probe over at most maxFrames frames; position restored.
    uint32_t ProbeChannels(uint32_t maxFrames);
    // Block scan with the kinds mask in the direction: 1 with the stream at the frame and its
    // whole length (24 + payload + extra).
    int BlockScan(uint32_t kinds, bool backward, uint64_t *length);

private:
    // What one block scan found and where it leaves the stream.
    struct ScanResult {
        bool found = false;
        uint64_t length = 0;  // the frame's whole length, when found
        int64_t position = 0; // the frame, or where a failed scan leaves the stream
    };

    uint32_t readHeader(uint32_t *channelMask);
    bool readAt(int64_t offset, uint8_t *buffer, size_t length, size_t *got);
    // The block scan from start in a file of fileSize bytes, without moving the stream to its
    // result (the caller does).
    ScanResult scan(int64_t start, int64_t fileSize, uint32_t kinds, bool backward);

    uint8_t m_start[8] = {};
    uint8_t m_end[8] = {};
    bool m_open = false;
    platform::File m_stream;
    int64_t m_usable = 0;
    uint32_t m_frameInterval = 40;
    std::string m_path;
    uint32_t m_streamType = 0;
    uint32_t m_subType = 0;
    std::atomic<uint32_t> m_expected{0};
    uint32_t m_channelMask = kUnknownChannelMask;
    uint8_t m_header[kFileHeaderBytes] = {};
    uint8_t m_description[kFileHeaderBytes] = {};
    ScanWindow m_window;  // what the block scans read last
};

// First-key-frame scan on a stream of its own, from its position: 1 with the key frame's
// offset (the stream left there) and the eight bytes at its offset 16; else 0, position kept.
int FindFirstKeyFrame(platform::File &stream, uint8_t dateTime[8], int64_t *offset);

}  // namespace kalmo
