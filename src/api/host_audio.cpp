// Host-interface entry points for the audio output devices: backend, faults, skew, what was played.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/handle.h"
#include "api/library.h"
#include "codecs/audio_player/player_host.h"
#include "kalmo_host.h"
#include "platform/wave_host.h"

using kalmo::platform::WaveBackend;
using kalmo::platform::WaveOutInfo;
namespace wave_host = kalmo::platform::wave_host;

// Gives a host C calls to choose and probe audio backends, induce open failures and clock skew,
// and read back what the output devices played. The device state and settings belong to
// platform::wave_host and the audio/video pairs to audio_player; nothing is stored here. A device
// number from the last-device or the device-of-channel call is what the info, played-audio and
// sync calls take. Bodies run through library::guardedCall with -1 or 0 as the failure value.
// Backend numbers are cast straight to WaveBackend, so this check keeps both sets of numbers
// equal.
static_assert(KALMO_HOST_AUDIO_VIRTUAL == static_cast<int32_t>(WaveBackend::Virtual) &&
                  KALMO_HOST_AUDIO_ALSA == static_cast<int32_t>(WaveBackend::Alsa) &&
                  KALMO_HOST_AUDIO_SYSTEM == static_cast<int32_t>(WaveBackend::System),
              "the host's audio backends are the platform's");

namespace {

// Gives the yes-or-no results of wave_host the form the C interface uses: 0 for success, -1 for
// failure.
int32_t resultOf(bool ok) { return ok ? 0 : -1; }

}  // namespace

extern "C" KALMO_API int32_t kalmo_host_set_audio_backend(int32_t backend) {
    return kalmo::library::guardedCall<int32_t>(-1, [&]() -> int32_t {
        // Checked before the cast, so a number that names no backend never becomes a WaveBackend,
        // and the current backend stays.
        if (backend != KALMO_HOST_AUDIO_VIRTUAL && backend != KALMO_HOST_AUDIO_ALSA &&
            backend != KALMO_HOST_AUDIO_SYSTEM)
            return -1;
        return resultOf(wave_host::setBackend(static_cast<WaveBackend>(backend)));
    });
}

extern "C" KALMO_API int32_t kalmo_host_set_alsa_device(int32_t capture, const char *pcm) {
    return kalmo::library::guardedCall<int32_t>(-1, [&]() -> int32_t {
        // Any non-zero capture selects the capture side, not only 1.
        return resultOf(wave_host::setAlsaPcm(capture != 0, pcm));
    });
}

extern "C" KALMO_API int32_t kalmo_host_probe_audio(int32_t backend, int32_t capture, char *reason, size_t capacity) {
    return kalmo::library::guardedCall<int32_t>(-1, [&]() -> int32_t {
        std::string why;
        const bool known = backend == KALMO_HOST_AUDIO_VIRTUAL || backend == KALMO_HOST_AUDIO_ALSA ||
                           backend == KALMO_HOST_AUDIO_SYSTEM;
        // The short circuit keeps an unknown number from being cast and probed; why then gets its
        // text on the next line.
        const bool opened = known && wave_host::probe(static_cast<WaveBackend>(backend), capture != 0, &why);
        if (!known) why = "unknown backend";
        // A successful probe reports an empty reason, whatever text the probe may have left in
        // why.
        if (opened) why.clear();
        // A caller that wants no reason passes null or a capacity of 0. The test also protects the
        // subtraction below, as 0 - 1 would wrap to a huge size_t.
        if (reason != nullptr && capacity > 0) {
            // One byte is kept for the terminator and longer text is cut: with capacity 8,
            // "unknown backend" arrives as "unknown", 7 characters and the zero.
            const size_t length = std::min(why.size(), capacity - 1);
            std::memcpy(reason, why.data(), length);
            reason[length] = '\0';
        }
        return opened ? 0 : -1;
    });
}

extern "C" KALMO_API uint32_t kalmo_host_audio_last_device(void) {
    return kalmo::library::guardedCall<uint32_t>(0, [&]() -> uint32_t {
        return wave_host::lastDevice();
    });
}

extern "C" KALMO_API int32_t kalmo_host_audio_device_info(uint32_t device, kalmo_host_audio_info *info) {
    return kalmo::library::guardedCall<int32_t>(-1, [&]() -> int32_t {
        WaveOutInfo known;
        // On -1 the caller's struct is left untouched. It is cleared and filled only once the
        // device is known.
        if (info == nullptr || !wave_host::deviceInfo(device, &known)) return -1;
        *info = kalmo_host_audio_info{};
        info->open = known.open ? 1 : 0;
        info->format_tag = known.format.formatTag;
        info->channels = known.format.channels;
        info->samples_per_sec = known.format.samplesPerSec;
        info->bits_per_sample = known.format.bitsPerSample;
        info->volume = known.volume;
        info->buffers_played = known.buffersPlayed;
        info->last_buffer_bytes = known.lastBufferBytes;
        return 0;
    });
}

extern "C" KALMO_API int32_t kalmo_host_read_played_audio(uint32_t device, int16_t *samples, int32_t capacity) {
    return kalmo::library::guardedCall<int32_t>(-1, [&]() -> int32_t {
        return wave_host::readPlayed(device, samples, capacity);
    });
}

extern "C" KALMO_API int32_t kalmo_host_set_audio_open_failures(int32_t count) {
    return kalmo::library::guardedCall<int32_t>(-1, [&]() -> int32_t {
        return resultOf(wave_host::setOpenFailures(count));
    });
}

extern "C" KALMO_API int32_t kalmo_host_set_audio_clock_skew(int32_t ppm) {
    return kalmo::library::guardedCall<int32_t>(-1, [&]() -> int32_t {
        return resultOf(wave_host::setClockSkew(ppm));
    });
}

extern "C" KALMO_API void kalmo_host_audio_reset(void) {
    // Nothing to report through a void entry point: on failure the old settings stay.
    kalmo::library::guardedCall<bool>(false, [&]() -> bool {
        wave_host::reset();
        // The pairs are held by audio_player rather than by wave_host, so they need a call of
        // their own to be dropped.
        kalmo::audio_player::ForgetAvPairs();
        return true;
    });
}

extern "C" KALMO_API uint32_t kalmo_host_audio_device_of_channel(KALMO_HANDLE h, int32_t channel) {
    return kalmo::library::guardedCall<uint32_t>(0, [&]() -> uint32_t {
        std::shared_ptr<kalmo::CDecoderHanlde> handle = kalmo::HandleRegistry::instance().find(h);
        // Returns 0 for an unknown handle or a channel outside 0 to 32, and below also for a
        // channel without a decoder, so the caller cannot tell these apart.
        if (!handle || channel < 0 || channel > 32) return 0;
        kalmo::CAVDataProc *live = handle->LiveEngine();
        // The local reference keeps the decoder alive until its device number has been read.
        std::shared_ptr<kalmo::CChDecoder> decoder = live != nullptr ? live->DecoderForChannel(channel) : nullptr;
        return decoder ? decoder->AudioDevice() : 0;
    });
}

extern "C" KALMO_API int32_t kalmo_host_read_av_sync(uint32_t device, kalmo_host_av_pair *pairs, int32_t capacity) {
    return kalmo::library::guardedCall<int32_t>(-1, [&]() -> int32_t {
        // A negative capacity must be stopped here, because the cast to size_t below would turn it
        // into an enormous allocation.
        if (pairs == nullptr || capacity < 0) return -1;
        std::vector<kalmo::audio_player::AvPair> taken(static_cast<size_t>(capacity));
        const int32_t n = kalmo::audio_player::TakeAvPairs(device, taken.data(), capacity);
        // Only the first n entries are written: with capacity 100 and 3 pairs taken, pairs[0] to
        // pairs[2] are set and the rest keep their old content. The fields are copied one by one
        // because the host struct is a type of its own.
        for (int32_t i = 0; i < n; ++i) pairs[i] = kalmo_host_av_pair{taken[i].videoUs, taken[i].audioUs};
        return n;
    });
}
