// CChDecoder: one channel, with its video queue and the worker thread that serves it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "channel/video_buffer.h"
#include "platform/thread.h"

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

constexpr uint32_t kVideoQueueBytes = 0x400000;
constexpr uint32_t kPictureBufferBytes = 4147200;

// Thread rules: the engine creates, configures (setters), starts, stops and deletes a channel
// on client threads; the queue and the audio entry take frames from any producer thread; the
// worker thread alone decodes and draws. Stop is refused on the worker thread itself.
class CChDecoder {
public:
    CChDecoder();
    virtual ~CChDecoder();
    CChDecoder(const CChDecoder &) = delete;
    CChDecoder &operator=(const CChDecoder &) = delete;

    // False when construction could not allocate the queue ring.
    bool Valid() const { return m_queue.Capacity() != 0; }

    // Setters, called by the engine right after creation.
    void SetStreamType(uint32_t streamType, uint32_t subType);
    void SetChannelLabel(const char *label);
    void SetStartDateTime(const uint32_t block[6]);
    void SetNotifyWindow(void *window, uint32_t message);
    void SetSlot(uint32_t slot) { m_slot = slot; }
    void SetVolume(uint32_t volume);

    // 0, 0x80F00003 while the thread runs, 0x80050004 / 0x80070001 when it cannot be started.
    uint32_t Start(void *window, uint32_t liveMode);
    // 0 when no thread exists, 1 when stopped; 0x80FF0000 (nothing done) on the worker itself.
    uint32_t Stop();
    // Tells the worker to end without waiting; allowed on the worker itself.
    void RequestStop();

    bool IsRunning() const { return m_running.load(); }
    bool IsWorkerThread() const { return m_thread.isCurrent(); }
    // Posts to the worker thread while it runs; false otherwise.
    bool PostMessage(uint32_t message, uintptr_t first = 0, uintptr_t second = 0);

    CVideoBuffer &VideoQueue() { return m_queue; }

    // Audio entry points. The channel audio path is not built yet: frames and chunks are
    // counted and dropped, and opening sound fails with 0x80FF0000.
    void InputAudioFrame(const uint8_t *frame, uint32_t length, uint32_t codec, uint64_t timestamp);
    void AppendAudioBytes(const uint8_t *data, uint32_t length);
    uint32_t OpenSound();
    uint32_t CloseSound();
    uint32_t SetMute(int32_t mute);
    uint64_t AudioFramesReceived() const { return m_audioFrames.load(); }

    // Display requests; the renderers are not built yet, so OSD and brightness fail with
    // 0x80FF0000. The marked region and the show-info flag are kept for the renderer.
    void SetRegion(int32_t left, int32_t right, int32_t top, int32_t bottom);
    uint32_t SetOsd(int32_t enable, const char *text, int32_t corner, int32_t colour);
    uint32_t SetBrightness(int32_t level);
    uint32_t SetShowInfo(int32_t flag);
    // 1 with the picture size once one is known, else 0 with both 0.
    int GetVideoSize(int32_t *width, int32_t *height);
    // Snapshot into a 24-bit buffer: 0 until the channel can decode pictures.
    int GetVideoImage(uint8_t *buffer);

    // Used by the file engine.
    void SetPause(uint32_t flag) { m_pause.store(flag); }
    void Step(uint32_t forward);
    void SetFramesPerSecond(uint32_t fps) { m_fps.store(fps); }
    void SetRateExponent(int32_t rate) { m_rateExponent.store(rate); }
    void ResetQueue();

    uint32_t StreamType() const { return m_streamType; }
    uint32_t SubType() const { return m_subType; }
    uint32_t Volume() const { return m_volume.load(); }
    uint32_t TargetDepth() const { return m_targetDepth.load(); }
    int32_t ShowInfo() const { return m_showInfo.load(); }
    bool SoundOpen() const { return m_soundOpen.load(); }
    // Marked region as (left, right, top, bottom).
    void GetRegion(int32_t out[4]) const;
    // Messages handled by the worker loop since start (for diagnostics and tests).
    uint64_t MessagesHandled() const { return m_messagesHandled.load(); }

private:
    void threadInit();
    void threadMain();
    void handleMessage(const platform::ThreadMessage &message, bool *quit);
    void runStep();

    CVideoBuffer m_queue;
    platform::Thread m_thread;

    uint32_t m_streamType = 0;
    uint32_t m_subType = 0;
    char m_label[16] = {};
    uint32_t m_startDateTime[6] = {};
    uint8_t m_startDateBytes[3] = {};
    void *m_notifyWindow = nullptr;
    uint32_t m_notifyMessage = 0;
    void *m_window = nullptr;
    uint32_t m_slot = 0;
    uint32_t m_liveMode = 1;

    std::atomic<uint32_t> m_volume{0xFFFFFFFFu};
    std::atomic<uint32_t> m_targetDepth{5};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_soundOpen{false};
    std::atomic<int32_t> m_showInfo{0};
    std::atomic<uint32_t> m_pause{0};
    std::atomic<uint32_t> m_stepRequest{0};
    std::atomic<uint32_t> m_forward{0};
    std::atomic<uint32_t> m_fps{0};
    std::atomic<int32_t> m_rateExponent{0};
    std::atomic<uint32_t> m_lastDrawTick{0};
    std::atomic<int32_t> m_pictureWidth{0};
    std::atomic<int32_t> m_pictureHeight{0};
    std::atomic<uint64_t> m_audioFrames{0};
    std::atomic<uint64_t> m_messagesHandled{0};

    mutable std::mutex m_displayLock;  // region
    int32_t m_region[4] = {};

    std::vector<uint8_t> m_pictureBuffer;  // worker thread only
};

}  // namespace kalmo
