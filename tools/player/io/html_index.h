// The output folder's index.html: every picture and sound the player saved, grouped, no script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalmo::player {

// Saved files are named GROUP_tMILLISECONDS.EXT, GROUP telling what was saved ("ch03",
// "desktop", "ch00-snapshot", "talk-uplink"; letters, digits, '-' and '.') and MILLISECONDS the
// time since the run started, eight digits or more. outputName builds such a name; an empty or
// unfit group is named "other".
std::string outputName(const std::string &group, uint64_t timeMs, const std::string &extension);

struct OutputName {
    std::string group;
    uint64_t timeMs = 0;
    std::string extension;  // lower case, without the dot
};
// Splits a name outputName made; false for any other name.
bool parseOutputName(const std::string &name, OutputName *out);

// The HTML page (no script): a section per group in order of name, its files in order of time,
// pictures (.png, .bmp) as img, sounds (.wav) as audio with controls, anything else as a link.
// Names that are not outputName's go last, under "other files". files are relative to the page.
std::string indexHtml(const std::string &title, const std::vector<std::string> &files);

// indexHtml written to DIR/index.html by temporary file and rename.
bool writeIndex(const std::string &dir, const std::string &title, const std::vector<std::string> &files,
                std::string *error);

}  // namespace kalmo::player
