// Host-interface entry points that observe the engines and the process: counters, the picture
// and debug sinks, the timer's abilities, the decoder's creation faults and the audio inputs.
#include <memory>

#include "api/handle.h"
#include "api/library.h"
#include "channel/picture_sink.h"
#include "codecs/h264/qo264dec.h"
#include "file/file_faults.h"
#include "kalmo_host.h"
#include "platform/debug_output.h"
#include "platform/mm_timer.h"
#include "platform/mutex.h"
#include "platform/resident.h"
#include "platform/wave_host.h"
#include "system/status.h"

using namespace kalmo;

// Lets a host watch and steer the library: it copies decoder and audio input counters into C
// structs, sends shown pictures to a client callback, and sets the debug sink, timer limits and
// induced failures. The entry points run their bodies through library::guardedCall, each with a
// result value that stands for failure. Calls that take a handle look it up in HandleRegistry and
// hold a reference until they return, so it cannot be finished under them. The state kept here is
// the client's picture sink, which is freed only after SetPictureSink has accepted its successor.
extern "C" KALMO_API uint32_t kalmo_host_get_channel_stats(KALMO_HANDLE h, int32_t channel,
                                                           kalmo_host_channel_stats *out) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        std::shared_ptr<CDecoderHanlde> handle = HandleRegistry::instance().find(h);
        // Channels 0 to 32 are accepted, both ends included. On an error return *out is not
        // touched.
        if (!handle || out == nullptr || channel < 0 || channel > 32) return kStatusBadArgument;
        CAVDataProc *live = handle->LiveEngine();
        // The shared reference keeps the decoder alive while its counters are read, even if the
        // channel lets go of it meanwhile.
        std::shared_ptr<CChDecoder> decoder = live != nullptr ? live->DecoderForChannel(channel) : nullptr;
        if (!decoder) return kStatusEngineFailed;
        // Queue and picture counters come from two separate calls, and the running state from a
        // third, so on a busy channel they can be from slightly different moments.
        const CVideoBuffer::Stats queue = decoder->VideoQueue().GetStats();
        const CChDecoder::Stats picture = decoder->GetStats();
        *out = kalmo_host_channel_stats{};
        out->queued = queue.queuedFrames;
        out->queued_peak = queue.queuedPeak;
        out->frames_queued = queue.framesPut;
        out->frames_dropped = queue.framesRefused;
        // Two causes are reported as one number: 3 evicted frames and 2 that were too long give 5.
        // Refused frames are counted apart, in frames_dropped.
        out->frames_discarded = queue.framesEvicted + queue.framesTooLong;
        out->frames_taken = queue.framesTaken;
        out->decode_errors = picture.decodeErrors;
        out->pictures_shown = picture.picturesShown;
        out->renderer_starts = picture.rendererStarts;
        out->fallback = picture.fallback ? 1 : 0;
        out->width = picture.width;
        out->height = picture.height;
        out->running = decoder->IsRunning() ? 1 : 0;
        out->renderer_mode = static_cast<int32_t>(picture.rendererMode);
        out->fallback_format = picture.fallbackFormat;
        out->pictures_drawn = picture.picturesDrawn;
        out->frame_age_last_ms = picture.frameAgeLastMs;
        out->frame_age_max_ms = picture.frameAgeMaxMs;
        return kStatusOk;
    });
}

namespace {

// The client's sink and its user value, handed to the channels' sink as its user value. A set
// makes a new one; the one it replaces is freed once no call of it runs any more.
struct ClientSink {
    // Not null in a ClientSink in use, since one is made only for a non-null sink. toClient relies
    // on this and calls it unchecked.
    kalmo_host_picture_sink sink = nullptr;
    void *user = nullptr;
};

struct ClientSinks {
    platform::Mutex lock;  // serialises sets, so each frees exactly the one it replaced
    // Owns the object whose raw pointer the channels' sink holds as its user value, so it must
    // live until that sink has been replaced.
    std::unique_ptr<ClientSink> current KALMO_GUARDED_BY(lock);
};
platform::Resident<ClientSinks> g_clientSinks;

// Turns a ShownPicture into the host's C struct and passes it on with the client's own user value.
// The struct is on the stack and only the plane pointers are copied, not the pixels, so a client
// that needs the picture after its callback returns must copy it.
void toClient(void *user, const ShownPicture &shown) {
    const auto *client = static_cast<const ClientSink *>(user);
    kalmo_host_picture picture{};
    picture.window = shown.window;
    picture.slot = shown.slot;
    picture.format = shown.format;
    picture.width = shown.width;
    picture.height = shown.height;
    for (int i = 0; i < 3; ++i) {
        picture.plane[i] = shown.plane[i];
        picture.pitch[i] = shown.pitch[i];
    }
    picture.timestamp = shown.timestamp;
    picture.sequence = shown.sequence;
    picture.repeat = shown.repeat ? 1 : 0;
    client->sink(client->user, &picture);
}

}  // namespace

void library::EndPictureSink() {
    // The channels' sink is taken away before the ClientSink is destroyed. The other order would
    // leave it a user value that points to freed memory.
    SetPictureSink(nullptr, nullptr);
    g_clientSinks.destroy();
}

extern "C" KALMO_API void kalmo_host_set_picture_sink(kalmo_host_picture_sink sink, void *user) {
    library::guardedCall<bool>(false, [&]() -> bool {
        std::unique_ptr<ClientSink> next;
        // A null sink leaves next empty. Null then goes to SetPictureSink for both arguments, and
        // the assignment below frees the old sink without a successor.
        if (sink != nullptr) next.reset(new ClientSink{sink, user});
        ClientSinks &sinks = g_clientSinks.get();
        // Held across both the switch and the assignment. Otherwise two sets could interleave, and
        // current could end up owning a different object from the one the channels use.
        platform::MutexLocker lock(sinks.lock);
        // Refused from inside a sink: the old one stays, the new one goes.
        if (!SetPictureSink(next ? &toClient : nullptr, next.get())) return false;
        // Frees the replaced ClientSink. This must follow the successful switch, as until then the
        // channels may still call through it.
        sinks.current = std::move(next);
        return true;
    });
}

extern "C" KALMO_API void kalmo_host_set_debug_sink(kalmo_host_debug_sink sink, void *user) {
    library::guardedCall<bool>(false, [&]() -> bool {
        platform::setDebugSink(sink, user);
        return true;
    });
}

extern "C" KALMO_API void kalmo_host_set_timer_caps(uint32_t min_ms, uint32_t max_ms) {
    library::guardedCall<bool>(false, [&]() -> bool {
        platform::setTimerCaps(min_ms, max_ms);
        return true;
    });
}

extern "C" KALMO_API uint32_t kalmo_host_fail_file_opens(const char *path, uint32_t kinds) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        // An unknown bit refuses the whole request before anything is set, so earlier faults stay
        // as they were. A kinds value of 0 passes this check.
        if ((kinds & ~(kFileFaultReader | kFileFaultScan)) != 0) return kStatusBadArgument;
        SetFileOpenFaults(path, kinds);
        return kStatusOk;
    });
}

extern "C" KALMO_API void kalmo_host_fail_h264_create(uint32_t count) {
    library::guardedCall<bool>(false, [&]() -> bool {
        h264::FailCreations(count);
        return true;
    });
}

extern "C" KALMO_API uint32_t kalmo_host_audio_device_of_talk(KALMO_HANDLE talk) {
    return library::guardedCall<uint32_t>(0, [&]() -> uint32_t {
        std::shared_ptr<CTalkHanlde> known = HandleRegistry::instance().findTalk(talk);
        // 0 stands for a talk that is not registered. The value of a decoder handle gives 0 too,
        // since findTalk searches the talks alone.
        return known ? known->OutputDevice() : 0;
    });
}

extern "C" KALMO_API int32_t kalmo_host_feed_microphone(const int16_t *samples, size_t count) {
    return library::guardedCall<int32_t>(-1, [&]() -> int32_t {
        return platform::wave_host::feedMicrophone(samples, count) ? 0 : -1;
    });
}

extern "C" KALMO_API void kalmo_host_clear_microphone(void) {
    library::guardedCall<bool>(false, [&]() -> bool {
        platform::wave_host::clearMicrophone();
        return true;
    });
}

extern "C" KALMO_API void kalmo_host_fail_audio_input(uint32_t kinds) {
    // setInputFaults gets the host's bits unchanged, so a constant that differs between the two
    // headers must stop the build rather than cause another fault at run time.
    static_assert(KALMO_HOST_INPUT_FAIL_FORMAT == platform::wave_host::kInputFailFormat &&
                      KALMO_HOST_INPUT_FAIL_OPEN == platform::wave_host::kInputFailOpen &&
                      KALMO_HOST_INPUT_FAIL_START == platform::wave_host::kInputFailStart &&
                      KALMO_HOST_INPUT_EMPTY_BUFFERS == platform::wave_host::kInputEmptyBuffers,
                  "the host interface passes the fault kinds through");
    library::guardedCall<bool>(false, [&]() -> bool {
        platform::wave_host::setInputFaults(kinds);
        return true;
    });
}

extern "C" KALMO_API void kalmo_host_get_audio_input_stats(kalmo_host_audio_input_stats *out) {
    library::guardedCall<bool>(false, [&]() -> bool {
        if (out == nullptr) return false;
        // One snapshot feeds all the fields below. With a null out the function has already
        // returned, and the void entry point reports nothing.
        const platform::WaveInStats stats = platform::wave_host::inputStats();
        *out = kalmo_host_audio_input_stats{};
        out->open_devices = stats.openDevices;
        out->recording_devices = stats.recordingDevices;
        out->pending_samples = stats.pendingSamples;
        out->captured_samples = stats.capturedSamples;
        out->lost_samples = stats.lostSamples;
        return true;
    });
}
