// Parsing of --do actions and --size values, with every number checked for range.
#include "actions.h"

#include "file_io.h"

namespace kalmo::player {

namespace {

// Turns the text of two command-line options into checked values and refuses text it cannot use up
// completely. Every number goes through parseUnsigned with a limit chosen by the caller; signs,
// dots, colons and the percent sign are taken off before that. parseAction splits its text in two,
// giving the left part to parseTime and the right part to parseVerb, while parseSize tries its
// fixed names before WxH. Both fill the caller's outputs after the last check has passed, and
// failures leave through fail, which sets the message and returns false.
constexpr uint32_t kMaxActionSeconds = 4000000;  // the time in milliseconds fits 32 bits
constexpr int32_t kMinSide = 16;
constexpr int32_t kMaxWidth = 4096;
constexpr int32_t kMaxHeight = 2304;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits, nothing else, whose value is at most limit.
bool parseUnsigned(const std::string &text, uint32_t limit, uint32_t *out) {
    // Ten digits are enough for any 32-bit value and cannot overflow the 64-bit sum. Leading zeros
    // count too, so an eleven-digit "00000000001" is refused.
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > limit) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// Seconds with an optional fraction of one to three digits, as milliseconds.
bool parseTime(const std::string &text, uint32_t *ms) {
    // Without a dot this is npos, and the substr below then takes the whole text.
    const size_t dot = text.find('.');
    uint32_t seconds = 0, fraction = 0;
    // At the limit the result is at most 4000000 * 1000 + 999 = 4000000999, below 2^32. An empty
    // whole part fails here, so ".5" is refused.
    if (!parseUnsigned(text.substr(0, dot), kMaxActionSeconds, &seconds)) return false;
    if (dot != std::string::npos) {
        const std::string digits = text.substr(dot + 1);
        // "2." is refused for its empty fraction, and a fourth digit is refused rather than
        // rounded.
        if (digits.empty() || digits.size() > 3 || !parseUnsigned(digits, 999, &fraction)) return false;
        // Scales the fraction to thousandths: "5" becomes 500, "05" becomes 50 and "125" stays as
        // it is.
        for (size_t k = digits.size(); k < 3; ++k) fraction *= 10;
    }
    *ms = seconds * 1000 + fraction;
    return true;
}

// Takes one optional sign and then digits alone: "+2" gives 2, "-0" gives 0, and "+-1" fails
// because a sign is left over.
bool parseRate(const std::string &text, int32_t *rate) {
    const bool negative = !text.empty() && text[0] == '-';
    const bool sign = negative || (!text.empty() && text[0] == '+');
    uint32_t magnitude = 0;
    // kMaxRate limits the magnitude for both signs, so the lower bound needs its own test at the
    // end.
    if (!parseUnsigned(text.substr(sign ? 1 : 0), static_cast<uint32_t>(kMaxRate), &magnitude)) return false;
    *rate = negative ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
    return *rate >= kMinRate;
}

// HH:MM:SS, two digits each, as seconds of the day.
bool parseClock(const std::string &text, int32_t *seconds) {
    uint32_t h = 0, m = 0, s = 0;
    // The length is tested first, so the indexing and the fixed substr positions stay inside the
    // text. "01:02:03" gives 3600 + 120 + 3 = 3723, and "24:00:00" is refused.
    if (text.size() != 8 || text[2] != ':' || text[5] != ':' || !parseUnsigned(text.substr(0, 2), 23, &h) ||
        !parseUnsigned(text.substr(3, 2), 59, &m) || !parseUnsigned(text.substr(6, 2), 59, &s)) {
        return false;
    }
    *seconds = static_cast<int32_t>(h * 3600 + m * 60 + s);
    return true;
}

bool startsWith(const std::string &text, const char *prefix, std::string *rest) {
    const std::string p(prefix);
    // A text shorter than the prefix just compares unequal. *rest is set on a match and otherwise
    // left alone.
    if (text.compare(0, p.size(), p) != 0) return false;
    *rest = text.substr(p.size());
    return true;
}

// What follows "TIME:".
bool parseVerb(const std::string &verb, Action *action, std::string *error) {
    struct Plain {
        const char *name;
        ActionKind kind;
        int32_t value;
    };
    // These must match in full; anything longer falls through to the prefixes below.
    static const Plain kPlain[] = {{"pause", ActionKind::Pause, 0},     {"resume", ActionKind::Resume, 0},
                                   {"step", ActionKind::Step, 0},       {"back", ActionKind::Back, 0},
                                   {"snapshot", ActionKind::Snapshot, 0}, {"dir=fwd", ActionKind::Direction, 0},
                                   {"dir=back", ActionKind::Direction, 1}};
    for (const Plain &p : kPlain) {
        if (verb == p.name) {
            action->kind = p.kind;
            action->value = p.value;
            return true;
        }
    }
    std::string rest;
    uint32_t number = 0;
    if (startsWith(verb, "rate=", &rest)) {
        action->kind = ActionKind::Rate;
        if (parseRate(rest, &action->value)) return true;
        // The range is spelled out in the message, so it has to be changed together with kMinRate
        // and kMaxRate.
        return fail(error, "rate '" + rest + "' is not a whole number in -4..4");
    }
    // The longer seek prefixes come before plain "seek=", so "seek=frame:5%" is reported as a bad
    // frame number and not as a bad percentage.
    if (startsWith(verb, "seek=frame:", &rest)) {
        action->kind = ActionKind::SeekFrame;
        // The limit is the largest int32_t, so the cast below loses nothing.
        if (!parseUnsigned(rest, 0x7FFFFFFF, &number)) return fail(error, "frame '" + rest + "' is not a frame number");
        action->value = static_cast<int32_t>(number);
        return true;
    }
    if (startsWith(verb, "seek=time:", &rest)) {
        action->kind = ActionKind::SeekTime;
        if (parseClock(rest, &action->value)) return true;
        return fail(error, "time '" + rest + "' is not HH:MM:SS");
    }
    // Without the percent sign, as in "seek=50", the text ends up as an unknown action.
    if (startsWith(verb, "seek=", &rest) && !rest.empty() && rest.back() == '%') {
        action->kind = ActionKind::SeekPercent;
        if (!parseUnsigned(rest.substr(0, rest.size() - 1), 100, &number)) {
            return fail(error, "position '" + rest + "' is not 0%..100%");
        }
        action->value = static_cast<int32_t>(number);
        return true;
    }
    return fail(error, "unknown action '" + verb + "'");
}

}  // namespace

bool parseAction(const std::string &text, Action *out, std::string *error) {
    if (out == nullptr) return fail(error, "no place for the action");
    // The first colon is the separator, since the action may hold more: "2.5:seek=time:01:02:03"
    // splits into "2.5" and "seek=time:01:02:03".
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return fail(error, "'" + text + "' is not TIME:ACTION");
    // Filled locally because parseVerb sets the kind before it has checked the value; a failure
    // must not reach *out.
    Action action;
    if (!parseTime(text.substr(0, colon), &action.atMs)) {
        return fail(error, "time '" + text.substr(0, colon) + "' is not seconds such as 2 or 2.5");
    }
    if (!parseVerb(text.substr(colon + 1), &action, error)) return false;
    *out = action;
    return true;
}

bool parseSize(const std::string &text, int32_t *width, int32_t *height, std::string *error) {
    if (width == nullptr || height == nullptr) return fail(error, "no place for the size");
    struct Named {
        const char *name;
        int32_t width, height;
    };
    static const Named kNamed[] = {{"cif", 352, 288}, {"d1", 704, 576}, {"720p", 1280, 720}, {"1080p", 1920, 1080}};
    for (const Named &n : kNamed) {
        if (text == n.name) {
            *width = n.width;
            *height = n.height;
            return true;
        }
    }
    // A second 'x' stays in the height text and makes it fail as a number.
    const size_t x = text.find('x');
    uint32_t w = 0, h = 0;
    // The limit is the whole 32-bit range so that "5000x5000" gets the message about the range
    // below, not the one about the form.
    if (x == std::string::npos || !parseUnsigned(text.substr(0, x), 0xFFFFFFFF, &w) ||
        !parseUnsigned(text.substr(x + 1), 0xFFFFFFFF, &h)) {
        return fail(error, "size '" + text + "' is not cif, d1, 720p, 1080p or WxH");
    }
    if (w < kMinSide || w > kMaxWidth || h < kMinSide || h > kMaxHeight || w % 2 != 0 || h % 2 != 0) {
        return fail(error, "size '" + text + "' is outside even 16..4096 x 16..2304");
    }
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    return true;
}

}  // namespace kalmo::player
