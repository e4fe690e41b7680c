// Host controls of the wave devices: backend choice, injected failures, device info and records,
// input faults and counters.
#include "platform/wave_host.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "platform/mutex.h"
#include "platform/wave_backend.h"
#include "platform/wave_in_backend.h"

namespace kalmo::platform {
namespace {

// The system's own sound on Windows; the virtual device on Linux, where ALSA is chosen explicitly.
#if KALMO_WAVE_ALSA
constexpr WaveBackend kDefaultBackend = WaveBackend::Virtual;
#else
constexpr WaveBackend kDefaultBackend = WaveBackend::System;
#endif

std::atomic<int32_t> g_backend{static_cast<int32_t>(kDefaultBackend)};
std::atomic<int32_t> g_openFailures{0};
std::atomic<uint32_t> g_inputFaults{0};

// The ALSA PCM per direction, output first.
Mutex g_alsaMutex;
std::string g_alsaPcm[2] KALMO_GUARDED_BY(g_alsaMutex) = {"default", "default"};

constexpr uint32_t kKnownInputFaults = wave_host::kInputFailFormat | wave_host::kInputFailOpen |
                                       wave_host::kInputFailStart | wave_host::kInputEmptyBuffers;

}  // namespace

namespace wave {

WaveBackend chosenKind() { return static_cast<WaveBackend>(g_backend.load()); }

const BackendEntry &chosenBackend() {
    const BackendEntry *chosen = findBackend(chosenKind());
    return chosen != nullptr ? *chosen : *findBackend(WaveBackend::Virtual);
}

bool takeOpenFailure() {
    int32_t left = g_openFailures.load();
    while (left != 0) {
        if (left < 0) return true;
        if (g_openFailures.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

uint32_t inputFaults() { return g_inputFaults.load(); }

std::string alsaPcm(Direction direction) {
    MutexLocker lock(g_alsaMutex);
    return g_alsaPcm[direction == Direction::Input ? 1 : 0];
}

}  // namespace wave

namespace wave_host {

bool setBackend(WaveBackend backend) {
    // Every kind there is an output for has an input too (wave_in.cpp's table).
    if (wave::findBackend(backend) == nullptr) return false;
    g_backend = static_cast<int32_t>(backend);
    return true;
}

uint32_t lastDevice() { return wave::lastDevice(); }

bool setAlsaPcm(bool capture, const char *pcm) {
    const char *name = pcm != nullptr ? pcm : "default";
    // Never reads past the longest name and its terminator, however long the client's text is.
    const size_t length = strnlen(name, kMaxAlsaPcmName + 1);
    if (length > kMaxAlsaPcmName) return false;
    std::string kept(name, length);
    MutexLocker lock(g_alsaMutex);
    g_alsaPcm[capture ? 1 : 0].swap(kept);
    return true;
}

bool probe(WaveBackend backend, bool capture, std::string *reason) {
    if (wave::findBackend(backend) == nullptr) {
        *reason = "not available on this system";
        return false;
    }
    // The virtual devices always open; the injected failures are for real opens only.
    if (backend == WaveBackend::Virtual) return true;
    return wave::probeSoundSystem(capture ? wave::Direction::Input : wave::Direction::Output, reason);
}

bool deviceInfo(uint32_t device, WaveOutInfo *info) {
    const std::shared_ptr<wave::Device> d = wave::findDevice(device);
    if (!d || info == nullptr) return false;
    MutexLocker lock(d->mutex);
    info->open = d->open && !d->closing;
    info->format = d->format;
    info->backend = d->backend->kind;
    info->volume = d->volume;
    info->buffersPlayed = d->buffersPlayed;
    info->lastBufferBytes = d->lastBufferBytes;
    info->playedNs = d->playedNs;
    info->streamStarts = d->streamStarts;
    info->skewPpm = d->skewPpm;
    info->recordCapacity = d->heardCapacity();
    return true;
}

int32_t readPlayed(uint32_t device, int16_t *samples, int32_t capacity) {
    const std::shared_ptr<wave::Device> d = wave::findDevice(device);
    if (!d || samples == nullptr || capacity < 0) return -1;
    MutexLocker lock(d->mutex);
    return static_cast<int32_t>(d->takeHeard(samples, static_cast<size_t>(capacity)));
}

bool setOpenFailures(int32_t count) {
    if (count < -1) return false;
    g_openFailures = count;
    return true;
}

void setInputFaults(uint32_t kinds) { g_inputFaults = kinds & kKnownInputFaults; }

WaveInStats inputStats() {
    WaveInStats stats;
    wave::countInputs(&stats.openDevices, &stats.recordingDevices);
    wave::microphoneCounts(&stats.pendingSamples, &stats.capturedSamples, &stats.lostSamples);
    return stats;
}

void reset() {
    g_openFailures = 0;
    g_inputFaults = 0;
    setClockSkew(0);
    wave::emptyMicrophone(true);
    wave::forgetClosed(0);
}

}  // namespace wave_host
}  // namespace kalmo::platform
