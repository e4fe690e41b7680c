// WAV reading (chunk walk with every length checked) and writing.
#include "wav_file.h"

#include <cstring>

#include "byte_order.h"
#include "file_io.h"

namespace kalmo::player {

namespace {

// Converts 16-bit PCM WAV bytes to samples and back. parseWav walks the chunks within the RIFF
// size, gives the fmt chunk to parseFormat and just remembers where the data chunk lies, so the
// two may come in either order; samples are copied once both are accepted. encodeWav builds a
// fixed header and the samples in memory, under the same channel and rate limits as the reader.
// readWavFile and writeWav add the file access and put the path in front of the reason.
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr uint32_t kMaxSampleRate = 384000;
constexpr size_t kChunkHeaderBytes = 8;
constexpr size_t kHeaderBytes = 44;
// The sub-format GUID of extensible PCM after its first two bytes (which hold the format tag 1).
constexpr uint8_t kPcmGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Holds the parsed format apart from the caller's Wav, which must stay untouched until the whole
// file is accepted.
struct Format {
    uint32_t sampleRate = 0;
    uint16_t channels = 0;
};

bool parseFormat(const uint8_t *p, size_t size, Format *format, std::string *error) {
    // The fields read below end at byte 16 in both the plain and the extensible form, so this one
    // test covers them.
    if (size < 16) return fail(error, "fmt chunk of " + std::to_string(size) + " bytes");
    uint16_t tag = readLe16(p);
    if (tag == kFormatExtensible) {
        // cbSize 22 at 16, then valid bits, channel mask, the sub-format GUID at 24.
        if (size < 40 || readLe16(p + 16) < 22) return fail(error, "short extensible fmt chunk");
        // An extensible chunk keeps its real tag in the first two GUID bytes. Once the other 14
        // match, that tag replaces the outer one and the test below judges both forms alike.
        if (std::memcmp(p + 26, kPcmGuidTail, sizeof kPcmGuidTail) != 0) return fail(error, "sub-format is not PCM");
        tag = readLe16(p + 24);
    }
    if (tag != kFormatPcm) return fail(error, "format " + std::to_string(tag) + " is not PCM");
    const uint16_t channels = readLe16(p + 2);
    const uint32_t rate = readLe32(p + 4);
    const uint16_t bits = readLe16(p + 14);
    if (bits != 16) return fail(error, std::to_string(bits) + "-bit samples");
    if (channels != 1 && channels != 2) return fail(error, std::to_string(channels) + " channels");
    if (rate == 0 || rate > kMaxSampleRate) return fail(error, "sample rate " + std::to_string(rate));
    // parseWav works out the frame size from channels alone, so a file that states another one is
    // refused: 2 for mono, 4 for stereo.
    if (readLe16(p + 12) != channels * 2) return fail(error, "block align " + std::to_string(readLe16(p + 12)));
    format->sampleRate = rate;
    format->channels = channels;
    return true;
}

}  // namespace

bool parseWav(const uint8_t *data, size_t size, Wav *out, std::string *error) {
    if (out == nullptr) return fail(error, "no place for the sound");
    if (data == nullptr || size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
        return fail(error, "no RIFF/WAVE header");
    }
    const uint32_t riffSize = readLe32(data + 4);
    // The RIFF size counts from byte 8 and includes the WAVE mark, hence at least 4. In a file of
    // 1000 bytes it may be at most 992. size is at least 12 here, so the subtraction cannot wrap.
    if (riffSize < 4 || riffSize > size - 8) {
        return fail(error, "RIFF size " + std::to_string(riffSize) + " runs past the end");
    }
    const size_t end = 8 + static_cast<size_t>(riffSize);
    Format format;
    const uint8_t *samples = nullptr;
    size_t sampleBytes = 0;
    bool haveFormat = false, haveData = false;
    size_t pos = 12;
    // pos never passes end, so the unsigned difference is sound. Fewer than 8 bytes left over end
    // the walk without an error.
    while (end - pos >= kChunkHeaderBytes) {
        const uint8_t *chunk = data + pos;
        const size_t length = readLe32(chunk + 4);
        pos += kChunkHeaderBytes;
        // The length is compared with what remains instead of being added to pos, since that sum
        // could overflow a 32-bit size_t.
        if (length > end - pos) return fail(error, "chunk length " + std::to_string(length) + " runs past the end");
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (haveFormat) return fail(error, "two fmt chunks");
            if (!parseFormat(data + pos, length, &format, error)) return false;
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (haveData) return fail(error, "two data chunks");
            samples = data + pos;
            sampleBytes = length;
            haveData = true;
        }
        pos += length;
        // A chunk of 5 bytes moves pos by 6. The test against end allows for a missing last pad
        // byte and keeps pos within end.
        if ((length & 1) != 0 && pos < end) ++pos;  // pad byte
    }
    if (!haveFormat) return fail(error, "no fmt chunk");
    if (!haveData) return fail(error, "no data chunk");
    // Either 2 or 4, never zero, because parseFormat has accepted the channel count.
    const size_t frameBytes = size_t{format.channels} * 2;
    if (sampleBytes % frameBytes != 0) return fail(error, "data is not whole sample frames");
    // The first write to *out comes after the last check that can fail.
    out->sampleRate = format.sampleRate;
    out->channels = format.channels;
    out->samples.resize(sampleBytes / 2);
    for (size_t k = 0; k < out->samples.size(); ++k) {
        // Reading byte by byte makes alignment and the host's byte order irrelevant; the cast
        // turns 0xFFFF into -1.
        out->samples[k] = static_cast<int16_t>(readLe16(samples + 2 * k));
    }
    return true;
}

bool readWavFile(const std::string &path, Wav *out, std::string *error) {
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, kMaxInputFileBytes, &bytes, error)) return false;
    std::string reason;
    if (!parseWav(bytes.data(), bytes.size(), out, &reason)) {
        return fail(error, "'" + path + "' is not a 16-bit PCM WAV: " + reason);
    }
    return true;
}

bool encodeWav(uint32_t sampleRate, uint16_t channels, const std::vector<int16_t> &samples,
               std::vector<uint8_t> *out, std::string *error) {
    if (out == nullptr) return fail(error, "no buffer for the WAV");
    if (channels != 1 && channels != 2) return fail(error, "cannot write " + std::to_string(channels) + " channels");
    if (sampleRate == 0 || sampleRate > kMaxSampleRate) {
        return fail(error, "cannot write sample rate " + std::to_string(sampleRate));
    }
    if (samples.size() % channels != 0) return fail(error, "samples are not whole frames");
    // Tested before the 32-bit cast below. The limit of 2147483625 samples leaves room for the
    // header, so the RIFF size fits its field too.
    if (samples.size() > (0xFFFFFFFFu - kHeaderBytes) / 2) return fail(error, "more sound than a WAV holds");
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    out->clear();
    out->reserve(kHeaderBytes + dataBytes);
    out->insert(out->end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: four samples make 8 data bytes, a field of
    // 44 and a file of 52.
    appendLe32(*out, static_cast<uint32_t>(kHeaderBytes - 8) + dataBytes);
    out->insert(out->end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    appendLe32(*out, 16);
    appendLe16(*out, kFormatPcm);
    appendLe16(*out, channels);
    appendLe32(*out, sampleRate);
    // Bytes per second: 48000 Hz stereo gives 192000. The highest rate gives 1536000, far below
    // the 32-bit limit.
    appendLe32(*out, sampleRate * channels * 2);
    appendLe16(*out, channels * 2u);
    appendLe16(*out, 16);
    out->insert(out->end(), {'d', 'a', 't', 'a'});
    appendLe32(*out, dataBytes);
    // Two bytes a sample keep the data length even, so no pad byte follows.
    for (int16_t s : samples) appendLe16(*out, static_cast<uint16_t>(s));
    return true;
}

bool writeWav(const std::string &path, uint32_t sampleRate, uint16_t channels, const std::vector<int16_t> &samples,
              std::string *error) {
    std::vector<uint8_t> bytes;
    std::string reason;
    if (!encodeWav(sampleRate, channels, samples, &bytes, &reason)) {
        return fail(error, "cannot write '" + path + "': " + reason);
    }
    return writeFileAtomically(path, bytes.data(), bytes.size(), error);
}

}  // namespace kalmo::player
