// libFuzzer harness for the pixel converters. The last 9 input bytes choose the format (the five
// of ColorConvertTable or YV12 to 5:6:5), width, height, stride slack (negative: a stride too
// short, which must be refused), flip; the rest fills the planes. Planes and output are sized
// exactly, so any read or write outside the picture faults under ASan. Every CPU level this
// machine has must give the bytes of the C rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "convert/convert.h"
#include "convert/convert_rows.h"
#include "display/yv12_rgb565.h"
#include "display/yv12_rgb565_rows.h"
#include "platform/cpu_features.h"

namespace {

constexpr size_t kParams = 9;
constexpr int32_t kMaxPixels = 1 << 18;  // budget per input

struct Params {
    int32_t format, width, height, yPad, cPad, dstPad, flip;
};

Params Parse(const uint8_t *p) {
    Params q;
    q.format = p[0] % (kalmo::kConvertFormatCount + 1);
    q.width = 1 + ((p[1] | (p[2] << 8)) % 2048);
    q.height = 1 + ((p[3] | (p[4] << 8)) % 1088);
    // Mostly generous strides; values 0..3 of each make it 1..4 bytes short.
    q.yPad = static_cast<int32_t>(p[5] & 0x3F) - 4;
    q.cPad = static_cast<int32_t>(p[6] & 0x3F) - 4;
    q.dstPad = static_cast<int32_t>(p[7] & 0x3F) - 4;
    q.flip = p[8] & 1;
    return q;
}

// Exactly the bytes a plane of `rows` rows needs: stride * (rows - 1) + row bytes.
std::vector<uint8_t> Plane(int32_t stride, int32_t rowBytes, int32_t rows, const uint8_t *data, size_t size) {
    const int64_t bytes = static_cast<int64_t>(stride < rowBytes ? rowBytes : stride) * (rows - 1) + rowBytes;
    std::vector<uint8_t> plane(static_cast<size_t>(bytes));
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = size == 0 ? static_cast<uint8_t>(i * 31) : data[i % size];
    return plane;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kParams) return 0;
    const Params q = Parse(data + size - kParams);
    if (q.width * q.height > kMaxPixels) return 0;
    size -= kParams;
    const int32_t cw = (q.width + 1) / 2, ch = (q.height + 1) / 2;
    const int32_t yStride = q.width + q.yPad, cStride = cw + q.cPad;
    const std::vector<uint8_t> y = Plane(yStride, q.width, q.height, data, size);
    const std::vector<uint8_t> u = Plane(cStride, cw, ch, data + size / 3, size - size / 3);
    const std::vector<uint8_t> v = Plane(cStride, cw, ch, data + 2 * size / 3, size - 2 * size / 3);
    const bool yv12 = q.format == kalmo::kConvertFormatCount;
    const auto format = static_cast<kalmo::ConvertFormat>(q.format);
    const int32_t rowBytes = q.width * (yv12 ? 2 : kalmo::ConvertBytesPerPixel(format));
    const int32_t dstStride = rowBytes + q.dstPad;

    std::vector<uint8_t> reference;
    for (const kalmo::platform::CpuLevel &level : kalmo::platform::kCpuLevels) {
        const uint32_t flags = level.flags;
        if (!kalmo::platform::CpuHas(flags)) continue;
        std::vector<uint8_t> out = Plane(dstStride, rowBytes, q.height, nullptr, 0);
        if (yv12) {
            kalmo::Yv12Rgb565Rows rows;
            kalmo::Yv12Rgb565RowsInit(&rows, flags);
            kalmo::ConvertYV12ToRgb565With(rows, y.data(), yStride, v.data(), cStride, u.data(), cStride, out.data(),
                                           dstStride, q.width, q.height);
        } else {
            kalmo::ConvertRows rows;
            kalmo::ConvertRowsInit(&rows, flags);
            kalmo::ConvertPicture(rows, format, out.data(), dstStride, y.data(), u.data(), v.data(), yStride, cStride,
                                  q.width, q.height, q.flip);
        }
        if (flags == 0) {
            reference = out;
        } else if (out != reference) {
            std::abort();  // a SIMD level disagrees with the C rows
        }
    }
    // The public entry points too (they pick the best rows themselves).
    std::vector<uint8_t> out = Plane(dstStride, rowBytes, q.height, nullptr, 0);
    if (yv12) {
        kalmo::ConvertYV12ToRgb565Strided(y.data(), yStride, v.data(), cStride, u.data(), cStride, out.data(),
                                          dstStride, q.width, q.height);
    } else {
        kalmo::ColorConvertTable[format](out.data(), dstStride, y.data(), u.data(), v.data(), yStride, cStride,
                                         q.width, q.height, q.flip);
    }
    if (out != reference) std::abort();
    return 0;
}
