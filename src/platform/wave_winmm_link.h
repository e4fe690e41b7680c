// What the winmm output and input share: a device of the system and the buffers it holds.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <cstddef>
#include <cstdio>

#include "platform/debug_output.h"
#include "platform/wave_types.h"

namespace kalmo::platform::wave {

// How long past its end a handed buffer may stay with the system before the device counts as
// lost; also the bound on taking a buffer back after a reset.
constexpr ULONGLONG kSystemSlackMs = 2000;

// The calls of one direction: waveOut* or waveIn*.
template <typename Handle>
struct WaveCalls {
    const char *kind;  // the debug lines' name of the device
    MMRESULT(WINAPI *open)(Handle *, UINT, LPCWAVEFORMATEX, DWORD_PTR, DWORD_PTR, DWORD);
    MMRESULT(WINAPI *reset)(Handle);
    MMRESULT(WINAPI *unprepare)(Handle, LPWAVEHDR, UINT);
    MMRESULT(WINAPI *close)(Handle);
};

// How a wait for a handed buffer ended.
enum class WaitEnd { Done, Interrupted, Late };

// A buffer of ours the system may hold, and the client buffer it is for.
struct Slot {
    WAVEHDR header{};
    bool handed = false;                 // header prepared and queued, not yet unprepared
    const WaveHeader *client = nullptr;  // while handed: whose it is, and the device's
    uint32_t generation = 0;             // generation when it was handed
};

// The system's device, its event and the buffers it may hold (Slots of them). Opened by the
// client thread, then used by the device thread only, and released after that thread ended. The
// system's callback only sets the event (CALLBACK_EVENT): it never calls into us.
template <typename Handle, size_t Slots>
class SystemLink {
public:
    explicit SystemLink(const WaveCalls<Handle> &calls) : m_calls(calls) {}
    ~SystemLink() {
        if (event != nullptr) CloseHandle(event);
    }
    SystemLink(const SystemLink &) = delete;
    SystemLink &operator=(const SystemLink &) = delete;

    // The wave mapper in format, reporting to the event; false (reported, nothing left open)
    // without a device (MMSYSERR_BADDEVICEID, MMSYSERR_NODRIVER) or one for the format.
    bool open(const WAVEFORMATEX &format) {
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) return false;
        const MMRESULT result = m_calls.open(&wave, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(event), 0,
                                             CALLBACK_EVENT);
        if (result == MMSYSERR_NOERROR) return true;
        report("no system device", result);
        wave = nullptr;
        CloseHandle(event);
        event = nullptr;
        return false;
    }

    static constexpr size_t kNone = Slots;

    // The slot handed for the client buffer in this generation, kNone if none is.
    size_t slotOf(const WaveHeader *client, uint32_t generation) const {
        for (size_t i = 0; i < Slots; ++i)
            if (slots[i].handed && slots[i].client == client && slots[i].generation == generation) return i;
        return kNone;
    }

    // A slot not handed but besides, kNone if none is.
    size_t freeSlot(size_t besides) const {
        for (size_t i = 0; i < Slots; ++i)
            if (i != besides && !slots[i].handed) return i;
        return kNone;
    }

    // Waits until the system gave the slot's buffer back, interrupted() holds (checked after
    // every wake), or the tick count passes limit. Without any lock: wake sets the event.
    template <typename Interrupted>
    WaitEnd waitFor(const Slot &slot, ULONGLONG limit, Interrupted interrupted) {
        while (!isDone(slot)) {
            if (interrupted()) return WaitEnd::Interrupted;
            const ULONGLONG now = GetTickCount64();
            if (now >= limit) return WaitEnd::Late;
            WaitForSingleObject(event, static_cast<DWORD>(limit - now));
        }
        return WaitEnd::Done;
    }

    // Unprepares the slot's buffer once the system gave it back, waiting at most
    // kSystemSlackMs. A buffer the system still holds then stays where it is and the device
    // counts as lost.
    void takeBack(Slot &slot) {
        if (!slot.handed) return;
        const ULONGLONG limit = GetTickCount64() + kSystemSlackMs;
        while (m_calls.unprepare(wave, &slot.header, sizeof slot.header) == WAVERR_STILLPLAYING) {
            if (GetTickCount64() >= limit) {
                report("a buffer not given back", WAVERR_STILLPLAYING);
                lost = true;
                return;
            }
            WaitForSingleObject(event, 10);
        }
        slot.handed = false;
    }

    // The system hands every buffer back at once.
    void resetAll() {
        m_calls.reset(wave);
        for (Slot &slot : slots) takeBack(slot);
    }

    // The device stopped returning buffers: reset, take them back, no more wave calls but close.
    void lose(const char *what) {
        report(what, MMSYSERR_ERROR);
        lost = true;
        resetAll();
    }

    // Any thread: the waiting device thread checks again.
    void wake() {
        if (event != nullptr) SetEvent(event);
    }

    // Bounded: the reset hands every buffer back. A buffer the system would not give back keeps
    // the device and its event (a lost device's leak, reported).
    void release() {
        if (wave == nullptr) return;
        resetAll();
        for (const Slot &slot : slots)
            if (slot.handed) return;
        const MMRESULT result = m_calls.close(wave);
        if (result != MMSYSERR_NOERROR) report("close refused", result);
        wave = nullptr;
        CloseHandle(event);
        event = nullptr;
    }

    void report(const char *what, MMRESULT result) const {
        char line[160];
        std::snprintf(line, sizeof line, "++++++++++++++++%s: %s (%u)++++++++++++++++\n", m_calls.kind, what,
                      static_cast<unsigned>(result));
        debugOutput(line);
    }

    Handle wave = nullptr;
    HANDLE event = nullptr;  // auto-reset: set by the system (open, each Done, close) and by wake
    Slot slots[Slots];
    bool lost = false;  // the system kept a buffer too long: no more wave calls but close

private:
    static bool isDone(const Slot &slot) {
        // Written by the system's thread; read again after every wait.
        return (*static_cast<const volatile DWORD *>(&slot.header.dwFlags) & WHDR_DONE) != 0;
    }

    const WaveCalls<Handle> &m_calls;
};

// The format the system is opened in: 16-bit PCM.
inline WAVEFORMATEX pcm16(WORD channels, DWORD samplesPerSec) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = samplesPerSec;
    format.wBitsPerSample = 16;
    format.nBlockAlign = static_cast<WORD>(channels * 2);
    format.nAvgBytesPerSec = samplesPerSec * format.nBlockAlign;
    return format;
}

}  // namespace kalmo::platform::wave
