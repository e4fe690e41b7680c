// libFuzzer harness for the display device: input-chosen monitors and depths, devices, surfaces
// (sizes, FourCC, memory), locks with writes over the whole locked area, blits and fills with
// any rectangles, flags and values, clippers on moving windows, lost surfaces, mode changes,
// host settings and desktop resets. At the end every object is dropped and the counters must
// be back at zero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_reader.h"
#include "platform/display_device.h"
#include "platform/window_system.h"

namespace pf = kalmo::platform;
using kalmo::fuzz::Reader;

namespace {


constexpr int32_t kDepths[] = {32, 24, 16, 15};
constexpr uint32_t kFourCCs[] = {0, pf::kFourCCYuy2, pf::kFourCCUyvy, 0x12345678};
constexpr int kMaxOps = 64;
// Caps each list in World at 12 entries, which bounds what one input can allocate and lets a
// single byte select an entry.
constexpr size_t kMaxObjects = 12;
constexpr int32_t kMaxSurfaceSide = 160;

// The lists hold the references that keep objects alive between operations. Devices, surfaces and
// clippers are dropped independently, so a surface can stay listed after its device has been
// erased. Windows are plain handles, and an entry remains after its window is destroyed.
struct World {
    std::vector<std::shared_ptr<pf::DdDevice>> devices;
    std::vector<std::shared_ptr<pf::DdSurface>> surfaces;
    std::vector<std::shared_ptr<pf::DdClipper>> clippers;
    std::vector<pf::WindowHandle> windows;
};

// An empty list yields a value-initialised T, a null shared_ptr for example, and uses up no input
// byte. Otherwise the entry is copied, so a picked object lives at least until the calling helper
// returns.
template <typename T>
T pick(Reader &in, const std::vector<T> &list) {
    return list.empty() ? T{} : list[in.byte() % list.size()];
}

// The remainder keeps its sign, so x and y lie in -399..399, and the far edges are offsets from
// them that may be negative too. Reads of 450 and -30 give left 50 and right 20, an inverted
// rectangle that the device must cope with.
pf::Rect rectOf(Reader &in) {
    const int32_t x = in.s16() % 400, y = in.s16() % 400;
    return pf::Rect{x, y, x + in.s16() % 400, y + in.s16() % 400};
}

void createDevice(Reader &in, World &w) {
    if (w.devices.size() >= kMaxObjects) return;
    const int32_t wanted = static_cast<int32_t>(in.byte() % 4);
    pf::DdGuid guid;
    bool found = false;
    // Returning true continues the enumeration and false ends it at the wanted monitor. The guid
    // is copied out inside the callback, so nothing depends on how long g stays valid.
    pf::enumerateDisplayDevices([&](const pf::DdGuid *g, const char *, const char *, pf::MonitorHandle m) {
        if (m != pf::monitorAt(wanted)) return true;
        found = g != nullptr;
        if (found) guid = *g;
        return false;
    });
    if ((in.byte() & 7) == 0)
        guid.bytes[in.byte() % 16] ^= static_cast<uint8_t>(in.byte());  // a guid that names nothing
    std::shared_ptr<pf::DdDevice> device;
    // Null is passed when no enumerated monitor matched or the match came without a guid; the byte
    // flipped above then has no effect.
    if (pf::createDisplayDevice(found ? &guid : nullptr, &device) == pf::DdResult::Ok) w.devices.push_back(device);
}

void createSurface(Reader &in, World &w) {
    std::shared_ptr<pf::DdDevice> device = pick(in, w.devices);
    if (!device || w.surfaces.size() >= kMaxObjects) return;
    pf::DdSurfaceDesc desc;
    desc.primary = (in.byte() & 3) == 0;
    // The range is -1..160, so that sizes which are not positive are tried as well: byte 0 gives
    // -1, byte 1 gives 0, byte 161 gives 160, and byte 162 wraps round to -1.
    desc.width = static_cast<int32_t>(in.byte() % (kMaxSurfaceSide + 2)) - 1;
    desc.height = static_cast<int32_t>(in.byte() % (kMaxSurfaceSide + 2)) - 1;
    desc.fourCC = kFourCCs[in.byte() % 4];
    desc.memory = static_cast<pf::DdMemory>(in.byte() % 3);
    std::shared_ptr<pf::DdSurface> surface;
    if (device->createSurface(desc, &surface) == pf::DdResult::Ok) w.surfaces.push_back(surface);
}

// Writes every byte the lock promises, so a pitch or size larger than the memory faults.
void lockAndWrite(Reader &in, World &w) {
    std::shared_ptr<pf::DdSurface> s = pick(in, w.surfaces);
    if (!s) return;
    const pf::Rect r = rectOf(in);
    pf::DdLocked l;
    // Half of the choices pass a rectangle, the rest null. A refused lock ends the operation here,
    // because l is used only after a lock that returned Ok.
    if (s->lock((in.byte() & 1) != 0 ? &r : nullptr, &l) != pf::DdResult::Ok) return;
    const size_t rowBytes = static_cast<size_t>(l.width) * static_cast<size_t>(l.format.bitCount / 8);
    const uint8_t value = static_cast<uint8_t>(in.byte());
    // Rows start a pitch apart but only rowBytes of each are written, so padding between rows
    // stays untouched. The offset is computed in size_t.
    for (int32_t y = 0; y < l.height; ++y) std::memset(l.bits + static_cast<size_t>(y) * l.pitch, value, rowBytes);
    if ((in.byte() & 7) != 0) s->unlock();  // sometimes left locked: later calls see SurfaceBusy
}

void blit(Reader &in, World &w, bool fill) {
    // Both picks draw from the same list, so source and destination can be the same surface. Only
    // a missing destination ends the operation; a null source is passed on.
    std::shared_ptr<pf::DdSurface> dst = pick(in, w.surfaces), src = pick(in, w.surfaces);
    if (!dst) return;
    const pf::Rect dr = rectOf(in), sr = rectOf(in);
    const uint32_t choice = in.byte();
    uint32_t flags = pf::kDdBltWait | (fill ? pf::kDdBltColorFill : 0);
    // When the low four bits of choice are zero, the flags are replaced by raw input, whatever
    // fill says. Bits 16 and 32 supply the destination and source rectangles, and bit 64 withholds
    // the source. So 0x31 keeps the normal flags with both rectangles and a source, while 0x30
    // does the same with raw flags.
    if ((choice & 15) == 0) flags = in.u32();
    dst->blt((choice & 16) != 0 ? &dr : nullptr, (choice & 64) != 0 ? nullptr : src.get(),
             (choice & 32) != 0 ? &sr : nullptr, flags, in.u32());
}

void clip(Reader &in, World &w) {
    switch (in.byte() % 6) {
    case 0:
        if (w.windows.size() < kMaxObjects)
            w.windows.push_back(pf::createWindow(in.s16() % 300, in.s16() % 300, 1 + static_cast<int32_t>(in.byte()),
                                                 1 + static_cast<int32_t>(in.byte()), (in.byte() & 1) != 0));
        break;
    case 1: {
        std::shared_ptr<pf::DdDevice> device = pick(in, w.devices);
        std::shared_ptr<pf::DdClipper> clipper;
        if (device && w.clippers.size() < kMaxObjects && device->createClipper(&clipper) == pf::DdResult::Ok)
            w.clippers.push_back(clipper);
        break;
    }
    case 2:
        // The window pick may be null or a handle already destroyed, so clippers also get windows
        // that no longer exist.
        if (std::shared_ptr<pf::DdClipper> c = pick(in, w.clippers)) c->setWindow(pick(in, w.windows));
        break;
    case 3:
        if (std::shared_ptr<pf::DdSurface> s = pick(in, w.surfaces))
            s->setClipper((in.byte() & 3) == 0 ? nullptr : pick(in, w.clippers));
        break;
    case 4:
        pf::moveWindow(pick(in, w.windows), in.s16() % 300, in.s16() % 300, 1 + static_cast<int32_t>(in.byte()),
                       1 + static_cast<int32_t>(in.byte()));
        break;
    default:
        if ((in.byte() & 1) != 0)
            pf::showWindow(pick(in, w.windows), (in.byte() & 1) != 0);
        else
            pf::destroyWindow(pick(in, w.windows));  // the handle stays: later calls use it stale
        break;
    }
}

void settings(Reader &in) {
    // Gives -1..2, so one choice in four is a negative monitor index.
    const int32_t monitor = static_cast<int32_t>(in.byte() % 4) - 1;
    switch (in.byte() % 5) {
    case 0: pf::setDisplayAbilities(monitor, in.byte()); break;
    // The widening comes before the multiplication, so the product can exceed 32 bits: 0x80000000
    // times 3 stays 0x180000000. A factor of 0 sets the amount to zero.
    case 1: pf::setVideoMemory(monitor, uint64_t{in.u32()} * (in.byte() % 4)); break;
    case 2: pf::failSurfaces(monitor, in.byte() & 63); break;
    case 3: pf::loseSurfaces(monitor); break;
    default: pf::resetDisplaySettings(); break;
    }
}

void misc(Reader &in, World &w) {
    switch (in.byte() % 6) {
    case 0:
        if (std::shared_ptr<pf::DdSurface> s = pick(in, w.surfaces)) s->restore();
        break;
    case 1:
        if (std::shared_ptr<pf::DdDevice> d = pick(in, w.devices)) d->restoreAllSurfaces();
        break;
    case 2:
        // Erasing drops only the list's reference; the object goes away once nothing else holds
        // one.
        if (!w.surfaces.empty()) w.surfaces.erase(w.surfaces.begin() + in.byte() % w.surfaces.size());
        break;
    case 3:
        if (!w.devices.empty()) w.devices.erase(w.devices.begin() + in.byte() % w.devices.size());
        break;
    case 4: {
        std::shared_ptr<pf::DdDevice> d = pick(in, w.devices);
        if (!d) break;
        pf::DdCaps caps;
        bool blank = false;
        d->getCaps(&caps);
        d->getVerticalBlankStatus(&blank);
        d->setCooperativeLevel(pick(in, w.windows));
        d->waitForVerticalBlank(in.byte() == 1 && (in.byte() & 15) == 0 ? 1 : 0);
        break;
    }
    default:
        if (std::shared_ptr<pf::DdSurface> s = pick(in, w.surfaces)) {
            uint32_t caps = 0;
            pf::DdPixelFormat f;
            s->getCaps(&caps);
            s->getPixelFormat(&f);
            // Runs whether or not a lock is held. It is also what can release a surface that
            // lockAndWrite left locked.
            s->unlock();
        }
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in(data, size);
    // Desktop and display settings live outside World, so both are reset before the first
    // operation; otherwise a result could depend on the input run before. Sides start at 32 and
    // reach 287.
    pf::resetDesktop(32 + static_cast<int32_t>(in.byte()), 32 + static_cast<int32_t>(in.byte()),
                     kDepths[in.byte() % 4]);
    pf::resetDisplaySettings();
    World w;
    for (int op = 0; op < kMaxOps && !in.done(); ++op) {
        switch (in.byte() % 12) {
        case 0:
            pf::addMonitor(in.s16() % 400, in.s16() % 400, static_cast<int32_t>(in.byte()) + 1,
                           static_cast<int32_t>(in.byte()) + 1, kDepths[in.byte() % 4]);
            break;
        case 1: pf::changeDisplayMode(static_cast<int32_t>(in.byte() % 3), kDepths[in.byte() % 4]); break;
        case 2: createDevice(in, w); break;
        case 3:
        case 4: createSurface(in, w); break;
        case 5: lockAndWrite(in, w); break;
        case 6: blit(in, w, false); break;
        case 7: blit(in, w, true); break;
        case 8: clip(in, w); break;
        case 9: settings(in); break;
        case 10: misc(in, w); break;
        default:
            // Only one in eight of these choices resets the desktop. World is kept, so later
            // operations use devices, surfaces and windows made before the reset.
            if ((in.byte() & 7) == 0)
                pf::resetDesktop(32 + static_cast<int32_t>(in.byte()), 32 + static_cast<int32_t>(in.byte()),
                                 kDepths[in.byte() % 4]);
            break;
        }
    }
    // Every object released: nothing may stay counted on any monitor slot the run could use.
    const int32_t monitors = pf::monitorCount();
    // This must come before the counters are read, since World holds the last references of the
    // run. The lists are replaced in declaration order, so devices are let go before surfaces.
    w = World{};
    for (int32_t m = 0; m < monitors; ++m) {
        pf::DisplayStats stats;
        // A slot whose statistics cannot be fetched is skipped; for the others a single leftover
        // device, surface or video byte stops the run.
        if (pf::getDisplayStats(m, &stats) && (stats.devices != 0 || stats.surfaces != 0 || stats.videoBytes != 0))
            std::abort();
    }
    return 0;
}
