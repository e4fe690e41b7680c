// CDecoder and CQoDecoder: a channel's H.264 decoder, handing out planar or packed pictures.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/h264/qo264dec.h"

namespace kalmo {

// Bound to one thread at a time: the channel's worker decodes; the snapshot path reads the
// last picture under the channel's snapshot lock.
class CDecoder {
public:
    static constexpr uint32_t kOutputBytes = 0x200000;  // grown for pictures that need more

    virtual ~CDecoder() = default;
    // True at once when the output buffer exists; else allocates it and stores kind.
    virtual bool Init(uint32_t a, uint32_t b, uint32_t c, uint32_t kind);
    // Decodes one access unit (length 0: asks for a held picture). The packed picture, or null.
    // width and height are 0 unless a picture comes.
    virtual const uint8_t *Decode(const uint8_t *data, uint32_t length, int32_t *width, int32_t *height) = 0;
    // The last picture: its descriptor (Qo264DecPicture) when planar, else the packed picture
    // (pitch width * 2); null before the first picture.
    virtual const void *GetPicture(int32_t *width, int32_t *height, bool planar) = 0;
    // True when the last access unit was rejected as damaged or unsupported.
    virtual bool LastDecodeFailed() const { return false; }

protected:
    std::vector<uint8_t> m_output;
    uint32_t m_outputKind = 0;
};

class CQoDecoder : public CDecoder {
public:
    CQoDecoder() = default;
    ~CQoDecoder() override;
    bool Init(uint32_t a, uint32_t b, uint32_t c, uint32_t kind) override;
    const uint8_t *Decode(const uint8_t *data, uint32_t length, int32_t *width, int32_t *height) override;
    const void *GetPicture(int32_t *width, int32_t *height, bool planar) override;
    bool LastDecodeFailed() const override { return m_lastResult < 0; }

    int32_t LastResult() const { return m_lastResult; }
    // Access units the decoder rejected (results below 0) since creation.
    uint64_t Errors() const { return m_errors; }

private:
    void *m_library = nullptr;
    uint32_t m_attributes[7] = {};
    Qo264DecPicture m_picture = {};
    bool m_havePicture = false;
    int32_t m_lastResult = -1;
    uint64_t m_errors = 0;
};

// The channel's entry points; none lets an exception escape.
// Only kind 1 makes a decoder (a CQoDecoder initialised with a, b, c and the kind); else null.
CDecoder *CreateVideoDecoder(int32_t kind, uint32_t a, uint32_t b, uint32_t c);
const uint8_t *DecodeVideo(CDecoder *decoder, const uint8_t *data, uint32_t length, int32_t *width,
                           int32_t *height);
const void *GetVideoPicture(CDecoder *decoder, int32_t *width, int32_t *height, bool planar);
void DeleteVideoDecoder(CDecoder *decoder);

// Owns a decoder made by CreateVideoDecoder.
struct VideoDecoderDeleter {
    void operator()(CDecoder *decoder) const { DeleteVideoDecoder(decoder); }
};
using VideoDecoderPtr = std::unique_ptr<CDecoder, VideoDecoderDeleter>;

}  // namespace kalmo
