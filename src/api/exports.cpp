// The 30 exported functions: argument checks, routing to the engines, status codes.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "api/handle.h"
#include "api/library.h"
#include "kalmo.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/thread.h"
#include "system/status.h"
#include "system/systems.h"

using namespace kalmo;

namespace {

constexpr int32_t kMaxChannel = 15;  // sound, OSD, brightness and talk take channels 0..15
// Capture accepts channels 0..32, while the size query starts at 1, so channel 0 is valid for one
// and a bad argument for the other.
constexpr int32_t kMaxCaptureChannel = 32;
// Bounds the channel count passed to start play, not a channel number. A live handle still starts
// just the first channel of the list.
constexpr int32_t kMaxPlayChannels = 32;
constexpr uint32_t kMaxVolume = 65535;
constexpr int32_t kMaxBrightness = 255;
constexpr int32_t kMinBrightness = -255;
constexpr int32_t kMinFrameInterval = 2;
constexpr int32_t kMaxFrameInterval = 20000;
// The 14-byte file header plus the 40-byte info header, with no palette between them and the
// pixels. It is therefore both the size of the header block and the offset of the first pixel.
constexpr uint32_t kBmpHeaderBytes = 54;

// Nothing throws across the C interface: an exception becomes a failure status. While the
// library unloads no handle is known any more, so every call answers as for an unknown one.
template <typename Body>
uint32_t guarded(Body &&body) {
    // The entry is made inside the try, so a throw from it also becomes a status. It outlives the
    // body: the body's locals, handle references among them, are released before the entry is.
    try {
        library::Entry entry;
        if (!entry.entered()) return kStatusBadArgument;
        return body();
    } catch (...) {
        return kStatusEngineFailed;
    }
}

template <typename Body>
KALMO_HANDLE guardedHandle(Body &&body) {
    // Twin of guarded for the exports that answer with a handle. These have no status to return,
    // so the bodies signal refusal with null.
    return library::guardedCall<KALMO_HANDLE>(nullptr, std::forward<Body>(body));
}

// Both ends are included. It also serves as the range check for rates, intervals, brightness and
// the channel count.
bool channelIn(int32_t channel, int32_t low, int32_t high) { return channel >= low && channel <= high; }

// The engines of a known handle. The reference keeps the handle alive for the call.
struct Target {
    // The three raw pointers below are borrowed from this reference and are good only while it is
    // held. Resetting the whole Target drops them together, which the close relies on.
    std::shared_ptr<CDecoderHanlde> handle;
    CAVDataProc *live = nullptr;   // a live handle's engine
    CAVFileProce *file = nullptr;  // a file handle's engine
    CAVDataProc *shown = nullptr;  // whichever live engine shows the handle's channels
};

// On an unknown handle the engine pointers keep their initial null. On success either engine
// pointer may still be null, so callers test the one they need and choose the status for the wrong
// kind of handle themselves.
bool lookup(KALMO_HANDLE h, Target *target) {
    target->handle = HandleRegistry::instance().find(h);
    if (!target->handle) return false;
    target->live = target->handle->m_liveEngine.get();
    target->file = target->handle->FileEngine();
    target->shown = target->handle->LiveEngine();
    return true;
}

// These limits apply to file handles only. A rate outside them is answered as not supported, not
// as a bad argument.
constexpr int32_t kMinFileRate = -4;
constexpr int32_t kMaxFileRate = 4;
// The mode decides which arguments of the seek count: offset and frame index use the position and
// the flag, date-time uses only the datetime block.
constexpr int32_t kSeekOffset = 0;
constexpr int32_t kSeekFrameIndex = 1;
constexpr int32_t kSeekDateTime = 2;
constexpr uint32_t kShowInfoAnswer = 1;  // a file handle's show-info answer

// Stores byte by byte, so neither the host's byte order nor the alignment of the target matters.
// Bits above the low 16 are dropped, which putLe32 relies on when it passes its whole value for
// the low half.
void putLe16(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// Low half first: 0x00012C36 is stored as 36 2C 01 00.
void putLe32(uint8_t *at, uint32_t value) {
    putLe16(at, value);
    putLe16(at + 2, value >> 16);
}

// Turns the picture upside down in place by swapping row k with row height-1-k. With 5 rows, the
// pairs 0-4 and 1-3 are swapped and row 2 stays. Stopping at height/2 matters: going on would swap
// the pairs back. Rows are taken as packed, width*3 bytes each.
void flipRows(uint8_t *rgb, int32_t width, int32_t height) {
    const size_t row = static_cast<size_t>(width) * 3;
    for (int32_t k = 0; k < height / 2; ++k) {
        uint8_t *top = rgb + row * static_cast<size_t>(k);
        uint8_t *bottom = rgb + row * static_cast<size_t>(height - 1 - k);
        std::swap_ranges(top, top + row, bottom);
    }
}

}  // namespace

extern "C" {

// Needs no handle and bypasses guarded, so it answers the same while the library unloads. The
// string is a literal: the caller must not free it.
KALMO_API const char *KALMO_GetDecoderSDKVersion(void) { return "3.0.0.5"; }

KALMO_API uint32_t KALMO_RegistFilePlayInfoCallBack(KALMO_HANDLE h, uintptr_t user, KALMO_PLAYINFO_CALLBACK cb) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t)) return kStatusBadArgument;
        // A live handle gets the engine-failed status here, as in KALMO_SetFileLengthRP3, whereas
        // the playback control calls answer not supported for the wrong kind of handle.
        if (t.file == nullptr) return kStatusEngineFailed;
        t.file->RegisterCallback(cb, user);
        return kStatusOk;
    });
}

KALMO_API uint32_t KALMO_OpenSound(KALMO_HANDLE h, int32_t channel) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t) || !channelIn(channel, 0, kMaxChannel)) return kStatusBadArgument;
        // The live engine is asked first, then the file engine. The open calls give a handle just
        // one of the two, so the order only routes the call.
        if (t.live != nullptr) return t.live->OpenSound(channel);
        return t.file != nullptr ? t.file->OpenSound(channel) : kStatusNotSupported;
    });
}

KALMO_API uint32_t KALMO_SetMute(KALMO_HANDLE h, int32_t channel, int32_t mute) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t) || !channelIn(channel, 0, kMaxChannel)) return kStatusBadArgument;
        // Mute exists for live handles only, unlike opening, closing and volume, which a file
        // handle accepts too.
        return t.live != nullptr ? t.live->SetMute(channel, mute) : kStatusNotSupported;
    });
}

KALMO_API uint32_t KALMO_CloseSound(KALMO_HANDLE h, int32_t channel) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t) || !channelIn(channel, 0, kMaxChannel)) return kStatusBadArgument;
        if (t.live != nullptr) return t.live->CloseSound(channel);
        return t.file != nullptr ? t.file->CloseSound(channel) : kStatusNotSupported;
    });
}

KALMO_API uint32_t KALMO_SetVolume(KALMO_HANDLE h, int32_t channel, uint32_t volume) {
    return guarded([&]() -> uint32_t {
        Target t;
        // A volume over the limit is refused, not clamped: 65535 passes, 65536 is a bad argument
        // and leaves the engine untouched.
        if (!lookup(h, &t) || !channelIn(channel, 0, kMaxChannel) || volume > kMaxVolume) {
            return kStatusBadArgument;
        }
        if (t.live != nullptr) return t.live->SetVolume(channel, volume);
        return t.file != nullptr ? t.file->SetVolume(channel, volume) : kStatusNotSupported;
    });
}

KALMO_API KALMO_HANDLE KALMO_OpenTalk(const void *params, KALMO_TALK_CALLBACK cb, uintptr_t audio_param,
                                      uintptr_t user) {
    return guardedHandle([&]() -> KALMO_HANDLE {
        // Checked before the copy below, which reads the first four bytes of the block as the
        // channel. The rest of the block is left to the talk's Open.
        if (params == nullptr) return nullptr;
        int32_t channel = 0;
        std::memcpy(&channel, params, sizeof channel);  // the block need not be aligned
        if (!channelIn(channel, 0, kMaxChannel)) return nullptr;
        // Shared ownership lets calls on other threads keep the talk alive while a close has
        // already taken it out of the registry.
        auto talk = std::make_shared<CTalkHanlde>();
        // What the talk could not open is not reported: it then drops its input.
        talk->Open(params, cb, audio_param, user);
        // Registered only after Open has returned, so a lookup by handle cannot find a talk that
        // is still being opened.
        return HandleRegistry::instance().addTalk(std::move(talk));
    });
}

namespace {

// After the last close on a client thread, the handles closed earlier inside callbacks are
// finished too (within the unload's bound). On Windows nothing else would finish them: their
// threads and the delivery thread hold a reference to the module, so the unload step, which
// finishes them otherwise, cannot come before they end.
void finishRetiredAfterLastClose() {
#ifdef _WIN32
    HandleRegistry &registry = HandleRegistry::instance();
    // A library thread must not wait here, as the wait could be for itself. Requiring that no
    // handle is open limits the wait to the last close; earlier closes leave retired handles
    // alone.
    if (!platform::onLibraryThread() && registry.hasRetired() && registry.noneOpen()) {
        registry.finishRetired(library::kUnloadWaitMs);
    }
#endif
}

}  // namespace

KALMO_API uint32_t KALMO_CloseTalk(KALMO_HANDLE talk) {
    return guarded([&]() -> uint32_t {
        HandleRegistry &registry = HandleRegistry::instance();
        {
            // Held in a block of its own so that this reference is gone before FinishTalk, which
            // waits without limit for the outstanding references. Kept any longer, it would make
            // the close wait for itself.
            std::shared_ptr<CTalkHanlde> known = registry.findTalk(talk);
            if (!known) return kStatusBadArgument;
            // The close waits for the capture thread, which is this one.
            if (known->InOwnCallback()) return kStatusEngineFailed;
        }
        // Removal decides between two threads closing the same talk: one receives the pointer and
        // finishes the talk, the other gets null and reports a bad argument.
        std::shared_ptr<CTalkHanlde> closing = registry.removeTalk(talk);
        if (!closing) return kStatusBadArgument;  // closed meanwhile by another thread
        // Calls still running on other threads hold references; the talk ends here once they
        // have returned.
        FinishTalk(&closing, platform::Thread::kInfinite);
        finishRetiredAfterLastClose();
        return kStatusOk;
    });
}

KALMO_API uint32_t KALMO_InputTalkData(KALMO_HANDLE talk, const uint8_t *data, uint32_t length, uint32_t time_low,
                                       uint32_t time_high) {
    return guarded([&]() -> uint32_t {
        std::shared_ptr<CTalkHanlde> known = HandleRegistry::instance().findTalk(talk);
        // Null data is accepted when the length is 0, and the empty input still reaches the talk.
        if (!known || (data == nullptr && length != 0)) return kStatusBadArgument;
        return known->InputData(data, length, time_low, time_high);
    });
}

// The last parameter is unnamed and has no effect; only the length reaches the file engine.
KALMO_API uint32_t KALMO_SetFileLengthRP3(KALMO_HANDLE h, uint32_t length, uint32_t) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t)) return kStatusBadArgument;
        if (t.file == nullptr) return kStatusEngineFailed;
        return t.file->SetFileLengthRP3(length);
    });
}

KALMO_API uint32_t KALMO_CaptureVideoImage(KALMO_HANDLE h, int32_t channel, uint8_t *rgb, int32_t *width,
                                           int32_t *height, int32_t flip) {
    return guarded([&]() -> uint32_t {
        Target t;
        // The null checks must come before the fail helper below, which writes through width and
        // height. On a bad argument the caller's sizes are left as they were.
        if (!lookup(h, &t) || !channelIn(channel, 0, kMaxCaptureChannel) || rgb == nullptr || width == nullptr ||
            height == nullptr) {
            return kStatusBadArgument;
        }
        // Every failure past the argument checks reports a size of 0 by 0, so a caller cannot
        // mistake an earlier or merely queried size for that of a captured picture.
        auto fail = [&] {
            *width = 0;
            *height = 0;
            return kStatusEngineFailed;
        };
        // Uses the engine that shows the channels, not the live one, so the capture works for file
        // handles as well.
        if (t.shown == nullptr) return fail();
        // This query and the snapshot below signal failure by returning 0, so their results must
        // not be passed on as status codes.
        if (t.shown->GetVideoSize(width, height, channel) == 0) return fail();
        // The picture may change size after the query: the snapshot reports what it wrote.
        if (t.shown->GetVideoImage(rgb, channel, width, height) == 0) return fail();
        // Uses the size the snapshot wrote, so the rows swapped match those in the buffer. Only
        // the value 1 flips; other non-zero flags leave the rows alone.
        if (flip == 1 && *height >= 2) flipRows(rgb, *width, *height);
        return kStatusOk;
    });
}

KALMO_API uint32_t KALMO_Save2BMPFile(const char *path, const uint8_t *rgb, int32_t width, int32_t height) {
    return guarded([&]() -> uint32_t {
        // Zero sides are allowed and give a file holding just the 54-byte header. Negative ones
        // are refused before the casts below would turn them into huge values.
        if (path == nullptr || width < 0 || height < 0) return kStatusBadArgument;
        // Widened before multiplying: even two sides of 2147483647 times 3 stay below the 64-bit
        // limit, so the size test below sees the true product.
        const uint64_t imageBytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3;
        // The total includes the header, so the largest accepted image is 4294967295 - 54 =
        // 4294967241 bytes.
        if (imageBytes + kBmpHeaderBytes > 0xFFFFFFFFull) return kStatusBadArgument;  // size fields are 32-bit
        if (rgb == nullptr && imageBytes != 0) return kStatusBadArgument;

        // Zeroed first because the fields not written below must be 0, the compression field among
        // them: that marks the pixels as uncompressed.
        uint8_t header[kBmpHeaderBytes] = {};
        header[0] = 'B';
        header[1] = 'M';
        // Whole file size. A 4 by 2 picture has 4*2*3 = 24 image bytes, so 78 is stored here and
        // 24 in the image size field at offset 34.
        putLe32(header + 2, static_cast<uint32_t>(imageBytes) + kBmpHeaderBytes);
        putLe32(header + 10, kBmpHeaderBytes);
        putLe32(header + 14, 40);
        putLe32(header + 18, static_cast<uint32_t>(width));
        putLe32(header + 22, static_cast<uint32_t>(height));  // positive: bottom row first
        putLe16(header + 26, 1);
        putLe16(header + 28, 24);
        putLe32(header + 34, static_cast<uint32_t>(imageBytes));

        std::FILE *file = std::fopen(path, "wb+");  // create or truncate, binary
        if (file == nullptr) return kStatusFileOpen;
        bool written = std::fwrite(header, 1, sizeof header, file) == sizeof header;
        if (written && imageBytes != 0) written = std::fwrite(rgb, 1, imageBytes, file) == imageBytes;
        // The close stands first in the expression so that it runs even after a failed write. Its
        // result counts too, since buffered bytes may reach the disk only now and fail there.
        written = std::fclose(file) == 0 && written;
        // A failed write gives the same status as a failed open, and the partly written file stays
        // on disk.
        return written ? kStatusOk : kStatusFileOpen;
    });
}

KALMO_API KALMO_HANDLE KALMO_OpenDecoder(uint32_t stream_type, uint32_t sub_type, uint32_t,
                                         uint32_t buffering_mode) {
    return guardedHandle([&]() -> KALMO_HANDLE {
        auto handle = std::make_shared<CDecoderHanlde>();
        handle->m_liveEngine = std::make_unique<CAVDataProc>();
        // The handle is not registered yet, so returning here destroys it together with its
        // engine.
        if (!handle->m_liveEngine->Valid()) return nullptr;
        // The engine is fully configured before the handle is registered, so no other thread can
        // reach it through the registry half set up.
        handle->m_liveEngine->SetProcessValues(&library::Values());
        handle->m_liveEngine->SetStreamType(stream_type, sub_type);
        KALMO_HANDLE value = HandleRegistry::instance().add(std::move(handle));
        // This goes into the library-wide values, not into this engine: a later open overwrites
        // the mode set by an earlier one.
        library::Values().bufferingMode.store(buffering_mode);
        // Taken only once the registration has succeeded, so a failed open leaves no extra
        // reference behind.
        CSystems::instance().Retain();
        return value;
    });
}

KALMO_API KALMO_HANDLE KALMO_OpenFileDecoderRP3(const char *path, int32_t growing) {
    // Stands outside the guard, so the line is written even when the open then fails or the
    // library is unloading.
    platform::debugOutput("+++++++++++++++++KALMO_OpenFileDecoderRP3++++++++++++++++++++++++\n");
    return guardedHandle([&]() -> KALMO_HANDLE {
        auto handle = std::make_shared<CDecoderHanlde>();
        handle->m_fileEngine = std::make_unique<CAVFileProce>();
        CAVFileProce &engine = *handle->m_fileEngine;
        if (!engine.Valid()) return nullptr;
        engine.SetProcessValues(&library::Values());
        // Must precede the open below, so that the engine already knows the file is growing when
        // it opens it.
        if (growing != 0) engine.SetGrowing();
        uint32_t mask = 0;
        // Any non-zero result means failure here. The mask the call takes is not handed to the
        // client.
        if (engine.OpenVideoFileEx(path, &mask) != 0) return nullptr;  // the engine ends with the handle
        KALMO_HANDLE value = HandleRegistry::instance().add(std::move(handle));
        CSystems::instance().Retain();
        return value;
    });
}

KALMO_API uint32_t KALMO_StartPlay(KALMO_HANDLE h, const KALMO_HWND *windows, int32_t window_count,
                                   const int32_t *channels, int32_t channel_count, uint32_t) {
    return guarded([&]() -> uint32_t {
        Target t;
        // A window array is required only when the count is positive; a zero or negative count
        // means no windows and is accepted.
        if (!lookup(h, &t) || !channelIn(channel_count, 1, kMaxPlayChannels) ||
            (window_count > 0 && windows == nullptr)) {
            return kStatusBadArgument;
        }
        if (t.live != nullptr) {
            // Only live handles need the channel list. A file handle ignores it, so null is fine
            // there.
            if (channels == nullptr) return kStatusBadArgument;
            // Without a window the channel starts with none rather than reading past the array.
            KALMO_HWND window = window_count > 0 ? windows[0] : nullptr;
            // Only the first channel and the first window are used, however many the caller
            // passed.
            return t.live->StartDecoder(channels[0], window, 1);
        }
        if (t.file == nullptr) return kStatusNotSupported;
        // Starts all null, so channels without a window are passed on as such: a window count of 2
        // fills entries 0 and 1. Windows beyond kFileChannels are ignored.
        void *four[kFileChannels] = {};
        for (int32_t i = 0; i < window_count && i < static_cast<int32_t>(kFileChannels); ++i) four[i] = windows[i];
        return t.file->StartPlay(four);
    });
}

KALMO_API uint32_t KALMO_GetVideoSize(KALMO_HANDLE h, int32_t *width, int32_t *height, int32_t channel) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t) || !channelIn(channel, 1, kMaxCaptureChannel) || width == nullptr || height == nullptr) {
            return kStatusBadArgument;
        }
        // The answer is the engine's own 1 or 0 rather than a status code, so callers must read it
        // differently from the other calls.
        if (t.live != nullptr) return static_cast<uint32_t>(t.live->GetVideoSize(width, height, channel));  // 1 or 0
        if (t.file == nullptr) return kStatusNotSupported;
        t.file->VideoSize(width, height);
        return kStatusNotSupported;  // also with the size filled in
    });
}

KALMO_API uint32_t KALMO_StopPlay(KALMO_HANDLE h, int32_t channel) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t)) return kStatusBadArgument;
        // A file handle stops as a whole, and the channel argument is ignored.
        if (t.file != nullptr) {
            // The engine's own threads cannot stop it: the stop joins them.
            if (t.file->OnOwnThread()) return kStatusEngineFailed;
            return t.file->StopPlay();
        }
        if (t.live == nullptr) return kStatusNotSupported;
        return t.live->StopDecoder(channel);  // checks the channel itself
    });
}

KALMO_API uint32_t KALMO_CloseDecoder(KALMO_HANDLE h) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t)) return kStatusBadArgument;
        // A thread of this handle (a channel in a window procedure, the file engine's own
        // threads and direct callbacks) cannot join itself.
        if (t.file != nullptr && t.file->OnOwnThread()) return kStatusEngineFailed;
        // Tested on the showing engine, so it covers the channels of live and file handles alike.
        // Like the test above, it comes before the removal, so a refused close leaves the handle
        // open and usable.
        if (t.shown != nullptr && t.shown->IsChannelThread()) return kStatusEngineFailed;
        char line[260];
        std::snprintf(line, sizeof line,
                      "++++++++++++++++KALMO_CloseDecoder start m_pFilePlayProce=%" PRIxPTR "++++++++++++++++++++\n",
                      reinterpret_cast<uintptr_t>(t.file));
        platform::debugOutput(line);
        // Drops this call's own reference, which the unlimited wait in FinishHandle would
        // otherwise wait for. It must follow the checks and the log line above, which still use
        // the engine pointers.
        t = Target{};
        // Of several threads closing the same handle, the one that gets the pointer here does the
        // closing.
        std::shared_ptr<CDecoderHanlde> handle = HandleRegistry::instance().remove(h);
        if (!handle) return kStatusBadArgument;  // closed meanwhile by another thread
        // The handle's own threads were turned away above, so this is a thread working for some
        // other handle or talk.
        if (platform::onLibraryThread()) {
            // A client callback: waiting here for the channels could wait for a thread that
            // waits for this one. They are told to stop now; the handle is finished later.
            handle->RequestStop();
            HandleRegistry::instance().retire(std::move(handle));
        } else {
            if (handle->FileEngine() != nullptr) handle->FileEngine()->CloseFile();
            // Calls still running on other threads hold references; the engine is destroyed
            // here, on the closing thread, once they have returned.
            FinishHandle(&handle, platform::Thread::kInfinite);
            finishRetiredAfterLastClose();
        }
        platform::debugOutput("++++++++++++++++KALMO_CloseDecoder end++++++++++++++++++++\n");
        return kStatusOk;
    });
}

KALMO_API uint32_t KALMO_PCPause(KALMO_HANDLE h, int32_t flag) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t)) return kStatusBadArgument;
        if (t.file == nullptr) return kStatusNotSupported;
        // Recorded before the engine is asked, so the library-wide value holds the last request
        // even when the engine refuses it. Direction, rate and offset seeks are recorded the same
        // way.
        library::Values().lastPause.store(flag);
        return t.file->Pause(static_cast<uint32_t>(flag));
    });
}

KALMO_API uint32_t KALMO_PCSetDirection(KALMO_HANDLE h, int32_t direction) {
    return guarded([&]() -> uint32_t {
        Target t;
        // The direction is checked before the kind of handle, so a wrong value on a live handle is
        // a bad argument, not an unsupported call.
        if (!lookup(h, &t) || (direction != kDirectionForward && direction != kDirectionBackward)) {
            return kStatusBadArgument;
        }
        if (t.file == nullptr) return kStatusNotSupported;
        library::Values().lastDirection.store(direction);
        return t.file->SetDirection(direction);
    });
}

KALMO_API uint32_t KALMO_PCSetRate(KALMO_HANDLE h, int32_t rate) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t)) return kStatusBadArgument;
        // On a live handle the value is the period of the pacing timer.
        if (t.live != nullptr) return t.live->SetRate(rate);
        if (t.file == nullptr || !channelIn(rate, kMinFileRate, kMaxFileRate)) return kStatusNotSupported;
        library::Values().lastRate.store(rate);
        return t.file->SetRate(rate);
    });
}

KALMO_API uint32_t KALMO_PCSetFrameInterval(KALMO_HANDLE h, int32_t interval_ms) {
    return guarded([&]() -> uint32_t {
        Target t;
        // Both limits are valid: 2 and 20000 pass, 1 and 20001 are bad arguments.
        if (!lookup(h, &t) || !channelIn(interval_ms, kMinFrameInterval, kMaxFrameInterval)) {
            return kStatusBadArgument;
        }
        if (t.file == nullptr) return kStatusNotSupported;
        return t.file->SetFrameInterval(interval_ms);
    });
}

KALMO_API uint32_t KALMO_PCSetPos(KALMO_HANDLE h, int32_t position, const uint8_t *datetime, int32_t mode,
                                  int32_t flag) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t) || (mode == kSeekDateTime && datetime == nullptr)) return kStatusBadArgument;
        if (t.file == nullptr) return kStatusNotSupported;
        // Only the offset seek records its position in the library-wide values. The offset seek
        // gets the flag as given, while the frame seek only learns whether it is non-zero.
        switch (mode) {
        case kSeekOffset:
            library::Values().lastPosition.store(position);
            return t.file->SeekByOffset(position, flag);
        case kSeekFrameIndex:
            return t.file->SeekByFrameIndex(position, flag != 0);
        case kSeekDateTime:
            return t.file->SeekByTime(datetime);
        default:
            return kStatusNotSupported;
        }
    });
}

KALMO_API uint32_t KALMO_PCNextFrame(KALMO_HANDLE h) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t)) return kStatusBadArgument;
        if (t.file == nullptr) return kStatusNotSupported;
        // Playback is paused before the step, and if that fails its status is returned and no step
        // is made. The file stays paused afterwards. Unlike KALMO_PCPause, this does not change
        // the recorded last pause flag.
        const uint32_t paused = t.file->Pause(1);
        return paused != kStatusOk ? paused : t.file->StepForward();
    });
}

KALMO_API uint32_t KALMO_PCPrevFrame(KALMO_HANDLE h) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t)) return kStatusBadArgument;
        if (t.file == nullptr) return kStatusNotSupported;
        // Same order as in KALMO_PCNextFrame: pause first, then step, and no step when the pause
        // fails.
        const uint32_t paused = t.file->Pause(1);
        return paused != kStatusOk ? paused : t.file->StepBackward();
    });
}

KALMO_API uint32_t KALMO_SetOsd(KALMO_HANDLE h, int32_t channel, int32_t enable, const char *text, int32_t corner,
                                int32_t colour) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t) || !channelIn(channel, 0, kMaxChannel)) return kStatusBadArgument;
        // Only the handle and the channel are checked here; the text, corner and colour go to the
        // engine as given.
        if (t.file != nullptr) return t.file->SetOsd(channel, enable, text, corner, colour);
        if (t.live == nullptr) return kStatusNotSupported;
        return t.live->SetOsd(channel, enable, text, corner, colour);
    });
}

KALMO_API uint32_t KALMO_SetShowInfo(KALMO_HANDLE h, int32_t flag) {
    return guarded([&]() -> uint32_t {
        // A null handle is valid here, unlike in the other calls: it sets the library-wide default
        // and touches no engine directly. It must be handled before the lookup, which would reject
        // it.
        if (h == nullptr) {
            library::Values().defaultShowInfo.store(flag);
            return kStatusOk;
        }
        Target t;
        if (!lookup(h, &t)) return kStatusBadArgument;
        if (t.live != nullptr) return t.live->SetShowInfo(flag);
        if (t.file == nullptr) return kStatusNotSupported;
        t.file->SetShowInfo(flag);
        return kShowInfoAnswer;
    });
}

KALMO_API uint32_t KALMO_SetChBrightness(KALMO_HANDLE h, int32_t channel, int32_t brightness) {
    return guarded([&]() -> uint32_t {
        Target t;
        // Values outside -255..255 are refused rather than clamped, so 256 leaves the brightness
        // as it was.
        if (!lookup(h, &t) || !channelIn(channel, 0, kMaxChannel) ||
            !channelIn(brightness, kMinBrightness, kMaxBrightness)) {
            return kStatusBadArgument;
        }
        if (t.file != nullptr) return t.file->SetChBrightness(channel, brightness);
        if (t.live == nullptr) return kStatusNotSupported;
        return t.live->SetChBrightness(channel, brightness);
    });
}

KALMO_API uint32_t KALMO_SetBrightness(KALMO_HANDLE h, int32_t channel, int32_t, int32_t, int32_t) {
    return guarded([&]() -> uint32_t {
        Target t;
        // The checks still matter although the call does nothing: they let a caller tell a bad
        // handle or channel from the missing feature.
        if (!lookup(h, &t) || !channelIn(channel, 0, kMaxChannel)) return kStatusBadArgument;
        return kStatusNotSupported;  // changes nothing
    });
}

KALMO_API uint32_t KALMO_InputDataToDecoder(KALMO_HANDLE h, uint32_t data_type, const uint8_t *data,
                                            uint32_t length) {
    return guarded([&]() -> uint32_t {
        Target t;
        if (!lookup(h, &t) || (data == nullptr && length != 0)) return kStatusBadArgument;
        if (t.live == nullptr) return kStatusNotSupported;
        // Type 0 goes in as plain buffer data; any other type goes to the frame input together
        // with its type.
        if (data_type == 0) return t.live->WriteBuffer(data, length, 0);
        return t.live->InputFrame(data_type, data, length);
    });
}

}  // extern "C"
