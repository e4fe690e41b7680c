// PNG and BMP writers, decoded back by libavcodec and compared pixel for pixel; snapshot rows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/av_handles.h"
#include "common/test_seed.h"
#include "image_file.h"
#include "player_io/io_fixture.h"

using namespace kalmo::player;
using namespace kalmo::test;

namespace {

// A top-down B,G,R,A picture whose rows are pitch bytes apart; the bytes past each row's pixels
// and the alpha bytes are random too, so a writer that reads them shows it.
struct Bgra {
    int32_t width, height;
    // Distance from one row's start to the next, at least width * 4; a width of 3 with 4 extra
    // bytes gives 16.
    size_t pitch;
    std::vector<uint8_t> bytes;
    const uint8_t *pixel(int32_t x, int32_t y) const { return bytes.data() + pitch * size_t(y) + size_t(x) * 4; }
};

// The generator comes by reference, so each call moves it on: pictures differ from each other, yet
// the whole series follows from one seed.
Bgra randomPicture(int32_t width, int32_t height, size_t extraPitch, std::mt19937 &random) {
    Bgra p{width, height, size_t(width) * 4 + extraPitch, {}};
    p.bytes.resize(p.pitch * size_t(height));
    for (uint8_t &b : p.bytes) b = static_cast<uint8_t>(random());
    return p;
}

// The file decoded by libavcodec's decoder for codec, as rows of width * 3 bytes in the decoder's
// 24-bit order (RGB24 for PNG, BGR24 for BMP); empty when it fails to decode.
std::vector<uint8_t> decode(const std::vector<uint8_t> &file, AVCodecID codec, AVPixelFormat expected, int32_t *width,
                            int32_t *height) {
    // A missing decoder may be null here: avcodec_alloc_context3 takes that, and the check below
    // comes before avcodec_open2.
    const AVCodec *decoder = avcodec_find_decoder(codec);
    AvContextPtr context(avcodec_alloc_context3(decoder));
    AvPacketPtr packet(av_packet_alloc());
    AvFramePtr frame(av_frame_alloc());
    if (decoder == nullptr || !context || !packet || !frame || avcodec_open2(context.get(), decoder, nullptr) < 0 ||
        av_new_packet(packet.get(), static_cast<int>(file.size())) < 0) {
        // An early return leaves *width and *height as the caller set them, so zeros there make
        // the size checks fail as well.
        return {};
    }
    // av_new_packet also allocates the zeroed padding a decoder may read beyond the data, so only
    // the file's own bytes are copied.
    std::copy(file.begin(), file.end(), packet->data);
    // The packet holds the whole file, so one send and one receive are enough. Another pixel
    // format counts as a failure, because the copy below takes three bytes per pixel.
    if (avcodec_send_packet(context.get(), packet.get()) < 0 || avcodec_receive_frame(context.get(), frame.get()) < 0 ||
        frame->format != expected) {
        return {};
    }
    *width = frame->width;
    *height = frame->height;
    std::vector<uint8_t> rows;
    for (int32_t y = 0; y < frame->height; ++y) {
        // A decoder's rows may be padded and linesize is signed, so the offset is worked out as
        // ptrdiff_t and only width * 3 bytes of each row are kept.
        const uint8_t *row = frame->data[0] + ptrdiff_t{frame->linesize[0]} * y;
        rows.insert(rows.end(), row, row + size_t(frame->width) * 3);
    }
    return rows;
}

// The picture as the decoder should give it back: 24-bit top-down rows, in R,G,B or B,G,R order.
std::vector<uint8_t> expectedRows(const Bgra &p, bool rgb) {
    std::vector<uint8_t> rows;
    for (int32_t y = 0; y < p.height; ++y) {
        for (int32_t x = 0; x < p.width; ++x) {
            const uint8_t *s = p.pixel(x, y);
            // Alpha, s[3], and the bytes between rows are left out, so a writer that lets them
            // leak into the file fails the comparison. A pixel stored as 1,2,3 becomes 3,2,1 when
            // rgb is set.
            rows.insert(rows.end(), {rgb ? s[2] : s[0], s[1], rgb ? s[0] : s[2]});
        }
    }
    return rows;
}

class ImageFiles : public TempFolder {};

// Widths 1, 3, 4, 5 give row padding of 1, 3, 0 and 1 bytes in the BMP.
TEST_F(ImageFiles, WrittenPicturesDecodeToTheSamePixels) {
    std::mt19937 random(testSeed("ImageFiles"));
    struct Case {
        int32_t width, height;
        size_t extraPitch;
    };
    // Extra pitch separates row stride from width: 37 pixels take 148 bytes, and 3 more put the
    // rows 151 apart, not even a multiple of 4.
    const Case cases[] = {{1, 1, 0}, {3, 2, 4}, {4, 3, 0}, {5, 7, 12}, {37, 19, 3}};
    // Both writers have the same signature, so one loop body can run either of them; rgb must
    // agree with the byte order of decoded.
    struct Format {
        const char *extension;
        bool (*write)(const std::string &, const uint8_t *, int32_t, int32_t, size_t, std::string *);
        AVCodecID codec;
        AVPixelFormat decoded;
        bool rgb;
    };
    const Format formats[] = {{"png", writePng, AV_CODEC_ID_PNG, AV_PIX_FMT_RGB24, true},
                              {"bmp", writeBmp, AV_CODEC_ID_BMP, AV_PIX_FMT_BGR24, false}};
    for (const Format &format : formats) {
        // PNG is checked only where libavcodec has its encoder as well as its decoder. GTEST_SKIP
        // returns from the test body, so it also ends the loop over formats.
        if (avcodec_find_decoder(format.codec) == nullptr ||
            (format.codec == AV_CODEC_ID_PNG && avcodec_find_encoder(AV_CODEC_ID_PNG) == nullptr)) {
            // The Windows build's libavcodec holds only the H.264 and voice codecs.
            GTEST_SKIP() << "this libavcodec has no " << format.extension << " codec to check against";
        }
        for (const Case &c : cases) {
            // The inner parentheses make a std::string first; two plain C strings could not be
            // joined with +.
            SCOPED_TRACE(format.extension + (" " + std::to_string(c.width)) + "x" + std::to_string(c.height));
            const Bgra picture = randomPicture(c.width, c.height, c.extraPitch, random);
            // The name is the same for each size, so from the second case on the writer also has
            // to replace an existing file.
            const std::string file = path("picture." + std::string(format.extension));
            std::string error;
            ASSERT_TRUE(format.write(file, picture.bytes.data(), c.width, c.height, picture.pitch, &error)) << error;
            // A successful write must leave no temporary file beside the finished one.
            EXPECT_FALSE(exists(file + ".tmp"));
            int32_t w = 0, h = 0;
            // The size is checked separately below because flat rows don't carry it: 2x3 and 3x2
            // pictures both give 18 bytes.
            EXPECT_EQ(expectedRows(picture, format.rgb), decode(bytesOf(file), format.codec, format.decoded, &w, &h));
            EXPECT_EQ(c.width, w);
            EXPECT_EQ(c.height, h);
        }
    }
}

// The BMP's layout itself: header fields, bottom-up rows, zero padding to 4 bytes.
TEST_F(ImageFiles, BmpRowsArePaddedBottomUp) {
    std::mt19937 random(testSeed("BmpRows"));
    for (int32_t width : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(width);
        const int32_t height = 3;
        const Bgra picture = randomPicture(width, height, 0, random);
        // The error pointer is optional, so null is passed here.
        ASSERT_TRUE(writeBmp(path("p.bmp"), picture.bytes.data(), width, height, picture.pitch, nullptr));
        const std::vector<uint8_t> file = bytesOf(path("p.bmp"));
        // Rounds up to a multiple of 4: width 3 has 9 bytes and takes 12, width 4 has 12 and stays
        // at 12.
        const size_t row = (size_t(width) * 3 + 3) / 4 * 4;
        // A BMP of this kind has 54 bytes of headers before its rows. The assertion stops the test
        // on a wrong size, so the indexing below stays inside the file.
        ASSERT_EQ(54 + row * height, file.size());
        // The header's size field is little-endian and starts at byte 2. Three of its bytes are
        // enough, as the largest file here is 54 + 16 * 3 = 102 bytes.
        EXPECT_EQ(file.size(), size_t(file[2] | file[3] << 8 | file[4] << 16));
        EXPECT_EQ(24, file[28]);
        for (int32_t y = 0; y < height; ++y) {
            // The stored order is reversed: with three rows, y = 0 is the last one in the file and
            // y = 2 follows the headers directly.
            const uint8_t *stored = file.data() + 54 + row * size_t(height - 1 - y);
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t *s = picture.pixel(x, y);
                EXPECT_EQ((std::vector<uint8_t>{s[0], s[1], s[2]}),
                          (std::vector<uint8_t>(stored + x * 3, stored + x * 3 + 3)));
            }
            for (size_t k = size_t(width) * 3; k < row; ++k) EXPECT_EQ(0, stored[k]) << "padding of row " << y;
        }
    }
}

TEST_F(ImageFiles, RefusedPicturesWriteNothing) {
    // Two rows of one pixel more than the limit, so even the too-wide case points at memory that
    // really holds its picture, and only the width can be the reason to refuse it.
    const std::vector<uint8_t> pixels(size_t(kMaxImageSide + 1) * 4 * 2, 7);
    struct Case {
        const char *what;
        const uint8_t *bgra;
        int32_t width, height;
        size_t pitch;
    };
    // Each case breaks a single rule and keeps the other arguments valid; the short pitch of 7 is
    // one byte less than two pixels need.
    const Case cases[] = {{"null picture", nullptr, 2, 2, 8},
                          {"width 0", pixels.data(), 0, 2, 8},
                          {"negative height", pixels.data(), 2, -1, 8},
                          {"too wide", pixels.data(), kMaxImageSide + 1, 1, pixels.size()},
                          {"short pitch", pixels.data(), 2, 2, 7}};
    for (auto write : {writePng, writeBmp}) {
        for (const Case &c : cases) {
            std::string error;
            EXPECT_FALSE(write(path("x.img"), c.bgra, c.width, c.height, c.pitch, &error)) << c.what;
            EXPECT_FALSE(error.empty()) << c.what;
            EXPECT_FALSE(exists(path("x.img")) || exists(path("x.img.tmp"))) << c.what;
        }
        std::string error;
        // The arguments are valid this time, so the refusal has to come from the file system, and
        // the message must give the path followed by a reason.
        EXPECT_FALSE(write(path("no/such/folder/x.img"), pixels.data(), 2, 2, 8, &error));
        EXPECT_NE(std::string::npos, error.find("cannot write '" + path("no/such/folder/x.img") + "': ")) << error;
    }
}

// A new picture replaces the old, larger file whole, under the same name.
TEST_F(ImageFiles, RewritingReplacesTheFile) {
    // The 4x4 file takes 54 + 12 * 4 = 102 bytes and the 2x2 one 54 + 8 * 2 = 70, so an overwrite
    // in place would leave 32 old bytes behind. fresh.bmp, which had no predecessor, is the
    // reference.
    const std::vector<uint8_t> black(4 * 4 * 4, 0), white(2 * 2 * 4, 255);
    ASSERT_TRUE(writeBmp(path("same.bmp"), black.data(), 4, 4, 16, nullptr));
    ASSERT_TRUE(writeBmp(path("same.bmp"), white.data(), 2, 2, 8, nullptr));
    ASSERT_TRUE(writeBmp(path("fresh.bmp"), white.data(), 2, 2, 8, nullptr));
    EXPECT_EQ(bytesOf(path("fresh.bmp")), bytesOf(path("same.bmp")));
}

// Snapshot rows (B,G,R, width * 3 bytes) to B,G,R,A, in either row order.
TEST(SnapshotRows, BecomeTopDownBgra) {
    const int32_t width = 3, height = 2;
    std::vector<uint8_t> bgr(size_t(width) * 3 * height);
    // Values 1 to 18 are all different, so a swapped channel, pixel or row shows up.
    for (size_t k = 0; k < bgr.size(); ++k) bgr[k] = static_cast<uint8_t>(k + 1);
    for (bool bottomUp : {false, true}) {
        SCOPED_TRACE(bottomUp);
        std::vector<uint8_t> bgra;
        ASSERT_TRUE(bgraFromSnapshot(bgr.data(), width, height, bottomUp, &bgra, nullptr));
        ASSERT_EQ(size_t(width) * 4 * height, bgra.size());
        for (int32_t y = 0; y < height; ++y) {
            // With bottomUp the first output row comes from the last input row: its first pixel is
            // 10,11,12 instead of 1,2,3.
            const int32_t from = bottomUp ? height - 1 - y : y;
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t *in = bgr.data() + (size_t(from) * width + x) * 3;
                const uint8_t *out = bgra.data() + (size_t(y) * width + x) * 4;
                // Snapshots carry no alpha, so each output pixel must be opaque.
                EXPECT_EQ((std::vector<uint8_t>{in[0], in[1], in[2], 255}), (std::vector<uint8_t>(out, out + 4)));
            }
        }
    }
    // Starts out filled, so the check for an empty vector proves that a refusal clears old output.
    std::vector<uint8_t> bgra(5, 1);
    std::string error;
    EXPECT_FALSE(bgraFromSnapshot(nullptr, width, height, false, &bgra, &error));
    EXPECT_TRUE(bgra.empty());
    EXPECT_FALSE(bgraFromSnapshot(bgr.data(), 0, height, false, &bgra, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
