// CDecoder, CQoDecoder and the channel's four decoder entry points.
#include "channel/video_decoder.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>

#include "channel/yuy2_pack.h"

namespace kalmo {
namespace {

// The create attribute block the H.264 decoder is opened with.
constexpr uint32_t kCreateAttributes[7] = {0, 0, 60, 36, 4, 0, 0};
// The only decoder kind the channel asks for.
constexpr int32_t kKindH264 = 1;

void setSize(int32_t *width, int32_t *height, int32_t w, int32_t h) {
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
}

}  // namespace

bool CDecoder::Init(uint32_t, uint32_t, uint32_t, uint32_t kind) {
    // A second call keeps the buffer at whatever size it has grown to and leaves m_outputKind as
    // first stored; CQoDecoder::Init still goes on to replace its library decoder.
    if (!m_output.empty()) return true;
    try {
        m_output.resize(kOutputBytes);
    } catch (const std::bad_alloc &) {
        return false;
    }
    m_outputKind = kind;
    return true;
}

CQoDecoder::~CQoDecoder() { Qo264DecDestroy(m_library); }

bool CQoDecoder::Init(uint32_t a, uint32_t b, uint32_t c, uint32_t kind) {
    if (!CDecoder::Init(a, b, c, kind)) return false;
    if (m_library != nullptr) {
        Qo264DecDestroy(m_library);
        m_library = nullptr;
    }
    // The old decoder's planes went with it.
    m_havePicture = false;
    m_picture = {};
    std::copy(std::begin(kCreateAttributes), std::end(kCreateAttributes), m_attributes);
    // The decoder stages each access unit with its padding itself, so no staging buffer is kept here.
    m_library = Qo264DecCreate(m_attributes);
    return m_library != nullptr;
}

const uint8_t *CQoDecoder::Decode(const uint8_t *data, uint32_t length, int32_t *width, int32_t *height) {
    setSize(width, height, 0, 0);
    // A zero length sets the last argument to 1, which asks for a held picture instead of feeding
    // data.
    m_lastResult = Qo264DecAU(m_library, data, length, 0, 0, &m_picture, length == 0 ? 1 : 0);
    if (m_lastResult < 0) ++m_errors;
    // Leaving here keeps m_havePicture as it was, so GetPicture still offers the earlier picture
    // although this call reports size 0 x 0.
    if (m_lastResult != QO264_PICTURE) return nullptr;

    // The descriptor now holds the new picture; the packed one follows or there is none.
    m_havePicture = false;
    const int32_t w = m_picture.width;
    const int32_t h = m_picture.height;
    // The OR has its low bit set if either side is odd, as with 1280 x 719. PackI420ToYuy2 returns
    // without writing for such sizes, which would leave old pixels in m_output under a new size.
    if (w <= 0 || h <= 0 || ((w | h) & 1) != 0) return nullptr;
    const size_t packedBytes = size_t{static_cast<uint32_t>(w)} * 2 * static_cast<uint32_t>(h);
    // The buffer grows but never shrinks: 1280 x 720 needs 1843200 bytes and fits the initial
    // 2097152, while 1920 x 1080 needs 4147200 and resizes. Growing may move the storage, so a
    // packed pointer from an earlier call must not be kept across Decode.
    if (m_output.size() < packedBytes) {
        try {
            m_output.resize(packedBytes);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    PackI420ToYuy2(m_picture.plane[0], m_picture.luma_pitch, m_picture.plane[1], m_picture.chroma_pitch,
                   m_picture.plane[2], m_picture.chroma_pitch, m_output.data(), w * 2, w, h);
    m_havePicture = true;
    // GetPicture fills in the size and returns m_output, but only because m_havePicture was set
    // first.
    return static_cast<const uint8_t *>(GetPicture(width, height, false));
}

const void *CQoDecoder::GetPicture(int32_t *width, int32_t *height, bool planar) {
    if (!m_havePicture) {
        setSize(width, height, 0, 0);
        return nullptr;
    }
    setSize(width, height, m_picture.width, m_picture.height);
    // The caller gets a pointer to the member itself, which the next Decode or Init overwrites.
    if (planar) return &m_picture;
    return m_output.data();
}

CDecoder *CreateVideoDecoder(int32_t kind, uint32_t a, uint32_t b, uint32_t c) {
    if (kind != kKindH264) return nullptr;
    try {
        auto decoder = std::make_unique<CQoDecoder>();
        // On failure the unique_ptr deletes the half-made decoder; on success release passes
        // ownership to the caller, to be ended with DeleteVideoDecoder.
        if (!decoder->Init(a, b, c, static_cast<uint32_t>(kind))) return nullptr;
        return decoder.release();
    } catch (...) {
        return nullptr;
    }
}

const uint8_t *DecodeVideo(CDecoder *decoder, const uint8_t *data, uint32_t length, int32_t *width,
                           int32_t *height) {
    try {
        if (decoder != nullptr) return decoder->Decode(data, length, width, height);
    } catch (...) {
    }
    // Reached for a null decoder and after an exception, so sizes written before the throw are
    // reset to 0.
    setSize(width, height, 0, 0);
    return nullptr;
}

const void *GetVideoPicture(CDecoder *decoder, int32_t *width, int32_t *height, bool planar) {
    try {
        if (decoder != nullptr) return decoder->GetPicture(width, height, planar);
    } catch (...) {
    }
    setSize(width, height, 0, 0);
    return nullptr;
}

void DeleteVideoDecoder(CDecoder *decoder) {
    try {
        // The virtual destructor leads to ~CQoDecoder, which also destroys the library decoder;
        // deleting null does nothing.
        delete decoder;
    } catch (...) {
    }
}

}  // namespace kalmo
