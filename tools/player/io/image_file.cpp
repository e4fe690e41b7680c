// PNG through libavcodec's encoder and BMP written byte by byte, both from B,G,R,A rows.
#include "image_file.h"

#include <memory>

#include "byte_order.h"
#include "file_io.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace kalmo::player {

namespace {

// Turns top-down B,G,R,A rows in memory into complete PNG or BMP bytes and hands the finished
// buffer to writeFileAtomically, so a picture that cannot be encoded never reaches the disk. Both
// writers go through checkPicture first, and the size arithmetic and pixel loops after it rely on
// its limits. bgraFromSnapshot is the step before them for captured pictures: it widens packed
// 24-bit rows to the four-byte layout the writers read. Nothing is kept between calls.
constexpr size_t kBmpHeaderBytes = 54;  // file header 14, info header 40

// libavcodec's free functions take the address of a pointer and null it; here that is the
// deleter's own copy. With these, an early return in encodePng releases whatever was allocated so
// far.
struct ContextFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

// The lower bounds keep negative sides away from the later casts to size_t. With both sides at
// most 16384, four bytes a pixel come to at most 1 GiB, so the products cannot overflow.
bool sizeOk(int32_t width, int32_t height) {
    return width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide;
}

// The size is tested before the pitch because width must be positive when it is cast. Width 100
// needs a pitch of at least 400. The buffer's length is not known here: the caller must supply
// height rows at that pitch.
bool checkPicture(const std::string &path, const uint8_t *bgra, int32_t width, int32_t height, size_t pitch,
                  std::string *error) {
    if (bgra == nullptr) return fail(error, "no picture for '" + path + "'");
    if (!sizeOk(width, height)) {
        return fail(error, "picture size " + std::to_string(width) + "x" + std::to_string(height) + " for '" + path +
                               "' is outside 1.." + std::to_string(kMaxImageSide));
    }
    if (pitch < static_cast<size_t>(width) * 4) return fail(error, "row pitch too short for '" + path + "'");
    return true;
}

// One PNG file's bytes into *png; false with the reason in *error.
bool encodePng(const uint8_t *bgra, int32_t width, int32_t height, size_t pitch, std::vector<uint8_t> *png,
               std::string *error) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) return fail(error, "libavcodec has no PNG encoder");
    std::unique_ptr<AVCodecContext, ContextFree> context(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!context || !frame || !packet) return fail(error, "out of memory for the PNG encoder");
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_RGB24;
    // A single picture has no timing, but avcodec_open2 refuses a video encoder without a time
    // base.
    context->time_base = AVRational{1, 1};
    // av_frame_get_buffer works out its allocation from format, width and height, so these come
    // first.
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = width;
    frame->height = height;
    if (avcodec_open2(context.get(), codec, nullptr) < 0 || av_frame_get_buffer(frame.get(), 0) < 0) {
        return fail(error, "cannot open the PNG encoder");
    }
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *in = bgra + pitch * static_cast<size_t>(y);
        // The frame's rows may be padded for alignment, so they are found through linesize, not
        // width * 3.
        uint8_t *out = frame->data[0] + static_cast<ptrdiff_t>(frame->linesize[0]) * y;
        for (int32_t x = 0; x < width; ++x, in += 4, out += 3) {
            // RGB24 wants red first: bytes 0 and 2 change places and alpha is dropped.
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
    // The null frame tells the encoder that no more input comes, so it gives out the packet even
    // if it was holding it back.
    if (avcodec_send_frame(context.get(), frame.get()) < 0 || avcodec_send_frame(context.get(), nullptr) < 0 ||
        avcodec_receive_packet(context.get(), packet.get()) < 0) {
        return fail(error, "the PNG encoder failed");
    }
    // The packet frees its data on return, hence the copy.
    png->assign(packet->data, packet->data + packet->size);
    return true;
}

}  // namespace

bool writePng(const std::string &path, const uint8_t *bgra, int32_t width, int32_t height, size_t pitch,
              std::string *error) {
    if (!checkPicture(path, bgra, width, height, pitch, error)) return false;
    std::string reason;
    std::vector<uint8_t> png;
    if (!encodePng(bgra, width, height, pitch, &png, &reason)) {
        return fail(error, "cannot write '" + path + "': " + reason);
    }
    return writeFileAtomically(path, png.data(), png.size(), error);
}

bool writeBmp(const std::string &path, const uint8_t *bgra, int32_t width, int32_t height, size_t pitch,
              std::string *error) {
    if (!checkPicture(path, bgra, width, height, pitch, error)) return false;
    // At most 16384 * 3 + 3 bytes a row and 16384 rows: the sizes fit the 32-bit fields.
    const size_t row = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    // Width 5 gives 15 bytes, rounded up to a row of 16; width 4 gives 12 and stays 12.
    const size_t imageBytes = row * static_cast<size_t>(height);
    // Zero filling supplies the row padding and the header fields not set below, compression among
    // them.
    std::vector<uint8_t> file(kBmpHeaderBytes + imageBytes, 0);
    uint8_t *h = file.data();
    h[0] = 'B';
    h[1] = 'M';
    putLe32(h + 2, static_cast<uint32_t>(file.size()));
    putLe32(h + 10, kBmpHeaderBytes);
    putLe32(h + 14, 40);
    putLe32(h + 18, static_cast<uint32_t>(width));
    putLe32(h + 22, static_cast<uint32_t>(height));  // positive: bottom-up
    putLe16(h + 26, 1);                                // planes
    putLe16(h + 28, 24);                               // bits per pixel; compression 0 (none)
    putLe32(h + 34, static_cast<uint32_t>(imageBytes));
    putLe32(h + 38, 2835);  // 72 dpi
    putLe32(h + 42, 2835);
    for (int32_t y = 0; y < height; ++y) {
        // File row 0 is the picture's last row: with height 3 the input rows are read as 2, 1, 0.
        const uint8_t *in = bgra + pitch * static_cast<size_t>(height - 1 - y);
        uint8_t *out = h + kBmpHeaderBytes + row * static_cast<size_t>(y);
        for (int32_t x = 0; x < width; ++x, in += 4, out += 3) {
            // BMP stores blue first as the input does, so the order stays and just alpha is left
            // out.
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
    }
    return writeFileAtomically(path, file.data(), file.size(), error);
}

bool bgraFromSnapshot(const uint8_t *bgr, int32_t width, int32_t height, bool bottomUp, std::vector<uint8_t> *bgra,
                      std::string *error) {
    if (bgra == nullptr) return fail(error, "no buffer for the snapshot");
    // Emptied before the checks, so a refused snapshot cannot leave an earlier picture in the
    // buffer.
    bgra->clear();
    if (bgr == nullptr) return fail(error, "no snapshot picture");
    if (!sizeOk(width, height)) {
        return fail(error, "snapshot size " + std::to_string(width) + "x" + std::to_string(height) + " is outside 1.." +
                               std::to_string(kMaxImageSide));
    }
    const size_t w = static_cast<size_t>(width);
    bgra->resize(w * 4 * static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y) {
        const int32_t from = bottomUp ? height - 1 - y : y;
        const uint8_t *in = bgr + w * 3 * static_cast<size_t>(from);
        uint8_t *out = bgra->data() + w * 4 * static_cast<size_t>(y);
        for (size_t x = 0; x < w; ++x, in += 3, out += 4) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = 255;
        }
    }
    return true;
}

}  // namespace kalmo::player
