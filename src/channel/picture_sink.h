// The host's picture sink: every picture a channel shows, handed over before it is drawn.
#pragma once

#include "kalmo_host.h"

namespace kalmo {

// Calls the sink, if one is set, on the calling (worker) thread. Several channels may publish
// at once; a sink that throws loses nothing but its own call.
void PublishPicture(const kalmo_host_picture &picture);
bool PictureSinkSet();
// Replaces the sink; returns once no call of the old one runs. Refused (false) from a sink.
bool SetPictureSink(kalmo_host_picture_sink sink, void *user);

}  // namespace kalmo
