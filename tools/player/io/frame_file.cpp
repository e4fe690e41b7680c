// Tagged-frame input files cut into frames.
#include "frame_file.h"

#include "file_io.h"
#include "streamgen/stream_writer.h"

namespace kalmo::player {

namespace sg = kalmo::streamgen;

namespace {

// Cuts a buffer of tagged frames into InputFrame objects that own their bytes, so they outlive the
// buffer. splitFrames finds the pieces, and inputFrame turns each into a frame in file order.
// parseFrameFile carries the latest video time along for the audio packets, and readFrameFile puts
// file loading in front of it.
InputFrame inputFrame(const uint8_t *data, const sg::FrameView &view, uint64_t lastVideoUs) {
    InputFrame frame;
    frame.video = view.kind != sg::FrameKind::Audio;
    frame.key = view.kind == sg::FrameKind::Key;
    frame.timestampUs = frame.video ? view.timestampUs : lastVideoUs;
    // The cast keeps eight bits, so a first byte below kFirstChannelChar wraps to a large number.
    frame.channel = static_cast<uint8_t>(view.firstByte - sg::kFirstChannelChar);
    const uint32_t kind = view.kind == sg::FrameKind::Key     ? sg::kTagKeyFrame
                          : view.kind == sg::FrameKind::Other ? sg::kTagOtherFrame
                                                              : sg::kTagAudio;
    frame.tag = kind | frame.channel;
    frame.bytes.assign(data + view.offset, data + view.offset + view.length);
    return frame;
}

}  // namespace

bool parseFrameFile(const uint8_t *data, size_t size, std::vector<InputFrame> *out, std::string *error,
                    size_t *trailingBytes) {
    if (out == nullptr) return fail(error, "no place for the frames");
    out->clear();
    size_t trailing = 0;
    const std::vector<sg::FrameView> views = sg::splitFrames(data, size, &trailing);
    // Set before the empty test, so the caller learns the count even when no frame was found.
    if (trailingBytes != nullptr) *trailingBytes = trailing;
    if (views.empty()) return fail(error, "no frame in the input");
    out->reserve(views.size());
    uint64_t lastVideoUs = 0;
    for (const sg::FrameView &view : views) {
        out->push_back(inputFrame(data, view, lastVideoUs));
        // Takes the latest video time, not the largest: after videos at 5000 and then 3000, an
        // audio packet gets 3000.
        if (out->back().video) lastVideoUs = out->back().timestampUs;
    }
    return true;
}

bool readFrameFile(const std::string &path, std::vector<InputFrame> *out, std::string *error) {
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, kMaxInputFileBytes, &bytes, error)) return false;
    // The inner message is dropped by passing null, because the one given here names the file.
    if (!parseFrameFile(bytes.data(), bytes.size(), out, nullptr)) return fail(error, "no frame in '" + path + "'");
    return true;
}

}  // namespace kalmo::player
