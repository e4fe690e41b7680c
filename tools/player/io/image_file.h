// Picture files: PNG (libavcodec's encoder, RGB 8:8:8) and 24-bit BMP (written here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kalmo::player {

// Largest side either writer takes (a tiled desktop of many windows fits).
constexpr int32_t kMaxImageSide = 16384;

// Bytes KALMO_CaptureVideoImage may write: 24-bit rows of the decoder's largest picture,
// 4096 x 2304. The call takes no capacity, so its buffer must always be this large.
constexpr size_t kSnapshotCapacity = size_t{4096} * 2304 * 3;

// Both writers take top-down B,G,R,A rows (alpha ignored), pitch bytes apart (pitch >= width * 4),
// the layout kalmo_host_read_window gives. They write PATH.tmp and rename it to PATH, so a reader
// never sees half a file. False, nothing written, with the reason in *error, for a null picture,
// a size outside 1..kMaxImageSide, a short pitch, an encoder failure or a write failure.
bool writePng(const std::string &path, const uint8_t *bgra, int32_t width, int32_t height, size_t pitch,
              std::string *error);
// 24-bit, bottom-up, each row padded with zeros to a multiple of 4 bytes.
bool writeBmp(const std::string &path, const uint8_t *bgra, int32_t width, int32_t height, size_t pitch,
              std::string *error);

// The picture KALMO_CaptureVideoImage writes (24-bit B,G,R rows of exactly width * 3 bytes,
// top-down with flip 0, bottom-up with flip 1) as top-down B,G,R,A rows of width * 4 bytes with
// alpha 255, ready for writePng and writeBmp. False, *bgra emptied, for a null picture or a size
// outside 1..kMaxImageSide.
bool bgraFromSnapshot(const uint8_t *bgr, int32_t width, int32_t height, bool bottomUp, std::vector<uint8_t> *bgra,
                      std::string *error);

}  // namespace kalmo::player
