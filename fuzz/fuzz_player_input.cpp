// libFuzzer harness for what the player reads from its user: the whole input is taken as an
// --input frame file, as a WAV file, as --do and --size arguments, and as a list of saved file
// names (one a line) for their parser, index.html and summary.json strings. Results are checked
// against their contracts; a broken one traps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "actions.h"
#include "frame_file.h"
#include "html_index.h"
#include "json.h"
#include "wav_file.h"

namespace {

namespace pl = kalmo::player;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void frames(const uint8_t *data, size_t size) {
    std::vector<pl::InputFrame> out;
    size_t trailing = 0;
    const bool ok = pl::parseFrameFile(data, size, &out, nullptr, &trailing);
    check(ok == !out.empty() && trailing <= size);
    size_t total = 0;
    for (const pl::InputFrame &f : out) {
        check(!f.bytes.empty() && (f.video || !f.key));
        if (f.video) check(f.bytes[0] >= '0' && f.bytes[0] <= 'P' && f.channel == f.bytes[0] - '0');
        total += f.bytes.size();
    }
    check(total + trailing <= size);
}

void wav(const uint8_t *data, size_t size) {
    pl::Wav parsed;
    if (!pl::parseWav(data, size, &parsed, nullptr)) return;
    check((parsed.channels == 1 || parsed.channels == 2) && parsed.samples.size() % parsed.channels == 0);
    check(parsed.samples.size() * 2 <= size);
    // What was read writes out and reads back the same.
    std::vector<uint8_t> again;
    check(pl::encodeWav(parsed.sampleRate, parsed.channels, parsed.samples, &again, nullptr));
    pl::Wav back;
    check(pl::parseWav(again.data(), again.size(), &back, nullptr));
    check(back.sampleRate == parsed.sampleRate && back.channels == parsed.channels && back.samples == parsed.samples);
}

void arguments(const std::string &text) {
    pl::Action action;
    if (pl::parseAction(text, &action, nullptr)) {
        check(action.atMs <= 4000000000u);
        switch (action.kind) {
        case pl::ActionKind::Rate: check(action.value >= pl::kMinRate && action.value <= pl::kMaxRate); break;
        case pl::ActionKind::Direction: check(action.value == 0 || action.value == 1); break;
        case pl::ActionKind::SeekPercent: check(action.value >= 0 && action.value <= 100); break;
        case pl::ActionKind::SeekFrame: check(action.value >= 0); break;
        case pl::ActionKind::SeekTime: check(action.value >= 0 && action.value < 86400); break;
        default: check(action.value == 0);
        }
    }
    int32_t w = 0, h = 0;
    if (pl::parseSize(text, &w, &h, nullptr)) {
        check(w >= 16 && w <= 4096 && h >= 16 && h <= 2304 && w % 2 == 0 && h % 2 == 0);
    }
}

// Names and title come from the run; escaping keeps them from ever forming markup or breaking
// a JSON string.
void outputs(const std::string &text) {
    std::vector<std::string> names;
    for (size_t from = 0; from <= text.size() && names.size() < 256;) {
        const size_t end = std::min(text.find('\n', from), text.size());
        names.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    for (const std::string &name : names) {
        pl::OutputName parsed, again;
        if (!pl::parseOutputName(name, &parsed)) continue;
        // A name read back builds one that reads back the same.
        check(pl::parseOutputName(pl::outputName(parsed.group, parsed.timeMs, parsed.extension, parsed.label), &again));
        check(again.group == parsed.group && again.timeMs == parsed.timeMs && again.label == parsed.label &&
              again.extension == parsed.extension);
    }
    const std::string page = pl::indexHtml(text, names);
    check(page.find("<script") == std::string::npos);
    const std::string literal = pl::jsonString(text);
    for (size_t k = 1; k + 1 < literal.size(); ++k) {
        const auto c = static_cast<unsigned char>(literal[k]);
        check(c >= 0x20 && c != 0x7F);
        if (c == '"') check(literal[k - 1] == '\\');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    frames(data, size);
    wav(data, size);
    const std::string text(reinterpret_cast<const char *>(data), size);
    arguments(text);
    outputs(text);
    return 0;
}
