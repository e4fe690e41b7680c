// CAVFileProce: playback of a recording file through a live engine of its own. A reading
// thread feeds the file's bytes into the engine, which cuts and paces them as live bytes; the
// engine adds growing files, play control (pause, rate, steps, seeks, frame interval) and the
// play-status notifications.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file/av_file.h"
#include "live/av_data_proc.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "system/process_values.h"
#include "system/sync.h"
#include "system/systems.h"

namespace kalmo {

// Play-status codes.
constexpr uint32_t kPlayStarted = 0x20000001;
constexpr uint32_t kPlayPosition = 0x20000002;
constexpr uint32_t kPlayEnd = 0x20000003;
constexpr uint32_t kPlayNoData = 0x20000004;
constexpr uint32_t kPlayLength = 0x20000011;
constexpr uint32_t kPlayStartTime = 0x20000012;
constexpr uint32_t kPlayEndTime = 0x20000013;
constexpr uint32_t kPlayOpened = 0x20000014;
constexpr uint32_t kPlayOpenFailed = 0x20000015;
constexpr uint32_t kPlayBuffering = 0x20000018;
constexpr uint32_t kPlayFirstKeyFrame = 0x20000019;

constexpr uint32_t kFileChannels = 4;
constexpr uint32_t kReadBufferBytes = 307200;
constexpr int32_t kDirectionForward = 2;
constexpr int32_t kDirectionBackward = 3;

// Threads: client threads call the operations; the reading thread, the try-file thread and the
// frame timer's tick run inside. Locks, in this order: the control lock (re-entrant: a direct
// callback may call back in) serialises client operations and the try-file thread's steps;
// the reader lock makes each reader sequence (a chunk read and its write, a seek and its
// flush, a step, a tick's read and feed) one unit; then the live engine's own locks. The
// reading thread and the tick never take the control lock, and nothing sleeps under the
// reader lock. Close joins every thread of the engine, holding no lock any of them takes.
class CAVFileProce {
public:
    CAVFileProce();
    virtual ~CAVFileProce();
    CAVFileProce(const CAVFileProce &) = delete;
    CAVFileProce &operator=(const CAVFileProce &) = delete;

    // False when an allocation of construction failed.
    bool Valid() const { return m_live.Valid() && m_bufferAllocated; }
    // The process's values (last pause flag and position, buffering mode); set before sharing.
    void SetProcessValues(ProcessValues *values);

    // Growing file: the open is deferred until SetFileLengthRP3 and enough data.
    void SetGrowing();
    // 0, or the reader's code. Without a path the one kept before is opened.
    uint32_t OpenVideoFileEx(const char *path, uint32_t *channelMask);
    uint32_t SetFileLengthRP3(uint32_t length);
    uint32_t StartPlay(void *const windows[kFileChannels]);
    uint32_t CloseFile();
    uint32_t StopPlay();
    // Ends the engine's threads and channels, waiting at most limitMs for each thread; false
    // when one did not end (then the engine must not be freed).
    bool Close(uint32_t limitMs);
    // Tells every thread to end and the channels to stop, waiting for none.
    void RequestStop();

    void RegisterCallback(NotifyCallback callback, uintptr_t user);

    uint32_t Pause(uint32_t flag);
    uint32_t SetRate(int32_t rate);
    uint32_t SetDirection(int32_t direction);
    uint32_t SetFrameInterval(int32_t intervalMs);
    uint32_t SeekByOffset(int64_t offset, int32_t origin);
    uint32_t SeekByFrameIndex(int32_t count, bool fromCurrent);
    uint32_t SeekByTime(const uint8_t dateTime[6]);
    uint32_t StepForward();
    uint32_t StepBackward();

    uint32_t OpenSound(int32_t channel);
    uint32_t CloseSound(int32_t channel);
    uint32_t SetVolume(int32_t channel, uint32_t volume);
    uint32_t SetOsd(int32_t channel, int32_t enable, const char *text, int32_t corner, int32_t colour);
    uint32_t SetChBrightness(int32_t channel, int32_t level);
    uint32_t SetShowInfo(int32_t flag);
    // Width and height from the recording description's first stream entry.
    void VideoSize(int32_t *width, int32_t *height) const;

    CAVDataProc &LiveEngine() { return m_live; }
    // True on the engine's own threads (channel workers, the try-file thread, the reading
    // thread) and inside a callback the engine calls directly.
    bool OnOwnThread() const;

    // Queries over the played channels that have a decoder.
    uint32_t MostQueuedFrames() const;
    uint32_t MostQueuedBytes() const;

    // For tests.
    bool Playing() const { return m_playing.load(); }
    bool Paused() const { return m_paused.load(); }
    bool KeyFrameMode() const { return m_keyFrameMode.load(); }
    uint32_t StepMode() const { return m_stepMode.load(); }
    uint32_t FrameTimerResolution() { return m_live.FrameTimer().Resolution(); }

private:
    struct Callback {
        NotifyCallback function = nullptr;
        uintptr_t user = 0;
    };

    // Engine steps; "Locked" ones run with the reader lock held.
    uint32_t openLocked(const char *path, uint32_t *channelMask) KALMO_REQUIRES(m_controlLock);
    uint32_t startLocked(void *const windows[kFileChannels]) KALMO_REQUIRES(m_controlLock);
    uint32_t pauseEngine(uint32_t flag);
    uint32_t applyRate(int32_t rate, int32_t direction);
    void tryFileBody();
    void readingThread();
    static void onTick(uintptr_t self);
    void tick();
    // One chunk from the reader into buffer; false when the caller stops reading. *ended: the
    // end of playback was raised (the caller sleeps after releasing the reader lock).
    bool readChunk(uint8_t *buffer, uint32_t *length, bool *ended) KALMO_REQUIRES(m_readerLock);
    // True when the end of playback was raised now.
    bool endOfPlayback() KALMO_REQUIRES(m_readerLock);
    void endSleep();
    void keyFrameForward(bool *ended) KALMO_REQUIRES(m_readerLock);
    // Reads length bytes (and 256 more, not passed on) and writes the frame into the live
    // engine; with back, the reader returns to where it was.
    void readAndFeed(uint64_t length, bool back, bool *ended) KALMO_REQUIRES(m_readerLock);
    // The next (or previous) key frame short enough to read whole; damaged ones are passed over.
    bool findFeedableKeyFrame(bool backward, uint64_t *length) KALMO_REQUIRES(m_readerLock);
    // A seek: the reading thread and the tick stay out while it settles; the move and the
    // flush after it are one reader sequence. True when move() moved the reader.
    bool seekReader(uint32_t settleMs, const std::function<bool()> &move);
    void flushChannels();
    // Every channel's audio decoder: 0 plays file audio, 1 (another rate) or 2 (steps) stops it.
    void stopFileAudio(int32_t value);
    void showOneFrame();
    // Closes a played channel's sound for the engine's own reasons; remembered for reopening.
    void closeSoundForEngine(int32_t channel, const std::shared_ptr<CChDecoder> &decoder);
    // Reopens the sound the engine closed (and forgets it).
    void reopenEngineClosedSound();
    void postToChannels(uint32_t message, uintptr_t first, uint32_t slots);
    void postToPlayed(uint32_t message);
    bool bufferingCaughtUp(double margin);
    void notify(uint32_t code, uintptr_t value);
    void notifyDirect(uint32_t code, const uint8_t *dateTime);
    Callback callback() const;
    // Sleeps up to ms unless the engine is closing; false once it is.
    bool sleepUnlessClosing(uint32_t ms);
    bool played(uint32_t channel) const { return (m_channelMask.load() >> channel & 1u) != 0; }

    // ---- Owned parts ----
    CAVDataProc m_live;
    CAVFile m_reader KALMO_GUARDED_BY(m_readerLock);
    std::vector<uint8_t> m_readBuffer KALMO_GUARDED_BY(m_readerLock);
    platform::File m_scan KALMO_GUARDED_BY(m_controlLock);
    platform::Thread m_tryFile;
    platform::Thread m_readingThread;
    platform::Event m_stopEvent{platform::Event::Reset::Manual};
    platform::Event m_readStopEvent{platform::Event::Reset::Manual};
    platform::Event m_exitedEvent{platform::Event::Reset::Manual};
    ProcessValues *m_values = nullptr;
    bool m_bufferAllocated = false;  // set at construction

    CARVOCriticalSection m_controlLock;
    mutable platform::Mutex m_readerLock KALMO_ACQUIRED_AFTER(m_controlLock);
    // Guards the callback pair and the description copy; taken alone or after the reader lock.
    mutable platform::Mutex m_callbackLock KALMO_ACQUIRED_AFTER(m_readerLock);
    Callback m_callback KALMO_GUARDED_BY(m_callbackLock);

    // ---- Under the control lock ----
    std::string m_path KALMO_GUARDED_BY(m_controlLock);
    void *m_hWndRP3[kFileChannels] KALMO_GUARDED_BY(m_controlLock) = {};
    uint8_t m_startTime[8] KALMO_GUARDED_BY(m_controlLock) = {};
    uint8_t m_endTime[8] KALMO_GUARDED_BY(m_controlLock) = {};
    bool m_readingStarted KALMO_GUARDED_BY(m_controlLock) = false;
    bool m_windowsKept KALMO_GUARDED_BY(m_controlLock) = false;  // m_hWndRP3 holds a start's windows

    // ---- Plain words of the engine, any thread ----
    std::atomic<uint32_t> m_DataType{0};
    std::atomic<bool> m_tryFileWaiting{false};  // m_hThreadTryFile: the try-file thread still waits
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_playing{false};
    std::atomic<bool> m_paused{false};
    std::atomic<uint32_t> m_currentInterval{0};
    std::atomic<uint32_t> m_nominalInterval{0};
    std::atomic<int32_t> m_rate{0};
    std::atomic<int32_t> m_direction{kDirectionForward};
    std::atomic<bool> m_seeking{false};
    std::atomic<int64_t> m_readPosition{0};
    std::atomic<bool> m_soundRequested[16] = {};
    std::atomic<bool> m_engineClosedSound[16] = {};
    std::atomic<bool> m_buffering{false};
    std::atomic<int64_t> m_firstKeyOffset{0};
    std::atomic<uint32_t> m_channelMask{15};
    std::atomic<bool> m_opened{false};
    std::atomic<uint32_t> m_stepMode{0};
    std::atomic<uint32_t> m_expected{0};
    std::atomic<bool> m_keyFrameMode{false};
    std::atomic<uint32_t> m_stepDirection{0};
    std::atomic<bool> m_endArmed{true};  // the end of playback is raised once until re-armed
    // The reader's description, copied at open for the video size.
    uint8_t m_description[kFileHeaderBytes] KALMO_GUARDED_BY(m_callbackLock) = {};
};

}  // namespace kalmo
