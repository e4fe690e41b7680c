// CAVDataProc: channel slots, raw and tagged input, relays to the channels, pacing.
#include "live/av_data_proc.h"

#include <cstring>
#include <new>

#include "live/region.h"
#include "platform/debug_output.h"
#include "platform/thread.h"
#include "system/status.h"
#include "system/systems.h"

namespace kalmo {

namespace {

// Feeds up to 32 channel decoders from two inputs: WriteBuffer collects raw bytes and has
// CutFrames split them into frames for the current channel, while InputFrame passes an already
// cut, tagged frame to the slot its stream type selects. A start or stop swaps the slot's pointer
// under the engine lock and ends the old channel after that lock is released. Calls that only use
// a channel take a counted reference from the slot, so a swap at the same moment cannot free it
// under them. Decoding is triggered by posted messages, either for each video frame given to
// InputFrame or from the pacing timer's tick.
constexpr uint32_t kMaxStartChannel = 32;
// StopDecoder takes channels 0 to 15, a narrower range than StartDecoder's. A channel in slots 16
// to 31 ends when another start replaces it, or through RequestStopAll, StopChannels or the
// destructor.
constexpr uint32_t kMaxStopChannel = 15;
// The tick serves slots 0 to 3, the same four that tag & 3 can select in InputFrame.
constexpr uint32_t kPacedSlots = 4;


}  // namespace

// Hands cut frames to the current channel; a missing channel drops them.
class CAVDataProc::CutSink : public FrameSink {
public:
    explicit CutSink(CChDecoder *decoder) : m_decoder(decoder) {}
    void OnVideoFrame(const uint8_t *frame, uint32_t length, uint32_t tag, uint64_t timestamp) override {
        if (m_decoder != nullptr) m_decoder->VideoQueue().Put(frame, length, tag, timestamp);
    }
    void OnAudioFrame(const uint8_t *frame, uint32_t length, uint32_t codec, uint64_t timestamp) override {
        if (m_decoder != nullptr) m_decoder->InputAudioFrame(frame, length, codec, timestamp);
    }

private:
    // Not counted: a CutSink lives only inside one WriteBuffer call, whose engine lock keeps the
    // channel in its slot.
    CChDecoder *m_decoder;
};

CAVDataProc::CAVDataProc() {
    platform::debugOutput("++++++++++++++++CAVDataProc::CAVDataProc++++++++++++++++\n");
    try {
        // Sized once to the full capacity and never grown; m_inputUsed says how much of it holds
        // data. If this throws, m_valid stays false and WriteBuffer refuses every otherwise valid
        // call with kStatusBufferFull.
        m_input.resize(kInputCapacity);
        m_valid = true;
    } catch (const std::bad_alloc &) {
        m_input.clear();  // Valid() reports it; the open then fails
    }
}

CAVDataProc::~CAVDataProc() {
    platform::debugOutput("++++++++++++++++CAVDataProc::~CAVDataProc++++++++++++++++\n");
    m_timer.Stop();  // its tick looks at the slots
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        // Out of the slot first, then stopped, so that Stop runs without the slot lock and the
        // channel's own thread can still take that lock while it ends.
        std::shared_ptr<CChDecoder> decoder = swapSlot(slot, nullptr);
        if (decoder) decoder->Stop();
    }
    std::vector<std::shared_ptr<CChDecoder>> retired;
    {
        platform::MutexLocker lock(m_retiredLock);
        // Swapped into a local list so that the joins below run without the retired lock.
        retired.swap(m_retired);
    }
    for (const auto &decoder : retired) decoder->Stop();
}

// Takes over the reference swapSlot gave back. Callers must have released the engine lock, since
// Stop on a client thread waits for the channel's worker, which may itself be in a call that needs
// that lock.
void CAVDataProc::endChannel(std::shared_ptr<CChDecoder> decoder) {
    if (!platform::onLibraryThread()) {
        decoder->Stop();
        return;
    }
    // A client callback on one of the library's threads: joining here could wait for a thread
    // that waits for this one.
    decoder->RequestStop();
    platform::MutexLocker lock(m_retiredLock);
    // This reference keeps the channel object alive until JoinRetired or the destructor has joined
    // its thread.
    m_retired.push_back(std::move(decoder));
}

// Called before the engine lock is taken, because the wait has no limit. On a library thread it
// does nothing and the retired channels stay listed.
void CAVDataProc::joinRetiredOnClientThread() {
    if (!platform::onLibraryThread()) JoinRetired(platform::Thread::kInfinite);
}

void CAVDataProc::RequestStopAll() {
    // Under the engine lock, as every slot change: WriteBuffer relies on it.
    CScopedLock lock(&m_engineLock);
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        std::shared_ptr<CChDecoder> decoder = swapSlot(slot, nullptr);
        if (!decoder) continue;
        decoder->RequestStop();
        platform::MutexLocker retiredLock(m_retiredLock);
        m_retired.push_back(std::move(decoder));
    }
}

// The limit counts per channel, not for the whole call: three retired channels and a limit of 2000
// can take up to 6000 ms. The list is taken out first, so other threads can retire channels during
// the joins.
bool CAVDataProc::JoinRetired(uint32_t limitMs) {
    std::vector<std::shared_ptr<CChDecoder>> retired;
    {
        platform::MutexLocker lock(m_retiredLock);
        retired.swap(m_retired);
    }
    std::vector<std::shared_ptr<CChDecoder>> left;
    for (auto &decoder : retired) {
        // A channel that did not end in time is moved to left, which leaves a null pointer behind,
        // so the clear below drops only the joined ones.
        if (!decoder->Join(limitMs)) left.push_back(std::move(decoder));
    }
    retired.clear();  // the joined channels are freed here, outside every lock
    if (left.empty()) return true;
    platform::MutexLocker lock(m_retiredLock);
    // Appended rather than swapped back, since other channels may have been retired during the
    // joins.
    for (auto &decoder : left) m_retired.push_back(std::move(decoder));
    return false;
}

bool CAVDataProc::StopChannels(uint32_t limitMs) {
    // The timer goes first, so no tick posts decode messages to channels that are being told to
    // stop.
    m_timer.Stop();
    RequestStopAll();
    return JoinRetired(limitMs);
}

void CAVDataProc::SetStreamType(uint32_t streamType, uint32_t subType) {
    m_streamType.store(streamType);
    m_subType.store(subType);
    // The row's address is kept, so TraitsOfStream must return a reference that outlives the
    // engine. Channels already running are not told of the new codes; createDecoder hands them to
    // those made later.
    m_traits.store(&TraitsOfStream(streamType));
    m_subTraits.store(&TraitsOfSubType(subType));
}

// Plain streams use the channel number as the slot, so 31 gives 31 and 32 gives -1. The others
// wrap around: 32 gives 0 and 35 gives 3. A negative channel gives -1, which DecoderInSlot turns
// into null.
int32_t CAVDataProc::SlotFor(int32_t channel) const {
    if (channel < 0) return -1;
    const int32_t slot = traits().slots == SlotRule::Plain ? channel : channel % static_cast<int32_t>(kSlotCount);
    return slot < static_cast<int32_t>(kSlotCount) ? slot : -1;
}

std::shared_ptr<CChDecoder> CAVDataProc::DecoderInSlot(int32_t slot) const {
    if (slot < 0 || slot >= static_cast<int32_t>(kSlotCount)) return nullptr;
    platform::MutexLocker lock(m_slotLock);
    return m_slots[slot];
}

std::shared_ptr<CChDecoder> CAVDataProc::DecoderForChannel(int32_t channel) const {
    return DecoderInSlot(SlotFor(channel));
}

// Puts decoder into the slot and returns the former occupant. The old reference leaves with the
// return value, so a channel is never destroyed under the slot lock. Apart from the destructor,
// callers hold the engine lock, on which WriteBuffer's raw pointer depends.
std::shared_ptr<CChDecoder> CAVDataProc::swapSlot(uint32_t slot, std::shared_ptr<CChDecoder> decoder) {
    platform::MutexLocker lock(m_slotLock);
    m_slots[slot].swap(decoder);
    return decoder;
}

bool CAVDataProc::onWorkerOfSlot(int32_t slot) const {
    std::shared_ptr<CChDecoder> decoder = DecoderInSlot(slot);
    return decoder && decoder->IsWorkerThread();
}

// Builds a channel and gives it all its settings before Start can run its thread. Returns null
// when the allocation or the channel's own setup fails; nothing in the engine has changed then.
std::shared_ptr<CChDecoder> CAVDataProc::createDecoder(uint32_t slot, bool withVolume) {
    std::shared_ptr<CChDecoder> decoder;
    try {
        decoder = std::make_shared<CChDecoder>();
    } catch (...) {
        return nullptr;
    }
    if (!decoder->Valid()) return nullptr;
    decoder->SetProcessValues(m_values);
    decoder->SetStreamType(m_streamType.load(), m_subType.load());
    decoder->SetChannelLabel(m_label);
    decoder->SetStartDateTime(m_settings);
    decoder->SetNotifyWindow(m_notifyWindow.load(), m_notifyMessage.load());
    decoder->SetSlot(slot);
    // The file engine's start passes false, and the channel then keeps the volume it was built
    // with.
    if (withVolume) decoder->SetVolume(m_volume.load());
    return decoder;
}

uint32_t CAVDataProc::installDecoder(uint32_t slot, void *window, uint32_t liveMode, bool withVolume,
                                     std::shared_ptr<CChDecoder> *replaced) {
    *replaced = swapSlot(slot, nullptr);  // from here on nothing is queued into the old one
    std::shared_ptr<CChDecoder> decoder = createDecoder(slot, withVolume);
    // On this path the slot stays empty, while the held input and the current channel stay as they
    // were. The caller still has to end *replaced.
    if (!decoder) return kStatusCreateChannel;
    // Bytes held for the earlier channel must not be cut into frames for the new one.
    m_inputUsed.store(0);
    const uint32_t status = decoder->Start(window, liveMode);
    // Installed even when Start reported an error: the caller gets that status, and the channel
    // stays in the slot until a stop or another start takes it out.
    swapSlot(slot, std::move(decoder));
    m_currentChannel.store(slot);
    return status;
}

uint32_t CAVDataProc::StartDecoder(int32_t channel, void *window, uint32_t liveMode) {
    platform::debugOutput("++++++++++++++++CAVDataProc::StartDecoder++++++++++++++++\n");
    if (channel < 0 || static_cast<uint32_t>(channel) > kMaxStartChannel) return kStatusBadArgument;
    const int32_t slot = SlotFor(channel);
    if (slot < 0) return kStatusBadArgument;  // a plain stream's channel 32 has no slot
    // A client's sink on that channel's own worker cannot have it replaced: it would join itself.
    if (onWorkerOfSlot(slot)) return kStatusEngineFailed;
    joinRetiredOnClientThread();
    std::shared_ptr<CChDecoder> replaced;
    uint32_t status;
    {
        CScopedLock lock(&m_engineLock);
        status = installDecoder(static_cast<uint32_t>(slot), window, liveMode, true, &replaced);
    }
    // The replaced channel's thread is stopped without the engine lock held.
    if (replaced) endChannel(std::move(replaced));
    return status;
}

// Differs from StartDecoder in taking the slot number directly, without the stream type's slot
// rule, and in passing live mode 0 and no volume.
uint32_t CAVDataProc::StartDecoderInSlot(int32_t slot, void *window) {
    if (slot < 0 || slot >= static_cast<int32_t>(kSlotCount)) return kStatusBadArgument;
    if (onWorkerOfSlot(slot)) return kStatusEngineFailed;
    joinRetiredOnClientThread();
    std::shared_ptr<CChDecoder> replaced;
    uint32_t status;
    {
        CScopedLock lock(&m_engineLock);
        status = installDecoder(static_cast<uint32_t>(slot), window, 0, false, &replaced);
    }
    if (replaced) endChannel(std::move(replaced));
    return status;
}

uint32_t CAVDataProc::StopDecoder(int32_t channel) {
    platform::debugOutput("++++++++++++++++CAVDataProc::StopDecoder++++++++++++++++\n");
    if (channel < 0 || static_cast<uint32_t>(channel) > kMaxStopChannel) return kStatusBadArgument;
    if (onWorkerOfSlot(SlotFor(channel))) return kStatusEngineFailed;  // nothing changed
    joinRetiredOnClientThread();
    std::shared_ptr<CChDecoder> stopped;
    {
        CScopedLock lock(&m_engineLock);
        // Must come before the slot is emptied: it looks the current channel up in its slot to
        // post the close, and would no longer find it when that is the channel being stopped.
        closeSoundOfEngine();  // its result is not looked at
        const int32_t slot = SlotFor(channel);
        if (slot >= 0) stopped = swapSlot(static_cast<uint32_t>(slot), nullptr);
    }
    // Of this stop and a SetRate at the same moment the later one decides, by the timer's own
    // rule; the stop waits at most for a tick in progress, which only posts messages.
    if (!traits().singleSource) m_timer.Stop();
    if (stopped) endChannel(std::move(stopped));
    return kStatusOk;
}

// Adds data to the held bytes and, once at least kCutThreshold are held, cuts as many frames as
// they allow. With 60 bytes and then 50, the first call only stores and the second cuts over 110.
// A call of length 0 adds nothing but can still cut what is held.
uint32_t CAVDataProc::WriteBuffer(const uint8_t *data, uint32_t length, uint32_t mode) {
    platform::debugOutput("+++++++++++++++++++CAVDataProc::WriteBuffer+++++++++++++++++++++\n");
    if (data == nullptr && length != 0) return kStatusBadArgument;
    if (!m_valid) return kStatusBufferFull;

    CScopedLock lock(&m_engineLock);
    uint32_t used = m_inputUsed.load();
    // Written as a subtraction because used never exceeds the capacity, whereas used + length
    // could wrap. With 0xFFFF0 bytes held there is room for 16, and a write of 17 is refused
    // whole.
    if (kInputCapacity - used < length) return kStatusBufferFull;  // nothing is stored
    if (length != 0) std::memcpy(m_input.data() + used, data, length);
    used += length;
    m_inputUsed.store(used);
    if (used < kCutThreshold) return kStatusOk;
    if (!traits().h264) return kStatusNotSupported;  // the bytes stay

    // The mode of the latest call applies to all held bytes, including those stored by earlier
    // calls.
    m_cutter.mode = mode;
    m_cutter.soundOpen = m_soundOpen.load();
    // Slots change only under the engine lock, which is held, so the raw pointer stays valid.
    CChDecoder *current = nullptr;
    {
        platform::MutexLocker slotLock(m_slotLock);
        current = m_slots[m_currentChannel.load() % kSlotCount].get();
    }
    CutSink sink(current);
    const size_t consumed = CutFrames(m_input.data(), 0, used, m_cutter, sink);
    // CutFrames returns how far it got; the rest is the start of a frame still to be completed.
    // With 5000 bytes held and 4200 consumed, the last 800 move to the front and the next write
    // continues at 800. The ranges may overlap, hence memmove.
    if (consumed >= used) {
        used = 0;
    } else if (consumed > 0) {
        std::memmove(m_input.data(), m_input.data() + consumed, used - consumed);
        used -= static_cast<uint32_t>(consumed);
    }
    m_inputUsed.store(used);
    return kStatusOk;
}

uint32_t CAVDataProc::InputFrame(uint32_t tag, const uint8_t *data, uint32_t length) {
    if (data == nullptr && length != 0) return kStatusBadArgument;
    const StreamTraits &stream = traits();
    uint32_t slot = 0;
    if (stream.tagged == TaggedRoute::CurrentChannel) {
        slot = m_currentChannel.load();
    } else if (stream.tagged == TaggedRoute::TagChannel) {
        // The low two bits of the tag name the channel: a tag ending in binary 10 goes to slot 2.
        // A stream with neither of these routes uses slot 0.
        slot = tag & 3;
    }
    const uint32_t kind = tag & kTagKindMask;
    // Checked before the slot is looked at, so an unknown kind is reported even when no channel
    // would receive it.
    if (kind != kTagRegion && kind != kTagKeyFrame && kind != kTagOtherFrame && kind != kTagAudio) {
        return kStatusNotSupported;
    }
    std::shared_ptr<CChDecoder> decoder = DecoderInSlot(static_cast<int32_t>(slot));
    if (!decoder) return kStatusOk;  // frames for an empty slot are dropped

    if (kind == kTagRegion) {
        RegionRect rect;
        // A message that does not parse leaves the region unchanged, and the call still returns
        // kStatusOk.
        if (ParseRegionMessage(data, length, slot, m_streamType.load(), &rect)) {
            decoder->SetRegion(rect.left, rect.right, rect.top, rect.bottom);
        }
    } else if (kind == kTagAudio) {
        if (stream.tagAudioIsVoice) {
            decoder->InputAudioFrame(data, length, AudioFrameBuffer::kKindG726, 0);
        } else {
            decoder->AppendAudioBytes(data, length);
        }
    } else {
        decoder->VideoQueue().Put(data, length, tag, 0);
        // While the timer runs, its tick posts the decode messages, and posting here as well would
        // decode faster than the set pace. The frame is queued in either case.
        if (decoder->IsRunning() && !m_timer.Running()) decoder->PostMessage(kMsgDecode);
    }
    return kStatusOk;
}

uint32_t CAVDataProc::OpenSound(int32_t channel) {
    // Held over the whole call, so that the test of the flag, the channel's open and the setting
    // of the flag are one step. One flag serves the whole engine: a second open gets
    // kStatusAlready, whichever channel it names.
    platform::MutexLocker lock(m_soundMutex);
    if (m_soundOpen.load()) return kStatusAlready;
    std::shared_ptr<CChDecoder> decoder = DecoderForChannel(channel);
    if (!decoder || !decoder->IsRunning()) return kStatusEngineFailed;
    const uint32_t status = decoder->OpenSound();
    if (status != 0) return status;
    m_soundOpen.store(true);
    // The channel's sound stays open either way; only these types report success.
    return traits().soundAnswersOk ? kStatusOk : kStatusNotSupported;
}

uint32_t CAVDataProc::CloseSound(int32_t channel) {
    platform::MutexLocker lock(m_soundMutex);
    if (!m_soundOpen.load()) return kStatusSoundNotOpen;
    std::shared_ptr<CChDecoder> decoder = DecoderForChannel(channel);
    if (decoder && decoder->IsRunning()) decoder->CloseSound();
    // Cleared even when the channel is gone or not running; otherwise every later OpenSound would
    // answer kStatusAlready.
    m_soundOpen.store(false);
    return kStatusOk;
}

uint32_t CAVDataProc::closeSoundOfEngine() {
    platform::MutexLocker lock(m_soundMutex);
    if (!m_soundOpen.load()) return kStatusSoundNotOpen;
    std::shared_ptr<CChDecoder> decoder = DecoderInSlot(static_cast<int32_t>(m_currentChannel.load()));
    // Posted to the channel, not called directly as in CloseSound, because StopDecoder holds the
    // engine lock here.
    if (decoder) decoder->PostMessage(kMsgCloseSound);
    m_soundOpen.store(false);
    return kStatusOk;
}

uint32_t CAVDataProc::SetVolume(int32_t channel, uint32_t volume) {
    // Stored before any check, so the value reaches channels started later even when this call
    // reports that the sound is not open.
    m_volume.store(volume);
    if (!m_soundOpen.load()) return kStatusSoundNotOpen;
    if (channel < 0 || channel > static_cast<int32_t>(kMaxStartChannel)) return kStatusBadArgument;
    std::shared_ptr<CChDecoder> decoder = DecoderForChannel(channel);
    if (decoder) decoder->PostMessage(kMsgVolume, 0, volume);
    return kStatusOk;
}

uint32_t CAVDataProc::SetMute(int32_t channel, int32_t mute) {
    // The slot numbered by the channel itself, without reduction.
    std::shared_ptr<CChDecoder> decoder = DecoderInSlot(channel);
    if (!decoder || !decoder->IsRunning()) return kStatusEngineFailed;
    return decoder->SetMute(mute);
}

// The slot whose channel draws the picture for a display setting. It can be -1, for which SetOsd
// and SetChBrightness return kStatusEngineFailed.
int32_t CAVDataProc::displaySlot(int32_t channel) const {
    if (traits().singleSource || m_subTraits.load()->displaySlotZero) return 0;
    return SlotFor(channel);
}

uint32_t CAVDataProc::SetOsd(int32_t channel, int32_t enable, const char *text, int32_t corner, int32_t colour) {
    std::shared_ptr<CChDecoder> decoder = DecoderInSlot(displaySlot(channel));
    if (!decoder) return kStatusEngineFailed;
    return decoder->SetOsd(enable, text, corner, colour);
}

uint32_t CAVDataProc::SetChBrightness(int32_t channel, int32_t level) {
    std::shared_ptr<CChDecoder> decoder = DecoderInSlot(displaySlot(channel));
    if (!decoder) return kStatusEngineFailed;
    return decoder->SetBrightness(level);
}

// Empty slots count neither as failed nor as succeeded; with no channel at all, CombineStatus gets
// 0 and 0.
uint32_t CAVDataProc::SetShowInfo(int32_t flag) {
    uint32_t failed = 0;
    uint32_t succeeded = 0;
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        std::shared_ptr<CChDecoder> decoder = DecoderInSlot(static_cast<int32_t>(slot));
        if (!decoder) continue;
        if (decoder->SetShowInfo(flag) == 0) {
            ++succeeded;
        } else {
            ++failed;
        }
    }
    return CSystems::CombineStatus(failed, succeeded);
}

// A single-source stream ignores the channel number and takes the lowest occupied slot; with
// channels in slots 3 and 7 that is slot 3.
std::shared_ptr<CChDecoder> CAVDataProc::pictureSource(int32_t channel) const {
    if (!traits().singleSource) return DecoderForChannel(channel);
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        std::shared_ptr<CChDecoder> decoder = DecoderInSlot(static_cast<int32_t>(slot));
        if (decoder) return decoder;
    }
    return nullptr;
}

int CAVDataProc::GetVideoSize(int32_t *width, int32_t *height, int32_t channel) {
    std::shared_ptr<CChDecoder> decoder = pictureSource(channel);
    return decoder ? decoder->GetVideoSize(width, height) : 0;
}

int CAVDataProc::GetVideoImage(uint8_t *buffer, int32_t channel, int32_t *width, int32_t *height) {
    std::shared_ptr<CChDecoder> decoder = pictureSource(channel);
    return decoder ? decoder->GetVideoImage(buffer, width, height) : 0;
}

uint32_t CAVDataProc::SetRate(int32_t interval) {
    // Stored before the timer answers, so PacingInterval() gives the last value asked for, even a
    // refused one: -1 reads back as 4294967295.
    m_pacingInterval.store(static_cast<uint32_t>(interval));
    m_timer.SetCallback(&CAVDataProc::pacingTick, reinterpret_cast<uintptr_t>(this));
    // A negative interval becomes a period far beyond any timer's range and is refused.
    // The pacing flag is the timer's own state: whatever start or stop came last decides it.
    return m_timer.Start(static_cast<uint32_t>(interval));
}

// Takes no engine lock and only posts messages, so a StopDecoder waiting for a tick is held up
// briefly at most. self stays valid because the destructor stops the timer before anything else.
void CAVDataProc::pacingTick(uintptr_t self) {
    auto *engine = reinterpret_cast<CAVDataProc *>(self);
    for (uint32_t slot = 0; slot < kPacedSlots; ++slot) {
        std::shared_ptr<CChDecoder> decoder = engine->DecoderInSlot(static_cast<int32_t>(slot));
        if (decoder && decoder->IsRunning()) decoder->PostMessage(kMsgDecode);
    }
}

void CAVDataProc::SetNotifyWindow(void *window, uint32_t message) {
    m_notifyWindow.store(window);
    m_notifyMessage.store(message);
}

// Each byte is widened to a 32-bit value. Like the label and the notify window, the settings reach
// only channels created afterwards.
void CAVDataProc::SetChannelSettings(const uint8_t settings[6]) {
    CScopedLock lock(&m_engineLock);
    for (int i = 0; i < 6; ++i) m_settings[i] = settings[i];
}

void CAVDataProc::SetChannelLabel(const char *label) {
    CScopedLock lock(&m_engineLock);
    std::memset(m_label, 0, sizeof m_label);
    // Copies at most 15 characters; the memset before it supplies the final zero for longer
    // labels. A null label leaves the text empty.
    if (label != nullptr) std::strncpy(m_label, label, sizeof m_label - 1);
}

void CAVDataProc::PauseAll(uint32_t flag) {
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        std::shared_ptr<CChDecoder> decoder = DecoderInSlot(static_cast<int32_t>(slot));
        if (decoder) decoder->SetPause(flag);
    }
}

bool CAVDataProc::NewestPictureTime(uint8_t *) const { return false; }

void CAVDataProc::ClearInput() {
    CScopedLock lock(&m_engineLock);
    m_inputUsed.store(0);
}

bool CAVDataProc::IsChannelThread() const {
    platform::MutexLocker lock(m_slotLock);
    for (const auto &decoder : m_slots) {
        if (decoder && decoder->IsWorkerThread()) return true;
    }
    return false;
}

uint32_t CAVDataProc::HeldBytes() const { return m_inputUsed.load(); }

uint64_t CAVDataProc::LastVideoTimestamp() {
    // The cutter's state is changed by WriteBuffer under this lock, so the timestamp is read under
    // it too.
    CScopedLock lock(&m_engineLock);
    return m_cutter.lastVideoTimestamp;
}

}  // namespace kalmo
