// libFuzzer harness for the two renderers: input-chosen desktop depth, device abilities, budget
// and faults, window geometry and visibility, picture sizes and plane pitches, marked-area
// cells, brightness and OSD settings, lost surfaces and mode changes between pictures, and
// read-backs. Pictures live in blocks of exactly their size so a read past them faults.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_reader.h"
#include "display/blit_display.h"
#include "display/video_display.h"
#include "platform/display_device.h"
#include "platform/window_system.h"

namespace pf = kalmo::platform;
using kalmo::fuzz::Reader;

namespace {


constexpr int32_t kDepths[] = {32, 24, 16, 15};
constexpr int kMaxOps = 40;
constexpr int32_t kMaxPictureSide = 160;

// The Y, U and V planes may carry row padding, so each pitch can exceed its row width. The packed
// form has no padding, and its pitch is derived from the width where it is drawn.
struct Picture {
    int32_t width = 0, height = 0, yPitch = 0, cPitch = 0;
    std::vector<uint8_t> y, u, v, packed;
};

// Sides run from 1 to 160, so no plane is ever empty, and each pitch is 0 to 7 bytes wider than
// its row. Odd sides round up for chroma: width 5 gives 3 chroma bytes per row.
Picture makePicture(Reader &in) {
    Picture p;
    p.width = 1 + static_cast<int32_t>(in.byte() % kMaxPictureSide);
    p.height = 1 + static_cast<int32_t>(in.byte() % kMaxPictureSide);
    p.yPitch = p.width + static_cast<int32_t>(in.byte() % 8);
    p.cPitch = (p.width + 1) / 2 + static_cast<int32_t>(in.byte() % 8);
    const uint32_t seed = in.byte();
    auto fill = [seed](std::vector<uint8_t> &plane, size_t bytes) {
        plane.resize(bytes);
        // 37 is odd, so the pattern takes all 256 byte values before repeating, and the seed only
        // shifts it.
        for (size_t i = 0; i < bytes; ++i) plane[i] = static_cast<uint8_t>(i * 37 + seed);
    };
    const size_t chromaRows = static_cast<size_t>((p.height + 1) / 2);
    // The last row stops at the picture width, without its padding. With width 5, height 3 and
    // pitch 7 the block is 7 * 2 + 5 = 19 bytes, so code that reads a full pitch on the last row
    // runs past the end.
    fill(p.y, static_cast<size_t>(p.yPitch) * (p.height - 1) + p.width);
    fill(p.u, static_cast<size_t>(p.cPitch) * (chromaRows - 1) + (p.width + 1) / 2);
    fill(p.v, p.u.size());
    fill(p.packed, static_cast<size_t>(p.width) * p.height * 2);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in(data, size);
    pf::resetDesktop(320 + static_cast<int32_t>(in.byte()), 240 + static_cast<int32_t>(in.byte()), kDepths[in.byte() % 4]);
    // The desktop is at most 575 wide, so a second monitor at 600 leaves a gap that windows can
    // straddle or fall into.
    if ((in.byte() & 1) != 0) pf::addMonitor(pf::monitorAt(0) != nullptr ? 600 : 0, 0, 200, 200, kDepths[in.byte() % 4]);
    pf::WindowHandle window = pf::createWindow(in.s16() % 700, in.s16() % 300, 1 + static_cast<int32_t>(in.byte()) * 2,
                                               1 + static_cast<int32_t>(in.byte()) * 2, (in.byte() & 3) != 0);
    {
        // The inner block destroys both renderers before the window they drew to is destroyed.
        kalmo::CVideoDisplay main;
        kalmo::CBlitDisplay fallback;
        // Draw, read-back and fallback operations may come before the first case 7, so a picture
        // must already exist here.
        Picture picture = makePicture(in);
        std::vector<uint8_t> readBack;
        for (int op = 0; op < kMaxOps && !in.done(); ++op) {
            // Read for every operation, including those that ignore it, so each one consumes at
            // least two input bytes.
            const int32_t monitor = static_cast<int32_t>(in.byte() % 2);
            switch (in.byte() % 12) {
            case 0: pf::setDisplayAbilities(monitor, in.byte() & 15); break;
            case 1: pf::failSurfaces(monitor, in.byte() & 63); break;
            // Widened before the shift; budgets range from 0 to 255 << 23, just under 2 GiB.
            case 2: pf::setVideoMemory(monitor, static_cast<uint64_t>(in.byte()) << (in.byte() % 24)); break;
            case 3: pf::loseSurfaces(monitor); break;
            case 4: pf::changeDisplayMode(monitor, kDepths[in.byte() % 4]); break;
            case 5:
                pf::moveWindow(window, in.s16() % 900, in.s16() % 400, 1 + static_cast<int32_t>(in.byte()) * 2,
                               1 + static_cast<int32_t>(in.byte()) * 2);
                break;
            case 6: pf::showWindow(window, (in.byte() & 1) != 0); break;
            case 7:
                // The picture changes only here and Start follows at once, so the started size and
                // the current picture stay in step. Case 10 sizes its buffer by this.
                picture = makePicture(in);
                main.Start(window, picture.width, picture.height);
                break;
            case 8:
                main.SetMarkRect(static_cast<int32_t>(in.byte()), static_cast<int32_t>(in.byte()),
                                 static_cast<int32_t>(in.byte()), static_cast<int32_t>(in.byte()));
                main.SetBrightness(in.s16());
                main.SetOsd(static_cast<int32_t>(in.byte() & 1), "osd", static_cast<int32_t>(in.byte() % 6) - 1,
                            in.s16());
                break;
            case 9: {
                // The restart comes before Mode() is read, so the planes are laid out for the mode
                // in force when Draw runs.
                if (main.NeedsRestart()) main.Start(window, picture.width, picture.height);
                // In the form the renderer takes: planar in RGB mode, packed in surface mode.
                kalmo::RendererPicture taken;
                taken.width = picture.width;
                taken.height = picture.height;
                if (main.Mode() == kalmo::CVideoDisplay::kModeRgb) {
                    taken.plane[0] = picture.y.data();
                    taken.plane[1] = picture.u.data();
                    taken.plane[2] = picture.v.data();
                    taken.pitch[0] = picture.yPitch;
                    taken.pitch[1] = taken.pitch[2] = picture.cPitch;
                } else {
                    taken.plane[0] = picture.packed.data();
                    taken.pitch[0] = picture.width * 2;
                }
                main.Draw(taken);
                break;
            }
            case 10: {
                // Three bytes per pixel with no row padding, allocated even if nothing has been
                // started or drawn yet.
                readBack.assign(static_cast<size_t>(picture.width) * picture.height * 3, 0);
                int32_t w = 0, h = 0;
                main.ReadBackPicture(readBack.data(), &w, &h);
                break;
            }
            default:
                // Only 11 lands here. The fallback takes the planar form whatever mode the main
                // renderer is in.
                fallback.DrawFrame(window, picture.y.data(), picture.u.data(), picture.v.data(), picture.yPitch,
                                   picture.cPitch, picture.width, picture.height);
                break;
            }
        }
        main.Stop();
    }
    pf::destroyWindow(window);
    // libFuzzer runs many inputs in one process, so settings left behind would make a result
    // depend on earlier inputs.
    pf::resetDisplaySettings();
    return 0;
}
