// The ALSA wave output: the output PCM set by the host (wave_host.h), "default" unless set, in
// S16_LE; a device lost to write errors keeps time in silence. Also the probe of both directions.
#include <alsa/asoundlib.h>

#include <mutex>
#include <new>
#include <string>

#include "platform/debug_output.h"
#include "platform/mutex.h"
#include "platform/wave_backend.h"

namespace kalmo::platform::wave {
namespace {

constexpr unsigned kAlsaLatencyUs = 100000;
constexpr int kAlsaMaxRecoveries = 10;  // write failures in a row before the device counts as lost

// Device thread only once it runs; release reads it after the thread ended.
struct AlsaState final : BackendState {
    snd_pcm_t *pcm = nullptr;
    bool lost = false;
};

AlsaState &stateOf(Device &d) { return static_cast<AlsaState &>(*d.hidden); }

void quietAlsa(const char *, int, const char *, int, const char *, ...) {}

}  // namespace

void quietAlsaErrors() {
    static std::once_flag quiet;
    std::call_once(quiet, [] { snd_lib_error_set_handler(&quietAlsa); });
}

namespace {

// Opens and configures the PCM; null when either step fails (nothing left open).
snd_pcm_t *openPcm(const WaveFormat &format) {
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, alsaPcm(Direction::Output).c_str(), SND_PCM_STREAM_PLAYBACK, 0) < 0) return nullptr;
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, format.channels,
                           format.samplesPerSec, 1, kAlsaLatencyUs) < 0) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

bool acquireAlsa(Device &d) {
    quietAlsaErrors();
    auto state = std::unique_ptr<AlsaState>(new (std::nothrow) AlsaState);
    if (!state) return false;
    state->pcm = openPcm(d.format);
    if (state->pcm == nullptr) return false;
    d.hidden = std::move(state);
    return true;
}

// False once recovery failed kAlsaMaxRecoveries times in a row.
bool writeAlsa(snd_pcm_t *pcm, uint16_t channels, const int16_t *samples, size_t frames) {
    int failures = 0;
    while (frames > 0) {
        snd_pcm_sframes_t written = snd_pcm_writei(pcm, samples, frames);
        if (written < 0) {
            if (++failures > kAlsaMaxRecoveries || snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0)
                return false;
            continue;
        }
        failures = 0;
        samples += static_cast<size_t>(written) * channels;
        frames -= static_cast<size_t>(written);
    }
    return true;
}

// Writes without the mutex: the client cannot take the buffer back before its Done event,
// which only this thread delivers. A lost device keeps time like the virtual one.
bool playAlsa(Device &d, UniqueLocker &lock, const Playing &item) KALMO_REQUIRES(d.mutex) {
    AlsaState &s = stateOf(d);
    if (s.lost) return keepTime(d, lock, item);
    {
        MutexUnlocker unlocked(d.mutex);
        const size_t frames = framesOf(d, item);
        for (size_t done = 0; done < frames && !interrupted(d, item) && !s.lost;) {
            const size_t count = heardChunk(d, item, done);
            if (!writeAlsa(s.pcm, d.format.channels, d.scratch.data(), count)) {
                debugOutput("++++++++++++++++Wave output: ALSA device lost, playing on in silence++++++++++++++++\n");
                s.lost = true;
            }
            done += count;
        }
    }
    if (s.lost) return keepTime(d, lock, item);
    return !interrupted(d, item);
}

void flushAlsa(Device &d) {
    AlsaState &s = stateOf(d);
    if (s.lost) return;
    snd_pcm_drop(s.pcm);
    snd_pcm_prepare(s.pcm);
}

void releaseAlsa(Device &d) {
    AlsaState &s = stateOf(d);
    if (s.pcm == nullptr) return;
    snd_pcm_drop(s.pcm);
    snd_pcm_close(s.pcm);
    s.pcm = nullptr;
}

}  // namespace

bool probeSoundSystem(Direction direction, std::string *reason) {
    quietAlsaErrors();
    const bool capture = direction == Direction::Input;
    snd_pcm_t *pcm = nullptr;
    int result = snd_pcm_open(&pcm, alsaPcm(direction).c_str(),
                              capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (result >= 0) {
        result = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 8000, 1,
                                    kAlsaLatencyUs);
        snd_pcm_close(pcm);
    }
    if (result >= 0) return true;
    *reason = snd_strerror(result);
    return false;
}

const BackendEntry kAlsaBackend = {
    WaveBackend::Alsa,
    Abilities{/*recordsHeard=*/false, /*followsSkew=*/false},
    &acquireAlsa,
    &playAlsa,
    &flushAlsa,
    /*keepHeard=*/nullptr,
    /*takeHeard=*/nullptr,
    /*heardCapacity=*/nullptr,
    &releaseAlsa,
    /*wake=*/nullptr,
};

}  // namespace kalmo::platform::wave
