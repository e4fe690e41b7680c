// libFuzzer harness for the talk's downlink: bytes through KALMO_InputTalkData into a fresh talk
// per input (no callback, so no capture device runs). The leading bytes choose the pieces:
//   byte n: 1 + n % 8 piece sizes follow, each a 16-bit size and a stamp byte;
//   the rest is fed in pieces of those sizes in turn (0 feeds an empty piece), each in a block
//   of exactly its length, with its stamp as both halves.
// Any result but 0 traps.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_reader.h"
#include "kalmo.h"

namespace {

constexpr int kMaxPieces = 4096;

struct Piece {
    size_t size;
    uint32_t stamp;
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kalmo::fuzz::Reader in(data, size);
    std::vector<Piece> plan(1 + in.byte() % 8);
    size_t header = 1;
    for (Piece &p : plan) {
        p.size = static_cast<uint16_t>(in.s16());
        p.stamp = in.byte() * 0x01010101u;
        header += 3;
    }
    if (header >= size) return 0;
    const KALMO_TALK_PARAM params{static_cast<int32_t>(data[size - 1] % 16)};
    KALMO_HANDLE talk = KALMO_OpenTalk(&params, nullptr, data[size - 1] & 1, 0);
    check(talk != nullptr);
    size_t at = header;
    for (int i = 0; i < kMaxPieces && at < size; ++i) {
        const Piece &p = plan[static_cast<size_t>(i) % plan.size()];
        const size_t n = p.size < size - at ? p.size : size - at;
        const std::vector<uint8_t> piece(data + at, data + at + n);
        check(KALMO_InputTalkData(talk, piece.data(), static_cast<uint32_t>(n), p.stamp, ~p.stamp) == KALMO_OK);
        at += n;
    }
    check(KALMO_CloseTalk(talk) == KALMO_OK);
    return 0;
}
