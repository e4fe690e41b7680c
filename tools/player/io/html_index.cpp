// index.html for the output folder.
#include "html_index.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "file_io.h"

namespace kalmo::player {

namespace {

// Gives output files names that can be sorted later, and builds the HTML page that shows them.
// outputName joins a group, a padded time, an optional label and an extension; parseOutputName
// takes such a name apart again, which works because groups and labels hold no underscore.
// indexHtml puts each listed file into its group, or into a leftover list when the name does not
// parse, and entry renders it. The page is built from the given list alone, without looking into
// the folder.
constexpr const char *kTimeMark = "_t";
// The least number of digits, not the most: from 100000000 ms on, the time takes nine or more.
constexpr size_t kTimeDigits = 8;
constexpr const char *kOtherFiles = "other files";

// The underscore is left out because it separates the parts of a name.
bool groupChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool fitGroup(const std::string &group) {
    // all_of is true for an empty string, so emptiness needs its own test.
    return !group.empty() && std::all_of(group.begin(), group.end(), groupChar);
}

std::string lower(std::string text) {
    for (char &c : text) {
        // Changes ASCII letters alone; the bytes of UTF-8 characters pass through as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Text and attribute values alike.
std::string htmlEscape(const std::string &text) {
    // Built in a second string, so the ampersands added here are not escaped again.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// A relative URL for a file name: bytes outside the unreserved set and '/' percent-encoded.
std::string urlPath(const std::string &name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : name) {
        // A plain char may be negative, which would make the table index below negative too. A
        // space becomes %20.
        const auto byte = static_cast<unsigned char>(c);
        // A colon is not in the set and gets encoded, so a name such as "a:b" cannot be read as a
        // URL scheme.
        if (groupChar(c) || c == '_' || c == '~' || c == '/') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

std::string seconds(uint64_t ms) {
    char text[32];
    // The padding keeps the fraction right: 2050 ms gives "2.050 s".
    std::snprintf(text, sizeof text, "%llu.%03u s", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned>(ms % 1000));
    return text;
}

// One file's element, with its name and time as caption.
std::string entry(const std::string &file, const std::string &extension, const std::string &caption) {
    // Both forms start from the raw name. The URL form holds no quotes, ampersands or angle
    // brackets, so it goes into the attributes without htmlEscape.
    const std::string url = urlPath(file);
    const std::string name = htmlEscape(file);
    std::string media;
    // The comparison is case-sensitive; indexHtml passes extensions already in lower case.
    if (extension == "png" || extension == "bmp") {
        media = "<a href=\"" + url + "\"><img src=\"" + url + "\" alt=\"" + name + "\"></a>";
    } else if (extension == "wav") {
        media = "<audio controls preload=\"none\" src=\"" + url + "\"></audio>";
    } else {
        media = "<a href=\"" + url + "\">" + name + "</a>";
    }
    return "<figure>" + media + "<figcaption>" + htmlEscape(caption) + "</figcaption></figure>\n";
}

}  // namespace

std::string outputName(const std::string &group, uint64_t timeMs, const std::string &extension,
                       const std::string &label) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*llu", static_cast<int>(kTimeDigits),
                  static_cast<unsigned long long>(timeMs));
    // Group "ch1" at 2500 ms with extension "png" gives "ch1_t00002500.png". A group with an unfit
    // character, such as "a_b", is replaced by "other" as a whole.
    std::string name = (fitGroup(group) ? group : std::string("other")) + kTimeMark + digits;
    if (!label.empty()) {
        name += '_';
        // In a label just the unfit characters change: "key frame" becomes "key-frame".
        for (char c : label) name += groupChar(c) ? c : '-';
    }
    return name + "." + extension;
}

bool parseOutputName(const std::string &name, OutputName *out) {
    // The group ends at the first '_' (it holds none), the extension starts after the last '.'.
    const size_t dot = name.rfind('.');
    const size_t mark = name.find(kTimeMark);
    if (out == nullptr || dot == std::string::npos || mark == std::string::npos || mark > dot) return false;
    const std::string group = name.substr(0, mark);
    // The 2 is the length of kTimeMark and must follow it. Without a label this is npos, which is
    // not below dot, so the digits then end at the dot.
    const size_t labelMark = name.find('_', mark + 2);
    const size_t digitsEnd = labelMark < dot ? labelMark : dot;
    const std::string digits = name.substr(mark + 2, digitsEnd - mark - 2);
    const std::string label = digitsEnd < dot ? name.substr(digitsEnd + 1, dot - digitsEnd - 1) : std::string();
    const std::string extension = name.substr(dot + 1);
    // Nineteen digits are the most that fit 64 bits whatever their value, so the sum below cannot
    // overflow. An underscore with nothing after it is refused as an empty label.
    if (!fitGroup(group) || digits.size() < kTimeDigits || digits.size() > 19 || extension.empty() ||
        (digitsEnd < dot && !fitGroup(label))) {
        return false;
    }
    uint64_t ms = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        ms = ms * 10 + static_cast<uint64_t>(c - '0');
    }
    // Reached when every part has passed, so a false return leaves *out as it was.
    out->group = group;
    out->timeMs = ms;
    out->label = label;
    out->extension = lower(extension);
    return true;
}

std::string indexHtml(const std::string &title, const std::vector<std::string> &files) {
    struct Item {
        uint64_t timeMs;
        std::string file, extension, caption;
    };
    // The map puts the sections in byte order of their group names, whatever the order of files.
    std::map<std::string, std::vector<Item>> groups;
    std::vector<Item> others;
    for (const std::string &file : files) {
        OutputName parsed;
        if (parseOutputName(file, &parsed)) {
            const std::string caption = seconds(parsed.timeMs) + (parsed.label.empty() ? "" : " " + parsed.label);
            groups[parsed.group].push_back({parsed.timeMs, file, parsed.extension, caption});
        } else {
            const size_t dot = file.rfind('.');
            // A name without a dot gets an empty extension, which entry shows as a plain link.
            others.push_back({0, file, dot == std::string::npos ? std::string() : lower(file.substr(dot + 1)), file});
        }
    }
    const std::string heading = htmlEscape(title);
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + heading +
                       "</title>\n<style>\nbody { font-family: sans-serif; margin: 1em; }\n"
                       "figure { display: inline-block; margin: 0.5em; vertical-align: top; }\n"
                       "img { max-width: 480px; border: 1px solid #888; }\n</style>\n</head>\n<body>\n<h1>" +
                       heading + "</h1>\n";
    if (files.empty()) page += "<p>Nothing was saved.</p>\n";
    for (auto &[group, items] : groups) {
        // Stable, so files with the same time keep the order in which the caller listed them.
        std::stable_sort(items.begin(), items.end(),
                         [](const Item &a, const Item &b) { return a.timeMs < b.timeMs; });
        page += "<section>\n<h2>" + htmlEscape(group) + "</h2>\n";
        for (const Item &item : items) page += entry(item.file, item.extension, item.caption);
        page += "</section>\n";
    }
    if (!others.empty()) {
        std::stable_sort(others.begin(), others.end(), [](const Item &a, const Item &b) { return a.file < b.file; });
        page += "<section>\n<h2>" + std::string(kOtherFiles) + "</h2>\n";
        for (const Item &item : others) page += entry(item.file, item.extension, item.caption);
        page += "</section>\n";
    }
    return page + "</body>\n</html>\n";
}

bool writeIndex(const std::string &dir, const std::string &title, const std::vector<std::string> &files,
                std::string *error) {
    // An empty dir means the current folder; otherwise the path would start at the root.
    const std::string path = (dir.empty() ? std::string(".") : dir) + "/index.html";
    return writeFileAtomically(path, indexHtml(title, files), error);
}

}  // namespace kalmo::player
