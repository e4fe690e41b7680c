// CAVDataProc: the live engine. 32 channel slots fed from a raw byte stream or tagged frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "channel/ch_decoder.h"
#include "live/frame_cutter.h"
#include "live/frame_timer.h"
#include "platform/mutex.h"
#include "system/process_values.h"
#include "system/stream_traits.h"
#include "system/sync.h"

namespace kalmo {

constexpr uint32_t kSlotCount = 32;
constexpr uint32_t kInputCapacity = 0x100000;
constexpr uint32_t kCutThreshold = 100;  // bytes held before the cutter runs

// Thread-safe: client threads, the file engine's threads and the pacing timer call in at
// once. StartDecoder, StopDecoder and WriteBuffer serialise on the engine lock; every other
// operation looks its channel up under the slot lock and holds a reference to it for the
// call, so a channel replaced meanwhile stays alive until the call is done. No lock is held
// while a channel's thread is stopped. A channel stopped or replaced on one of the library's
// own threads (a client callback calling back) is told to stop and joined later, by the next
// start or stop on a client thread, StopChannels or the destructor: those threads never wait
// for each other.
class CAVDataProc {
public:
    CAVDataProc();
    virtual ~CAVDataProc();
    CAVDataProc(const CAVDataProc &) = delete;
    CAVDataProc &operator=(const CAVDataProc &) = delete;

    // False when the input buffer could not be allocated.
    bool Valid() const { return m_valid; }
    void SetStreamType(uint32_t streamType, uint32_t subType);
    // The process's values, handed to every channel made from now on; null (the default): the
    // defaults of a fresh process. Set before the engine is shared.
    void SetProcessValues(const ProcessValues *values) { m_values = values; }
    uint32_t StreamType() const { return m_streamType.load(); }
    uint32_t SubType() const { return m_subType.load(); }

    uint32_t StartDecoder(int32_t channel, void *window, uint32_t liveMode);
    // File-engine variant: slot used unchanged (0..31), no engine lock, no volume, live mode 0.
    uint32_t StartDecoderInSlot(int32_t slot, void *window);
    uint32_t StopDecoder(int32_t channel);
    uint32_t WriteBuffer(const uint8_t *data, uint32_t length, uint32_t mode);
    uint32_t InputFrame(uint32_t tag, const uint8_t *data, uint32_t length);

    // Stops every channel, waiting at most limitMs for each; true when all have ended. Those
    // that did not stay retired (the destructor still joins them).
    bool StopChannels(uint32_t limitMs);
    // Tells every channel to stop and takes it out of its slot, waiting for none.
    void RequestStopAll();
    // Joins the retired channels, at most limitMs each; true when none is left.
    bool JoinRetired(uint32_t limitMs);

    uint32_t OpenSound(int32_t channel);
    uint32_t CloseSound(int32_t channel);
    uint32_t SetVolume(int32_t channel, uint32_t volume);
    uint32_t SetMute(int32_t channel, int32_t mute);

    uint32_t SetOsd(int32_t channel, int32_t enable, const char *text, int32_t corner, int32_t colour);
    uint32_t SetChBrightness(int32_t channel, int32_t level);
    uint32_t SetShowInfo(int32_t flag);

    // 1 when a size was delivered, 0 when not.
    int GetVideoSize(int32_t *width, int32_t *height, int32_t channel);
    // 1 with the size of the snapshot written into buffer, else 0.
    int GetVideoImage(uint8_t *buffer, int32_t channel, int32_t *width, int32_t *height);

    // Starts the pacing timer with the interval as its period; the timer's start result.
    uint32_t SetRate(int32_t interval);

    // Used by the file engine.
    void SetNotifyWindow(void *window, uint32_t message);
    void SetChannelSettings(const uint8_t settings[6]);
    void SetChannelLabel(const char *label);
    void PauseAll(uint32_t flag);
    // No slot is ever marked in use: finds no picture time and leaves out untouched.
    bool NewestPictureTime(uint8_t out[6]) const;
    uint32_t InUseSlotCount() const { return 1; }
    // Drops the bytes held in the input buffer.
    void ClearInput();
    CFrameTimer &FrameTimer() { return m_timer; }

    // The channel in the slot that a channel number selects (null when empty or out of range).
    std::shared_ptr<CChDecoder> DecoderForChannel(int32_t channel) const;
    std::shared_ptr<CChDecoder> DecoderInSlot(int32_t slot) const;
    uint32_t CurrentChannel() const { return m_currentChannel.load(); }
    bool SoundIsOpen() const { return m_soundOpen.load(); }
    uint32_t PacingInterval() const { return m_pacingInterval.load(); }
    uint32_t HeldBytes() const;
    uint64_t LastVideoTimestamp();
    // True on the worker thread of one of this engine's channels.
    bool IsChannelThread() const;
    // Slot for a channel number, or -1 when it selects none.
    int32_t SlotFor(int32_t channel) const;

private:
    class CutSink;
    static void pacingTick(uintptr_t self);
    std::shared_ptr<CChDecoder> createDecoder(uint32_t slot, bool withVolume) KALMO_REQUIRES(m_engineLock);
    // Under the engine lock: empties the slot (old channel into *replaced), then creates,
    // configures and starts a new channel there.
    uint32_t installDecoder(uint32_t slot, void *window, uint32_t liveMode, bool withVolume,
                            std::shared_ptr<CChDecoder> *replaced) KALMO_REQUIRES(m_engineLock);
    std::shared_ptr<CChDecoder> swapSlot(uint32_t slot, std::shared_ptr<CChDecoder> decoder);
    // A channel out of its slot: stopped here on a client thread, retired on a library thread.
    void endChannel(std::shared_ptr<CChDecoder> decoder);
    // Before a start or stop on a client thread: the channels retired earlier are joined.
    void joinRetiredOnClientThread();
    // True on the worker thread of the channel in slot (a client's sink calling back).
    bool onWorkerOfSlot(int32_t slot) const;
    uint32_t closeSoundOfEngine() KALMO_EXCLUDES(m_soundMutex);
    int32_t displaySlot(int32_t channel) const;
    std::shared_ptr<CChDecoder> pictureSource(int32_t channel) const;
    const StreamTraits &traits() const { return *m_traits.load(); }

    // Set at construction, then constant.
    bool m_valid = false;  // the input buffer was allocated
    const ProcessValues *m_values = nullptr;
    CFrameTimer m_timer;

    // Lock order: engine lock, then sound mutex; the slot and retired locks are taken alone and
    // never held across a call into a channel or a join.
    CARVOCriticalSection m_engineLock;  // every slot change, the input buffer and the cutter
    mutable platform::Mutex m_slotLock;
    std::shared_ptr<CChDecoder> m_slots[kSlotCount] KALMO_GUARDED_BY(m_slotLock);
    platform::Mutex m_retiredLock;
    std::vector<std::shared_ptr<CChDecoder>> m_retired KALMO_GUARDED_BY(m_retiredLock);  // told to stop
    // Serialises the sound-open flag with the channel opens and closes it stands for, so that
    // of two opens at once exactly one succeeds.
    platform::Mutex m_soundMutex;

    std::atomic<void *> m_notifyWindow{nullptr};
    std::atomic<uint32_t> m_notifyMessage{0};
    std::vector<uint8_t> m_input KALMO_GUARDED_BY(m_engineLock);  // capacity kInputCapacity
    std::atomic<uint32_t> m_inputUsed{0};
    std::atomic<uint32_t> m_streamType{0};
    std::atomic<uint32_t> m_subType{0};
    // The rows of the two codes, set with them.
    std::atomic<const StreamTraits *> m_traits{&TraitsOfStream(0)};
    std::atomic<const SubTypeTraits *> m_subTraits{&TraitsOfSubType(0)};
    std::atomic<uint32_t> m_currentChannel{0};
    std::atomic<bool> m_soundOpen{false};
    std::atomic<uint32_t> m_pacingInterval{40};
    char m_label[16] KALMO_GUARDED_BY(m_engineLock) = {};
    uint32_t m_settings[6] KALMO_GUARDED_BY(m_engineLock) = {};
    CutterState m_cutter KALMO_GUARDED_BY(m_engineLock);
    std::atomic<uint32_t> m_volume{30000};
};

}  // namespace kalmo
