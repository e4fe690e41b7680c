// The ALSA wave input: the input PCM set by the host, "default" unless set, in S16_LE; a device lost to read errors keeps
// time in silence.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "platform/debug_output.h"
#include "platform/mutex.h"
#include "platform/wave_in_backend.h"

namespace kalmo::platform::wave {
namespace {

constexpr unsigned kAlsaLatencyUs = 100000;
constexpr int kAlsaWaitMs = 50;       // the longest wait for samples: reset and close are seen in time
constexpr int kAlsaMaxFailures = 10;  // read failures in a row before the device counts as lost

// Device thread only once it runs; release reads it after the thread ended.
struct AlsaInputState final : BackendState {
    snd_pcm_t *pcm = nullptr;
    bool lost = false;
};

AlsaInputState &stateOf(InputDevice &d) { return static_cast<AlsaInputState &>(*d.hidden); }

bool acquireAlsaInput(InputDevice &d) {
    quietAlsaErrors();
    auto state = std::unique_ptr<AlsaInputState>(new (std::nothrow) AlsaInputState);
    if (!state) return false;
    // Non-blocking, so a read takes what has arrived and the thread goes back to its checks.
    if (snd_pcm_open(&state->pcm, alsaPcm(Direction::Input).c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return false;
    if (snd_pcm_set_params(state->pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, d.format.channels,
                           d.format.samplesPerSec, 1, kAlsaLatencyUs) < 0) {
        snd_pcm_close(state->pcm);
        return false;
    }
    d.hidden = std::move(state);
    return true;
}

// Drops what was recorded before, so the buffers hold only what follows the start.
void beginAlsa(InputDevice &d) {
    AlsaInputState &s = stateOf(d);
    if (s.lost) return;
    snd_pcm_drop(s.pcm);
    snd_pcm_prepare(s.pcm);
    snd_pcm_start(s.pcm);  // a failure shows in the reads, which recover or lose the device
}

void endAlsa(InputDevice &d) {
    AlsaInputState &s = stateOf(d);
    if (!s.lost) snd_pcm_drop(s.pcm);
}

// Reads into the buffer until it is full or taken away; the frames read. Sets lost after
// kAlsaMaxFailures failures in a row.
size_t readAlsa(InputDevice &d, AlsaInputState &s, const Filling &item, size_t frames) {
    const size_t frameBytes = d.format.blockAlign;
    size_t done = 0;
    int failures = 0;
    while (done < frames && !interrupted(d, item)) {
        int result = snd_pcm_wait(s.pcm, kAlsaWaitMs);
        if (result == 0) continue;  // nothing yet
        snd_pcm_sframes_t read = result;
        if (result > 0) read = snd_pcm_readi(s.pcm, item.data + done * frameBytes, frames - done);
        if (read == -EAGAIN) continue;
        if (read < 0) {
            if (++failures >= kAlsaMaxFailures) {
                s.lost = true;
                break;
            }
            snd_pcm_recover(s.pcm, static_cast<int>(read), 1);  // an overrun prepares and starts again
            if (snd_pcm_state(s.pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(s.pcm);
            continue;
        }
        failures = 0;
        done += static_cast<size_t>(read);
    }
    return done;
}

// Reads without the mutex: the client cannot take the buffer back before its Done event, which
// only this thread delivers. A lost device goes on with silence on the virtual schedule.
uint32_t fillAlsa(InputDevice &d, UniqueLocker &lock, const Filling &item) KALMO_REQUIRES(d.mutex) {
    AlsaInputState &s = stateOf(d);
    const size_t frames = item.length / d.format.blockAlign;
    size_t done = 0;
    if (!s.lost) {
        {
            MutexUnlocker unlocked(d.mutex);
            done = readAlsa(d, s, item, frames);
        }
        if (!s.lost) return static_cast<uint32_t>(done * d.format.blockAlign);
        debugOutput("++++++++++++++++Wave input: ALSA device lost, recording on in silence++++++++++++++++\n");
        restartSchedule(d, item.startBytes + done * d.format.blockAlign);  // the rest takes its time from now
    }
    const auto kept = static_cast<uint32_t>(done * d.format.blockAlign);
    const uint32_t bytes = std::max(keepInputTime(d, lock, item), kept);
    std::fill(item.data + kept, item.data + bytes, uint8_t{0});
    return bytes;
}

void releaseAlsaInput(InputDevice &d) {
    AlsaInputState &s = stateOf(d);
    if (s.pcm == nullptr) return;
    snd_pcm_drop(s.pcm);
    snd_pcm_close(s.pcm);
    s.pcm = nullptr;
}

}  // namespace

const InputBackendEntry kAlsaInput = {
    WaveBackend::Alsa,
    InputAbilities{/*takesFaults=*/false},
    &acquireAlsaInput,
    &fillAlsa,
    &beginAlsa,
    &endAlsa,
    /*lose=*/nullptr,
    &releaseAlsaInput,
    /*wake=*/nullptr,
};

}  // namespace kalmo::platform::wave
