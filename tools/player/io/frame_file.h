// --input files: tagged frames (the recorder's video frames and audio packets back to back, as
// kalmo::streamgen writes them), cut into frames the player feeds one by one, paced by time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kalmo::player {

struct InputFrame {
    // A video frame's own time stamp; an audio packet has none and carries that of the video
    // frame before it in the file (0 before the first). The player paces by the differences; the
    // file decides whether they grow.
    uint64_t timestampUs = 0;
    std::vector<uint8_t> bytes;  // the whole tagged frame, header included, as fed to the decoder
    bool video = false;
    bool key = false;            // a video key frame
    uint8_t channel = 0;         // the frame's first byte minus '0' (video: 0..32, audio: as written)
    // The data type KALMO_InputDataToDecoder takes for this frame: the tag word of its kind with
    // the channel in the low byte.
    uint32_t tag = 0;
};

// Cuts the frames by kalmo::streamgen::splitFrames, skipping bytes between them that hold no tag.
// False with "no frame in the input" when there is none; a frame running past the end ends the
// file (the bytes from there are dropped, *trailingBytes, when not null, says how many).
bool parseFrameFile(const uint8_t *data, size_t size, std::vector<InputFrame> *out, std::string *error,
                    size_t *trailingBytes = nullptr);

// The same on a file: "cannot open 'F': <strerror>", "no frame in 'F'".
bool readFrameFile(const std::string &path, std::vector<InputFrame> *out, std::string *error);

}  // namespace kalmo::player
