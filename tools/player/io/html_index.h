// The output folder's index.html: every picture and sound the player saved, grouped, no script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalmo::player {

// Saved files are named GROUP_tMILLISECONDS[_LABEL].EXT: GROUP tells where the file comes from
// ("live-ch03", "desktop", "talk"), MILLISECONDS the time since the run started (eight digits or
// more), LABEL what it is when a group holds several kinds ("snapshot", "after-02-step",
// "uplink"). GROUP and LABEL hold letters, digits, '-' and '.'. outputName builds such a name:
// an empty or unfit group becomes "other", other characters in the label become '-'.
std::string outputName(const std::string &group, uint64_t timeMs, const std::string &extension,
                       const std::string &label = std::string());

struct OutputName {
    std::string group;
    uint64_t timeMs = 0;
    std::string label;      // empty when the name has none
    std::string extension;  // lower case, without the dot
};
// Splits a name outputName made; false for any other name.
bool parseOutputName(const std::string &name, OutputName *out);

// The HTML page (no script): a section per group in order of name, its files in order of time
// (captioned with time and label),
// pictures (.png, .bmp) as img, sounds (.wav) as audio with controls, anything else as a link.
// Names that are not outputName's go last, under "other files". files are relative to the page.
std::string indexHtml(const std::string &title, const std::vector<std::string> &files);

// indexHtml written to DIR/index.html by temporary file and rename.
bool writeIndex(const std::string &dir, const std::string &title, const std::vector<std::string> &files,
                std::string *error);

}  // namespace kalmo::player
