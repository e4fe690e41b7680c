// kalmo-demo --talk: a talk that echoes its uplink into its downlink.
#pragma once

#include <string>

// Feeds the 8000 Hz mono s16le file at path to the virtual microphone (with alsa the sound
// card's microphone records for 10 s instead), sends every uplink packet back down the same
// talk, and saves what the talk's output played at wavPath. The exit code: 0 when all went well.
int runTalk(const char *path, bool alsa, const std::string &wavPath);
