// Packing planar 4:2:0 to Y0 U Y1 V: the C and SIMD rows agree, the plane equals libyuv's, nothing
// is touched outside the rows, bad arguments change nothing.
#include "channel/yuy2_pack.h"
#include "channel/yuy2_pack_rows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpu_levels.h"
#include "common/guarded_block.h"
#include "common/test_seed.h"
#include <libyuv.h>

namespace kalmo {
namespace {

uint32_t Seed() {
    static const uint32_t seed = test::testSeed("yuy2_pack_test");
    return seed;
}

using test::GuardedBlock;
using test::Placement;

// One picture: three planes and the output, each ending where its last row ends (pitch padding
// only between rows), filled with random bytes.
struct Picture {
    int32_t width, height, yPitch, cPitch, dstPitch;
    GuardedBlock y, u, v, dst;

    static size_t PlaneBytes(int32_t pitch, int32_t rowBytes, int32_t rows) {
        return static_cast<size_t>(pitch) * static_cast<size_t>(rows - 1) + static_cast<size_t>(rowBytes);
    }
    size_t YBytes() const { return PlaneBytes(yPitch, width, height); }
    size_t CBytes() const { return PlaneBytes(cPitch, width / 2, height / 2); }
    size_t DstBytes() const { return PlaneBytes(dstPitch, 2 * width, height); }

    Picture(int32_t w, int32_t h, int32_t yp, int32_t cp, int32_t dp, Placement placement, std::mt19937 &rng)
        : width(w), height(h), yPitch(yp), cPitch(cp), dstPitch(dp),
          y(PlaneBytes(yp, w, h), placement), u(PlaneBytes(cp, w / 2, h / 2), placement),
          v(PlaneBytes(cp, w / 2, h / 2), placement), dst(PlaneBytes(dp, 2 * w, h), placement) {
        Fill(y.data(), YBytes(), rng);
        Fill(u.data(), CBytes(), rng);
        Fill(v.data(), CBytes(), rng);
        std::memset(dst.data(), 0xA5, DstBytes());
    }
    bool Mapped() const { return y.data() && u.data() && v.data() && dst.data(); }

    static void Fill(uint8_t *p, size_t n, std::mt19937 &rng) {
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
    }

    // libyuv's packing of the same planes, into ordinary memory with the same pitch.
    std::vector<uint8_t> Reference() const {
        std::vector<uint8_t> out(DstBytes(), 0xA5);
        EXPECT_EQ(libyuv::I420ToYUY2(y.data(), yPitch, u.data(), cPitch, v.data(), cPitch, out.data(), dstPitch,
                                     width, height),
                  0);
        return out;
    }
    std::vector<uint8_t> Output() const { return std::vector<uint8_t>(dst.data(), dst.data() + DstBytes()); }
};

// Walks a plane with one row kernel, as PackI420ToYuy2 does with the kernel it picks.
void PackWithRow(Yuy2RowFn row, const Picture &p) {
    for (int32_t line = 0; line < p.height; ++line) {
        row(p.y.data() + static_cast<ptrdiff_t>(line) * p.yPitch, p.u.data() + static_cast<ptrdiff_t>(line / 2) * p.cPitch,
            p.v.data() + static_cast<ptrdiff_t>(line / 2) * p.cPitch, p.dst.data() + static_cast<ptrdiff_t>(line) * p.dstPitch,
            p.width);
    }
}

struct Kernel {
    const char *name;
    Yuy2RowFn row;  // null: PackI420ToYuy2 itself
};

void PrintTo(const Kernel &kernel, std::ostream *out) { *out << kernel.name; }

// PackI420ToYuy2, then the row of each level this CPU runs, C first.
std::vector<Kernel> Kernels() {
    std::vector<Kernel> kernels{{"PackI420ToYuy2", nullptr}};
    for (const platform::CpuLevel &level : test::cpuLevels(true)) {
        Yuy2Rows rows;
        Yuy2RowsInit(&rows, level.flags);
        kernels.push_back({level.name, rows.row});
    }
    return kernels;
}

void Pack(const Kernel &kernel, const Picture &p) {
    if (kernel.row == nullptr) {
        PackI420ToYuy2(p.y.data(), p.yPitch, p.u.data(), p.cPitch, p.v.data(), p.cPitch, p.dst.data(), p.dstPitch,
                       p.width, p.height);
    } else {
        PackWithRow(kernel.row, p);
    }
}

int32_t Padded(int32_t bytes) { return (bytes + 31) / 32 * 32 + 32; }

class Yuy2PackTest : public ::testing::TestWithParam<Kernel> {};

// Every even width from 2 to 70 (whole vectors, tails, both) with tight and padded pitches, at
// the guard page and at a 4-byte offset.
TEST_P(Yuy2PackTest, EveryEvenWidthEqualsLibyuv) {
    std::mt19937 rng(Seed());
    for (int32_t width = 2; width <= 70; width += 2) {
        for (int32_t height : {2, 6}) {
            for (bool padded : {false, true}) {
                for (Placement placement : {Placement::kAtGuard, Placement::kOffset4}) {
                    const int32_t yPitch = padded ? Padded(width) : width;
                    const int32_t cPitch = padded ? Padded(width / 2) : width / 2;
                    const int32_t dstPitch = padded ? Padded(2 * width) : 2 * width;
                    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " pitches " +
                                 std::to_string(yPitch) + "/" + std::to_string(cPitch) + "/" + std::to_string(dstPitch) +
                                 (placement == Placement::kAtGuard ? " at guard" : " offset 4"));
                    Picture p(width, height, yPitch, cPitch, dstPitch, placement, rng);
                    ASSERT_TRUE(p.Mapped());
                    Pack(GetParam(), p);
                    ASSERT_EQ(p.Output(), p.Reference());
                }
            }
        }
    }
}

// Decoder picture sizes with the pitches libavcodec gives them.
TEST_P(Yuy2PackTest, DecoderSizesEqualLibyuv) {
    struct Size {
        int32_t width, height, yPitch, cPitch;
    };
    std::mt19937 rng(Seed() + 1);
    for (const Size &s : {Size{352, 288, 384, 192}, Size{704, 576, 768, 384}, Size{1920, 1080, 1984, 992},
                          Size{1000, 562, 1024, 512}}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        Picture p(s.width, s.height, s.yPitch, s.cPitch, 2 * s.width, Placement::kAtGuard, rng);
        ASSERT_TRUE(p.Mapped());
        Pack(GetParam(), p);
        ASSERT_EQ(p.Output(), p.Reference());
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Yuy2PackTest, ::testing::ValuesIn(Kernels()),
                         [](const ::testing::TestParamInfo<Kernel> &info) { return std::string(info.param.name); });

// The C row is the reference each SIMD row must match on identical random rows, at every even
// width across two vector lengths of AVX2 and where the row starts off alignment.
TEST(Yuy2PackRows, SimdRowsEqualC) {
    std::mt19937 rng(Seed() + 2);
    constexpr int32_t kMaxWidth = 2 * 64 + 70;
    constexpr size_t kSlack = 16;
    std::vector<uint8_t> y(kMaxWidth + kSlack), u(kMaxWidth / 2 + kSlack), v(kMaxWidth / 2 + kSlack);
    for (const Kernel &kernel : Kernels()) {
        if (kernel.row == nullptr || kernel.row == PackYuy2Row_C) continue;
        SCOPED_TRACE(kernel.name);
        for (int32_t width = 2; width <= kMaxWidth; width += 2) {
            for (int32_t offset : {0, 1, 4, 7}) {
                for (auto *plane : {&y, &u, &v}) Picture::Fill(plane->data(), plane->size(), rng);
                std::vector<uint8_t> c(2 * kMaxWidth + 2 * kSlack, 0x5A), simd(c);
                PackYuy2Row_C(y.data() + offset, u.data() + offset, v.data() + offset, c.data() + offset, width);
                kernel.row(y.data() + offset, u.data() + offset, v.data() + offset, simd.data() + offset, width);
                ASSERT_EQ(c, simd) << "width " << width << " offset " << offset;
                // The first pixel pair, spelled out: Y0 U Y1 V.
                const uint8_t first[4] = {y[offset], u[offset], y[offset + 1], v[offset]};
                ASSERT_EQ(std::memcmp(c.data() + offset, first, 4), 0);
            }
        }
    }
}

TEST(Yuy2PackArguments, RefusedCallsWriteNothing) {
    struct Case {
        const char *what;
        bool nullY, nullU, nullV, nullDst;
        int32_t width, height, yPitch, cPitch, dstPitch;
    };
    const Case cases[] = {
        {"null luma", true, false, false, false, 16, 4, 16, 8, 32},
        {"null U", false, true, false, false, 16, 4, 16, 8, 32},
        {"null V", false, false, true, false, 16, 4, 16, 8, 32},
        {"null output", false, false, false, true, 16, 4, 16, 8, 32},
        {"zero width", false, false, false, false, 0, 4, 16, 8, 32},
        {"negative width", false, false, false, false, -16, 4, 16, 8, 32},
        {"odd width", false, false, false, false, 15, 4, 16, 8, 32},
        {"zero height", false, false, false, false, 16, 0, 16, 8, 32},
        {"negative height", false, false, false, false, 16, -4, 16, 8, 32},
        {"odd height", false, false, false, false, 16, 3, 16, 8, 32},
        {"luma pitch short", false, false, false, false, 16, 4, 14, 8, 32},
        {"chroma pitch short", false, false, false, false, 16, 4, 16, 7, 32},
        {"output pitch short", false, false, false, false, 16, 4, 16, 8, 30},
        {"negative pitch", false, false, false, false, 16, 4, -16, 8, 32},
    };
    std::vector<uint8_t> y(64 * 16, 1), u(32 * 8, 2), v(32 * 8, 3);
    for (const Case &c : cases) {
        std::vector<uint8_t> dst(128 * 16, 0xEE);
        PackI420ToYuy2(c.nullY ? nullptr : y.data(), c.yPitch, c.nullU ? nullptr : u.data(), c.cPitch,
                       c.nullV ? nullptr : v.data(), c.cPitch, c.nullDst ? nullptr : dst.data(), c.dstPitch, c.width,
                       c.height);
        EXPECT_EQ(dst, std::vector<uint8_t>(128 * 16, 0xEE)) << c.what;
    }
    // The same buffers with valid arguments are packed: the refusals above were the arguments.
    std::vector<uint8_t> dst(128 * 16, 0xEE);
    PackI420ToYuy2(y.data(), 16, u.data(), 8, v.data(), 8, dst.data(), 32, 16, 4);
    EXPECT_EQ(dst[0], 1);
    EXPECT_EQ(dst[1], 2);
    EXPECT_EQ(dst[3], 3);
}

}  // namespace
}  // namespace kalmo
