// CChDecoder: one channel, with its video queue and the worker thread that serves it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/audio_frame_buffer.h"
#include "audio/wave_out_player.h"
#include "channel/audio_clock.h"
#include "channel/audio_path.h"
#include "codecs/audio_player/qo_audio.h"
#include "channel/mpeg4_plugin.h"
#include "channel/video_path.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "system/process_values.h"
#include "system/stream_traits.h"

namespace kalmo {

// Thread messages of the worker thread.
constexpr uint32_t kMsgQuit = 18;
constexpr uint32_t kMsgTickPaused = 3023;
constexpr uint32_t kMsgDecode = 3025;
constexpr uint32_t kMsgPosition = 3026;
constexpr uint32_t kMsgVolume = 3027;
constexpr uint32_t kMsgCloseSound = 3029;
constexpr uint32_t kMsgOpenSound = 3030;
constexpr uint32_t kMsgPauseState = 3031;

// Message number and first parameter of the notice that the video queue ran empty.
constexpr uintptr_t kNoticeQueueEmpty = 0x20000016;

// Thread rules: the engine creates, configures (setters), starts, stops and deletes a channel;
// the queue and the audio entry take frames from any producer thread; the worker thread alone
// decodes and draws. Stop is refused on the worker thread itself. RequestStop may be called from
// any thread and waits for none: the engine uses it on the library's own threads and joins later.
class CChDecoder {
public:
    CChDecoder();
    virtual ~CChDecoder();
    CChDecoder(const CChDecoder &) = delete;
    CChDecoder &operator=(const CChDecoder &) = delete;

    // False when construction could not allocate the queue ring.
    bool Valid() const { return m_video.Queue().Capacity() != 0; }

    // Setters, called by the engine right after creation.
    void SetStreamType(uint32_t streamType, uint32_t subType);
    // The process's values the channel reads (buffering mode, show-info default); null: the
    // defaults of a fresh process.
    void SetProcessValues(const ProcessValues *values);
    void SetChannelLabel(const char *label);
    void SetStartDateTime(const uint32_t block[6]);
    void SetNotifyWindow(void *window, uint32_t message);
    void SetSlot(uint32_t slot) { m_slot = slot; }
    void SetVolume(uint32_t volume);

    // 0, 0x80F00003 while the thread runs, 0x80050004 / 0x80070001 when it cannot be started.
    uint32_t Start(void *window, uint32_t liveMode);
    // 0 when no thread exists, 1 when stopped; 0x80FF0000 (nothing done) on the worker itself.
    uint32_t Stop();
    // Tells the worker to end without waiting for it: from the return on it shows no further
    // picture, calls no sink and plays silence. Join (or Stop) ends it later.
    void RequestStop();
    // Waits up to limitMs for a requested stop to end the worker; true once no thread runs.
    // Refused (false) on the worker itself.
    bool Join(uint32_t limitMs);

    bool IsRunning() const { return m_running.load(); }
    bool IsWorkerThread() const { return m_thread.isCurrent(); }
    // Posts to the worker thread while it runs; false otherwise.
    bool PostMessage(uint32_t message, uintptr_t first = 0, uintptr_t second = 0);

    CVideoBuffer &VideoQueue() { return m_video.Queue(); }

    // Audio entry points: streams whose wave format is the player's play through the audio
    // decoder and player, the others through the audio frame buffer and the wave output. Open, close,
    // volume and mute are serialised by the sound lock (client and worker threads).
    void InputAudioFrame(const uint8_t *frame, uint32_t length, uint32_t codec, uint64_t timestamp);
    // Tagged audio: raw bytes into the audio frame buffer.
    void AppendAudioBytes(const uint8_t *data, uint32_t length);
    uint32_t OpenSound();
    uint32_t CloseSound();
    uint32_t SetMute(int32_t mute);
    uint64_t AudioFramesReceived() const { return m_audioFrames.load(); }
    // The wave output playing this channel's sound (the player's for the decoder path); 0 none.
    uint32_t AudioDevice() const;
    QO_AUDIO_HANDLE AudioDecoder() const { return m_audio->DecoderHandle(); }

    // Display requests, handed to the main renderer (the fallback shows pictures unaltered).
    void SetRegion(int32_t left, int32_t right, int32_t top, int32_t bottom) {
        m_video.SetRegion(left, right, top, bottom);
    }
    uint32_t SetOsd(int32_t enable, const char *text, int32_t corner, int32_t colour) {
        return m_video.SetOsd(enable, text, corner, colour);
    }
    uint32_t SetBrightness(int32_t level) { return m_video.SetBrightness(level); }
    uint32_t SetShowInfo(int32_t flag);
    // 1 with the picture size once one is known, else 0 with both 0.
    int GetVideoSize(int32_t *width, int32_t *height) const { return m_video.GetVideoSize(width, height); }
    using Stats = VideoPath::Stats;
    Stats GetStats() const { return m_video.GetStats(); }
    // Replaces the audio clock the steps consult (channel audio binds one; tests a fake).
    void SetAudioClock(std::shared_ptr<AudioClock> clock);
    // The empty-queue notice is sent once per process; tests re-arm it and count the sends.
    static void ResetQueueEmptyNoticeForTests();
    static uint32_t QueueEmptyNoticesSent();
    // Stops whose worker did not end within the 500 ms limit, process-wide.
    static uint32_t LateStops();
    // Snapshot of the last picture as top-down 24-bit B,G,R rows: 1 with the size written
    // (exactly width * height * 3 bytes), 0 for stream types without snapshots or before the first
    // picture. Runs on any thread while the worker decodes.
    int GetVideoImage(uint8_t *buffer, int32_t *width, int32_t *height);

    // Used by the file engine.
    void SetPause(uint32_t flag) { m_pause.store(flag); }
    void Step(uint32_t forward);
    void SetFramesPerSecond(uint32_t fps) { m_fps.store(fps); }
    void SetRateExponent(int32_t rate) { m_rateExponent.store(rate); }
    void ResetQueue();
    // Passed to the audio decoder: 1 while the rate is not normal, 2 while stepping, 0 plays on.
    void StopFileAudio(int32_t value);
    // Drops the queued sound: the audio frame buffer and the audio decoder's frames.
    void ClearAudio();
    void ClearAudioBuffer() { m_audioBuffer.Reset(); }

    uint32_t StreamType() const { return m_streamType; }
    uint32_t SubType() const { return m_subType; }
    uint32_t Volume() const { return m_volume.load(); }
    uint32_t TargetDepth() const { return m_targetDepth.load(); }
    int32_t ShowInfo() const { return m_showInfo.load(); }
    bool SoundOpen() const { return m_soundOpen.load(); }
    // Marked region as (left, right, top, bottom).
    void GetRegion(int32_t out[4]) const { m_video.GetRegion(out); }
    // Messages handled by the worker loop since start (for diagnostics and tests).
    uint64_t MessagesHandled() const { return m_messagesHandled.load(); }

private:
    using Frame = VideoPath::Frame;

    void threadInit();
    void threadMain();
    void handleMessage(const platform::ThreadMessage &message, bool *quit);
    // Sleeps up to ms unless the channel is being stopped; false once it is.
    bool pause(uint32_t ms);
    void liveStep();
    void fileStep();
    void presentOneFrame();
    void firstPicture(const Frame *given);
    void decodeNext(const Frame *given);
    void sendQueueEmptyNotice();
    std::shared_ptr<AudioClock> audioClock();

    // ---- Owned parts, made at construction; each guards itself ----
    VideoPath m_video;
    // The player reads the ring from its device thread: it is declared after it, so it closes first.
    AudioFrameBuffer m_audioBuffer;
    CWaveOutPlayer m_wavePlayer;
    CMpeg4Plugin m_plugin;
    platform::Thread m_thread;
    platform::Event m_stopEvent{platform::Event::Reset::Manual};

    // ---- Set by the engine before Start; constant while the worker runs ----
    uint32_t m_streamType = 0;
    uint32_t m_subType = 0;
    const StreamTraits *m_traits = &TraitsOfStream(0);  // the rows of the two codes
    const SubTypeTraits *m_subTraits = &TraitsOfSubType(0);
    char m_label[16] = {};
    uint32_t m_startDateTime[6] = {};
    uint8_t m_startDateBytes[3] = {};
    void *m_notifyWindow = nullptr;
    uint32_t m_notifyMessage = 0;
    uint32_t m_slot = 0;
    uint32_t m_liveMode = 1;
    const ProcessValues *m_values = nullptr;
    // The sound path, chosen from the stream type; its Open, Close, volume and mute calls run
    // under the sound lock, its input on the producer threads.
    std::unique_ptr<AudioPath> m_audio;

    // ---- Under the sound lock (client and worker threads) ----
    platform::Mutex m_soundLock;
    int32_t m_waveIndex KALMO_GUARDED_BY(m_soundLock) = -1;

    // ---- Under the clock lock (any thread) ----
    platform::Mutex m_clockLock;
    std::shared_ptr<AudioClock> m_audioClock KALMO_GUARDED_BY(m_clockLock);

    // ---- Worker thread only ----
    uint32_t m_decodeCount = 0;
    uint64_t m_previousTimestamp = 0;
    uint64_t m_nextTimestamp = 0;
    bool m_audioSeen = false;

    // ---- Written by the file engine on its threads, read by the worker (atomic) ----
    std::atomic<uint32_t> m_pause{0};
    std::atomic<uint32_t> m_stepRequest{0};
    std::atomic<uint32_t> m_forward{0};
    std::atomic<uint32_t> m_fps{0};
    std::atomic<int32_t> m_rateExponent{0};

    // ---- State and counters, any thread (atomic) ----
    std::atomic<uint32_t> m_volume{0xFFFFFFFFu};
    std::atomic<uint32_t> m_targetDepth{5};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_soundOpen{false};
    std::atomic<int32_t> m_showInfo{0};
    std::atomic<uint64_t> m_pairCurrent{0};  // audio pair: last (current, next) handed to the clock
    std::atomic<uint64_t> m_pairNext{0};
    std::atomic<bool> m_decodeRequestPending{false};
    std::atomic<uint64_t> m_audioFrames{0};
    std::atomic<uint64_t> m_messagesHandled{0};
};

}  // namespace kalmo
