// libFuzzer harness for the virtual desktop: input-chosen monitors, window geometry and
// StretchDIBits calls (sizes, source and destination rectangles, header fields), with the
// bitmap in a block of exactly its size so a read past it faults under ASan. Every window's
// client area is read back at the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_reader.h"
#include "platform/bitmap_stretch.h"
#include "platform/window_system.h"

namespace pf = kalmo::platform;
using kalmo::fuzz::Reader;

namespace {


constexpr int32_t kDepths[] = {32, 24, 16, 15};
constexpr int kMaxOps = 48;
constexpr int32_t kMaxBitmapSide = 256;

void stretch(Reader &in, pf::WindowHandle window) {
    pf::BitmapHeader header;
    header.width = 1 + static_cast<int32_t>(in.byte() % kMaxBitmapSide);
    const int32_t rows = 1 + static_cast<int32_t>(in.byte() % kMaxBitmapSide);
    header.height = (in.byte() & 1) != 0 ? -rows : rows;
    header.bitCount = (in.byte() & 7) == 0 ? 24 : 16;
    header.compression = (in.byte() & 7) == 0 ? 0 : pf::kCompressionBitfields;
    header.redMask = (in.byte() & 7) == 0 ? 0x7C00 : 0xF800;
    header.greenMask = 0x07E0;
    header.blueMask = 0x001F;
    const size_t pitch = static_cast<size_t>((header.width * 16 + 31) / 32) * 4;
    std::vector<uint8_t> bits(pitch * static_cast<size_t>(rows));
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i * 131 + in.byte());
    std::unique_ptr<pf::DeviceContext> dc = pf::getWindowDc(window);
    if (!dc) return;
    if ((in.byte() & 15) == 0) dc->setMapMode(static_cast<int32_t>(in.byte()));
    pf::stretchDiBits(*dc, in.s16(), in.s16(), in.s16(), in.s16(), in.s16(), in.s16(), in.s16(), in.s16(),
                      bits.data(), header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in(data, size);
    pf::resetDesktop(64 + static_cast<int32_t>(in.byte()) * 4, 64 + static_cast<int32_t>(in.byte()) * 4,
                     kDepths[in.byte() % 4]);
    std::vector<pf::WindowHandle> windows;
    for (int op = 0; op < kMaxOps && !in.done(); ++op) {
        const uint32_t choice = in.byte() % 8;
        pf::WindowHandle target = windows.empty() ? nullptr : windows[in.byte() % windows.size()];
        switch (choice) {
        case 0:
            windows.push_back(pf::createWindow(in.s16(), in.s16(), in.s16() % 600, in.s16() % 600, in.byte() & 1));
            break;
        case 1:
            pf::moveWindow(target, in.s16(), in.s16(), in.s16() % 600, in.s16() % 600);
            break;
        case 2:
            pf::showWindow(target, (in.byte() & 1) != 0);
            break;
        case 3:
            pf::destroyWindow(target);  // the handle stays in the list: later calls use it stale
            break;
        case 4:
            pf::addMonitor(in.s16(), in.s16(), in.s16() % 800, in.s16() % 800, kDepths[in.byte() % 4]);
            break;
        case 5:
            pf::changeDisplayMode(static_cast<int32_t>(in.byte() % 3), kDepths[in.byte() % 4]);
            break;
        default:
            stretch(in, target);
            break;
        }
    }
    for (pf::WindowHandle window : windows) {
        int32_t w = 0, h = 0;
        std::vector<uint8_t> pixels(600 * 600 * 4);
        if (pf::readWindow(window, pixels.data(), pixels.size(), &w, &h) == pf::ReadResult::Ok &&
            static_cast<size_t>(w) * static_cast<size_t>(h) * 4 > pixels.size()) {
            std::abort();  // a read that claims more than the buffer holds
        }
        pf::destroyWindow(window);
    }
    return 0;
}
