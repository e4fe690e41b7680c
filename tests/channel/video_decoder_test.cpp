// CQoDecoder and the decoder entry points: packed pictures equal to libyuv's packing of the
// reference decode, the planar descriptor, held-picture requests, rejected units, faults.
#include "channel/video_decoder.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libyuv.h>

#include "common/reference_decode.h"
#include "streamgen/streamgen.h"

namespace kalmo {
namespace {

using test::Picture;
using Unit = std::vector<uint8_t>;

using DecoderPtr = VideoDecoderPtr;

// As the channel asks for it.
DecoderPtr makeDecoder() { return DecoderPtr(CreateVideoDecoder(1, 255, 255, 4)); }

std::vector<Unit> encode(int32_t width, int32_t height, int32_t frames, int32_t gop) {
    streamgen::VideoOptions options;
    options.width = width;
    options.height = height;
    options.frames = frames;
    options.gop = gop;
    options.profile = "main";
    std::vector<streamgen::AccessUnit> aus;
    std::string error;
    EXPECT_TRUE(streamgen::EncodeH264(options, &aus, &error)) << error;
    std::vector<Unit> units;
    for (streamgen::AccessUnit &au : aus) units.push_back(std::move(au.bytes));
    return units;
}

const uint8_t *decode(CDecoder *d, const Unit &unit, int32_t *width, int32_t *height) {
    return DecodeVideo(d, unit.data(), static_cast<uint32_t>(unit.size()), width, height);
}

// libyuv's packing of the reference picture: what the packed picture must equal.
std::vector<uint8_t> packedReference(const Picture &p) {
    std::vector<uint8_t> out(size_t(p.width) * 2 * p.height);
    libyuv::I420ToYUY2(p.y(), p.width, p.u(), p.width / 2, p.v(), p.width / 2, out.data(), p.width * 2, p.width,
                       p.height);
    return out;
}

std::vector<uint8_t> packedCopy(const void *packed, int32_t width, int32_t height) {
    const uint8_t *bytes = static_cast<const uint8_t *>(packed);
    return std::vector<uint8_t>(bytes, bytes + size_t(width) * 2 * height);
}

Picture planarCopy(const void *descriptor) {
    const Qo264DecPicture &p = *static_cast<const Qo264DecPicture *>(descriptor);
    return test::copyPlanes(p.plane[0], p.plane[1], p.plane[2], p.width, p.height, p.luma_pitch, p.chroma_pitch);
}

struct PackCase {
    const char *name;
    int32_t width, height, frames, gop;
};

// CIF: 704-byte rows; 1080p: 4147200 bytes, more than the 2 MiB first allocated; 1000 x 562: a
// width that is no multiple of 16 and padded rows.
const PackCase kPackCases[] = {
    {"Cif", 352, 288, 6, 3},
    {"D1", 704, 576, 4, 2},
    {"FullHd", 1920, 1080, 3, 2},
    {"Odd1000x562", 1000, 562, 4, 2},
};

class PackedPictures : public ::testing::TestWithParam<PackCase> {};

// Every unit's packed picture equals libyuv's packing of the reference; the planar request
// gives the descriptor of the same picture; a length-0 request finds nothing held and leaves
// both readable.
TEST_P(PackedPictures, EqualLibyuvPackingOfTheReference) {
    const PackCase &c = GetParam();
    const std::vector<Unit> units = encode(c.width, c.height, c.frames, c.gop);
    const std::vector<std::vector<Picture>> reference = test::referenceDecode(units);
    DecoderPtr d = makeDecoder();
    ASSERT_NE(d, nullptr);
    for (size_t k = 0; k < units.size(); ++k) {
        SCOPED_TRACE("unit " + std::to_string(k));
        ASSERT_EQ(reference[k].size(), 1u);
        const Picture &expected = reference[k][0];
        const std::vector<uint8_t> expectedPacked = packedReference(expected);
        int32_t width = -1;
        int32_t height = -1;
        const uint8_t *packed = decode(d.get(), units[k], &width, &height);
        ASSERT_NE(packed, nullptr);
        ASSERT_EQ(width, c.width);
        ASSERT_EQ(height, c.height);
        EXPECT_TRUE(packedCopy(packed, width, height) == expectedPacked);

        const void *planar = GetVideoPicture(d.get(), &width, &height, true);
        ASSERT_NE(planar, nullptr);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_TRUE(planarCopy(planar) == expected);
        EXPECT_EQ(GetVideoPicture(d.get(), nullptr, nullptr, false), packed);

        width = height = -1;
        EXPECT_EQ(DecodeVideo(d.get(), nullptr, 0, &width, &height), nullptr);
        EXPECT_EQ(width, 0);
        EXPECT_EQ(height, 0);
        EXPECT_EQ(static_cast<CQoDecoder *>(d.get())->LastResult(), QO264_NO_PICTURE);
        const void *kept = GetVideoPicture(d.get(), &width, &height, false);
        ASSERT_EQ(kept, packed);
        EXPECT_TRUE(packedCopy(kept, width, height) == expectedPacked);
        EXPECT_TRUE(planarCopy(GetVideoPicture(d.get(), nullptr, nullptr, true)) == expected);
    }
    EXPECT_EQ(static_cast<CQoDecoder *>(d.get())->Errors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PackedPictures, ::testing::ValuesIn(kPackCases),
                         [](const ::testing::TestParamInfo<PackCase> &info) { return info.param.name; });

// Before the first key frame there is no picture in either form; a rejected unit is counted
// and leaves the last picture as it was.
TEST(CQoDecoder, NoPictureBeforeTheKeyFrameAndRejectedUnitsCounted) {
    const std::vector<Unit> units = encode(352, 288, 6, 3);
    const std::vector<std::vector<Picture>> reference = test::referenceDecode(units);
    DecoderPtr d = makeDecoder();
    CQoDecoder *qo = static_cast<CQoDecoder *>(d.get());
    int32_t width = -1;
    int32_t height = -1;
    EXPECT_EQ(GetVideoPicture(d.get(), &width, &height, true), nullptr);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    for (size_t k = 1; k < 3; ++k) {  // predicted pictures of a GOP whose key frame was missed
        width = height = -1;
        EXPECT_EQ(decode(d.get(), units[k], &width, &height), nullptr);
        EXPECT_EQ(width, 0);
        EXPECT_EQ(height, 0);
    }
    EXPECT_EQ(GetVideoPicture(d.get(), nullptr, nullptr, false), nullptr);
    const uint64_t errorsBefore = qo->Errors();

    ASSERT_NE(decode(d.get(), units[3], &width, &height), nullptr);  // key frame
    const std::vector<uint8_t> expectedPacked = packedReference(reference[3][0]);
    const Unit garbage(3000, 0x9C);
    EXPECT_EQ(decode(d.get(), garbage, &width, &height), nullptr);
    EXPECT_EQ(qo->LastResult(), QO264_REJECTED);
    EXPECT_EQ(qo->Errors(), errorsBefore + 1);
    const void *kept = GetVideoPicture(d.get(), &width, &height, false);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(packedCopy(kept, width, height) == expectedPacked);
    EXPECT_TRUE(planarCopy(GetVideoPicture(d.get(), nullptr, nullptr, true)) == reference[3][0]);
}

// A second Init replaces the library decoder: the old planes are gone, so is the picture.
TEST(CQoDecoder, InitAgainDropsThePicture) {
    const std::vector<Unit> units = encode(352, 288, 2, 2);
    DecoderPtr d = makeDecoder();
    int32_t width = 0;
    int32_t height = 0;
    ASSERT_NE(decode(d.get(), units[0], &width, &height), nullptr);
    ASSERT_TRUE(d->Init(255, 255, 4, 1));
    EXPECT_EQ(GetVideoPicture(d.get(), &width, &height, true), nullptr);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(decode(d.get(), units[1], &width, &height), nullptr);  // predicted: needs the key frame again
    EXPECT_NE(decode(d.get(), units[0], &width, &height), nullptr);
}

// ---- Entry points ----

TEST(VideoDecoderEntries, OnlyKindOneMakesADecoderAndCreationFaultsFail) {
    for (int32_t kind : {0, 2, -1, 255}) EXPECT_EQ(CreateVideoDecoder(kind, 255, 255, 4), nullptr) << kind;
    h264::FailCreations(1);
    EXPECT_EQ(CreateVideoDecoder(1, 255, 255, 4), nullptr);
    DecoderPtr d = makeDecoder();
    EXPECT_NE(d, nullptr);
    EXPECT_NE(dynamic_cast<CQoDecoder *>(d.get()), nullptr);
}

// A decoder whose calls throw, as an allocation failure deep inside would.
class ThrowingDecoder : public CDecoder {
public:
    const uint8_t *Decode(const uint8_t *, uint32_t, int32_t *width, int32_t *height) override {
        *width = 5;
        *height = 5;
        throw std::bad_alloc();
    }
    const void *GetPicture(int32_t *width, int32_t *, bool) override {
        *width = 5;
        throw std::runtime_error("picture");
    }
};

TEST(VideoDecoderEntries, NoExceptionEscapesAndNullDecodersGiveNothing) {
    ThrowingDecoder throwing;
    const uint8_t byte = 0;
    for (CDecoder *d : {static_cast<CDecoder *>(&throwing), static_cast<CDecoder *>(nullptr)}) {
        int32_t width = -1;
        int32_t height = -1;
        EXPECT_EQ(DecodeVideo(d, &byte, 1, &width, &height), nullptr);
        EXPECT_EQ(width, 0);
        EXPECT_EQ(height, 0);
        width = height = -1;
        EXPECT_EQ(GetVideoPicture(d, &width, &height, false), nullptr);
        EXPECT_EQ(width, 0);
        EXPECT_EQ(height, 0);
    }
    DeleteVideoDecoder(nullptr);
}

}  // namespace
}  // namespace kalmo
