// The player's --do=TIME:ACTION and --size=... arguments.
#pragma once

#include <cstdint>
#include <string>

namespace kalmo::player {

enum class ActionKind { Pause, Resume, Step, Back, Rate, Direction, SeekPercent, SeekFrame, SeekTime, Snapshot };

// Rates KALMO_PCSetRate takes on a recording: 0 normal, n > 0 2^n times faster, n < 0 slower.
constexpr int32_t kMinRate = -4;
constexpr int32_t kMaxRate = 4;

struct Action {
    uint32_t atMs = 0;  // after the start of playback
    ActionKind kind = ActionKind::Pause;
    // Rate: kMinRate..kMaxRate; Direction: 0 forward, 1 back; SeekPercent: 0..100; SeekFrame:
    // frame number 0..2^31-1; SeekTime: seconds of the day 0..86399. Otherwise 0.
    int32_t value = 0;
};

// "TIME:ACTION": TIME in seconds, an optional fraction of up to three digits ("2", "2.5",
// "0.125"), at most 4000000 s; ACTION one of pause, resume, step, back, rate=R (an optional sign),
// dir=fwd, dir=back, seek=P%, seek=frame:N, seek=time:HH:MM:SS, snapshot. False, *out untouched,
// with the reason in *error.
bool parseAction(const std::string &text, Action *out, std::string *error);

// "cif" 352x288, "d1" 704x576, "720p" 1280x720, "1080p" 1920x1080, or "WxH" with even W in
// 16..4096 and even H in 16..2304. False, outputs untouched, with the reason in *error.
bool parseSize(const std::string &text, int32_t *width, int32_t *height, std::string *error);

}  // namespace kalmo::player
