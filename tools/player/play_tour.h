// kalmo-play tour: four live channels, a recording the writer makes played through every control
// and seek, and a talk, one after the other in one session.
#pragma once

#include "play_session.h"

namespace kalmo::player {

void playTour(Session &session, const Options &options);

}  // namespace kalmo::player
