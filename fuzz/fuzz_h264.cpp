// libFuzzer harness for CQoDecoder::Decode: arbitrary bytes as access units, held-picture
// requests and planar reads in any order. Input layout: fuzz_h264_format.h. Every byte of each
// picture handed out is read, so a stale or short picture faults under AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "channel/video_decoder.h"
#include "fuzz_h264_format.h"

namespace fh = kalmo::fuzzh264;

namespace {

// Lets unique_ptr release the decoder through DeleteVideoDecoder, the counterpart of
// CreateVideoDecoder, on each way out of the harness.
struct DecoderDelete {
    void operator()(kalmo::CDecoder *d) const { kalmo::DeleteVideoDecoder(d); }
};

// Storing the sum in a volatile keeps the compiler from removing the reads in touch, which would
// hide a bad picture pointer.
volatile uint8_t g_sink;

void touch(const uint8_t *bytes, size_t count) {
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    g_sink = sum;
}

// Reads just the width of each row and skips the padding up to the pitch. The offset is widened to
// ptrdiff_t before the multiplication.
void touchPlane(const uint8_t *plane, int32_t pitch, int32_t width, int32_t rows) {
    for (int32_t r = 0; r < rows; ++r) touch(plane + ptrdiff_t{pitch} * r, static_cast<size_t>(width));
}

// Reads a packed picture (pitch width * 2); the pixels count against the budget.
void touchPacked(const uint8_t *packed, int32_t width, int32_t height, uint64_t &pixels) {
    if (packed == nullptr || width <= 0 || height <= 0) return;
    touch(packed, static_cast<size_t>(width) * 2 * static_cast<size_t>(height));
    pixels += static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
}

// The chroma planes are read at half width and height, rounded down: 176x144 luma goes with 88x72
// chroma. These reads are not charged to the pixel budget.
void touchPlanar(kalmo::CDecoder *decoder) {
    int32_t width = 0;
    int32_t height = 0;
    const auto *p = static_cast<const Qo264DecPicture *>(kalmo::GetVideoPicture(decoder, &width, &height, true));
    if (p == nullptr) return;
    touchPlane(p->plane[0], p->luma_pitch, width, height);
    touchPlane(p->plane[1], p->chroma_pitch, width / 2, height / 2);
    touchPlane(p->plane[2], p->chroma_pitch, width / 2, height / 2);
}

void decode(kalmo::CDecoder *decoder, const uint8_t *data, uint32_t length, uint64_t &pixels) {
    int32_t width = 0;
    int32_t height = 0;
    touchPacked(kalmo::DecodeVideo(decoder, data, length, &width, &height), width, height, pixels);
}

// The lowest byte comes first: 0x34 0x12 gives 0x1234, or 4660.
uint32_t readLength(const uint8_t *p, size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint32_t>(p[i]) << (8 * i);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The final byte holds the options, so records end before it.
    const size_t body = size - 1;
    const size_t lengthBytes = (data[body] & fh::kThreeByteLengths) != 0 ? 3 : 2;
    std::unique_ptr<kalmo::CDecoder, DecoderDelete> decoder(kalmo::CreateVideoDecoder(1, 255, 255, 4));
    if (!decoder) return 0;

    uint64_t pixels = 0;
    size_t pos = 0;
    // The budget is checked between records only, so one record, with up to three decode calls,
    // may overshoot it.
    for (size_t records = 0; records < fh::kMaxRecords && pixels < fh::kMaxPixels; ++records) {
        if (body - pos < 1 + lengthBytes) break;
        const uint8_t op = data[pos];
        size_t length = readLength(data + pos + 1, lengthBytes);
        pos += 1 + lengthBytes;
        // Clamping keeps pos at or below body, so the unsigned subtractions cannot wrap. With body
        // 10 and two length bytes, a first record claiming 500 bytes gets 7, pos becomes 10, and
        // the next pass stops.
        if (length > body - pos) length = body - pos;
        // A block of the unit's own size, so a read past its end faults.
        const std::vector<uint8_t> unit(data + pos, data + pos + length);
        pos += length;

        // Null data with length 0 asks for a held picture instead of submitting a unit.
        if ((op & fh::kAskBefore) != 0) decode(decoder.get(), nullptr, 0, pixels);
        decode(decoder.get(), unit.data(), static_cast<uint32_t>(unit.size()), pixels);
        if ((op & fh::kAskAfter) != 0) decode(decoder.get(), nullptr, 0, pixels);
        if ((op & fh::kReadPlanar) != 0) touchPlanar(decoder.get());
    }
    int32_t width = 0;
    int32_t height = 0;
    touchPacked(static_cast<const uint8_t *>(kalmo::GetVideoPicture(decoder.get(), &width, &height, false)), width,
                height, pixels);
    touchPlanar(decoder.get());
    return 0;
}
