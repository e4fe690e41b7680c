// CChDecoder: channel set-up, worker thread, decode steps and pacing.
#include "channel/ch_decoder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <new>

#include "channel/pacing.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/window_system.h"
#include "system/status.h"
#include "system/systems.h"
#include "system/tag_words.h"

namespace kalmo {

namespace {

// Limit of the first wait in Stop. Once it passes, the stop is counted as late and Stop goes on
// waiting without a limit.
constexpr uint32_t kStopWaitMs = 500;
// With 451 or more frames waiting, presentOneFrame drops frames until it takes a key frame or only
// kCatchUpKeep remain. Starting at 451 with no key frame and no new arrivals, 446 frames go and 5
// stay.
constexpr uint32_t kCatchUpDepth = 451;  // from this depth, other streams skip to a key frame
constexpr uint32_t kCatchUpKeep = 5;
constexpr int32_t kMinPictureWidth = 101;
constexpr int kFirstPictureTries = 5;
constexpr uint32_t kPausedRedrawMs = 40;
constexpr uint32_t kEmptyQueueMs = 10;
constexpr uint32_t kVideoEarlyMs = 20;
constexpr uint32_t kNoDeltaMs = 30;
constexpr size_t kKeyWordOffset = 23;  // other streams: a key frame with a non-zero word here starts the display
constexpr uint32_t kAudioUnitBytes = 2048;
constexpr uint32_t kAudioUnitCount = 1024;
constexpr uint32_t kCloseSoundMs = 5;  // between stopping the frame buffer and closing the output

// Shared by all channels of the process: the first channel whose queue runs empty uses up the
// notice for the others.
std::atomic<bool> g_queueEmptyNoticeSent{false};
std::atomic<uint32_t> g_queueEmptyNotices{0};
std::atomic<uint32_t> g_lateStops{0};

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 01 02 00
// 00 gives 513. Four readable bytes are the caller's duty.
uint32_t readLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Starts on the wave output path, so m_audio is set before any stream type is given. The path
// keeps references to m_audioBuffer and m_wavePlayer, which must stay declared before m_audio to
// exist by then.
CChDecoder::CChDecoder() : m_audio(std::make_unique<WaveOutputPath>(m_audioBuffer, m_wavePlayer)) {
    m_audioBuffer.Init(kAudioUnitBytes, kAudioUnitCount);
    m_wavePlayer.SetSource(&m_audioBuffer);
    m_audioClock = m_audio->Clock();
}

// The worker is joined first, because its steps use the sound path and its clock. Only then does
// the path let go of its output, and the ring is emptied last.
CChDecoder::~CChDecoder() {
    Stop();
    {
        platform::MutexLocker lock(m_soundLock);
        ChannelSoundLine("CloseAudioDecoder start", this);
        m_audio->End();
        ChannelSoundLine("CloseAudioDecoder end", this);
    }
    m_audioBuffer.Reset();
}

void CChDecoder::SetStreamType(uint32_t streamType, uint32_t subType) {
    m_streamType = streamType;
    m_subType = subType;
    m_traits = &TraitsOfStream(streamType);
    m_subTraits = &TraitsOfSubType(subType);
    // The sound path follows from the type; set before the channel starts, so nothing uses the
    // one replaced.
    if (m_traits->waveFormat == kWaveFormatPlayer) {
        m_audio = std::make_unique<PlayerPath>(this);
    } else {
        m_audio = std::make_unique<WaveOutputPath>(m_audioBuffer, m_wavePlayer);
    }
    // A clock belongs to its path: PlayerClock reads the handle inside its PlayerPath by
    // reference. The old clock therefore has to be replaced together with the path, which also
    // drops one bound earlier through SetAudioClock.
    platform::MutexLocker clock(m_clockLock);
    m_audioClock = m_audio->Clock();
}

void CChDecoder::SetProcessValues(const ProcessValues *values) {
    m_values = values;
    m_video.SetShowInfoDefault(values != nullptr ? &values->defaultShowInfo : nullptr);
}

void CChDecoder::SetChannelLabel(const char *label) {
    std::memset(m_label, 0, sizeof m_label);
    // Copies at most 15 characters; the memset above leaves the last byte zero, so a longer label
    // is cut but still terminated.
    if (label != nullptr) std::strncpy(m_label, label, sizeof m_label - 1);
}

void CChDecoder::SetStartDateTime(const uint32_t block[6]) {
    for (int i = 0; i < 6; ++i) m_startDateTime[i] = block[i];
    for (int i = 0; i < 3; ++i) m_startDateBytes[i] = static_cast<uint8_t>(block[i]);
}

void CChDecoder::SetNotifyWindow(void *window, uint32_t message) {
    m_notifyWindow = window;
    m_notifyMessage = message;
}

// The value is stored even while the sound is closed, since OpenSound passes it on in its Opening.
// Storing and applying under one lock keeps an open on another thread from using an outdated
// volume.
void CChDecoder::SetVolume(uint32_t volume) {
    platform::MutexLocker lock(m_soundLock);
    m_volume.store(volume);
    m_audio->SetVolume(volume);
}

// Null puts back the clock of the current sound path, so the steps have a clock to ask in either
// case.
void CChDecoder::SetAudioClock(std::shared_ptr<AudioClock> clock) {
    if (!clock) clock = m_audio->Clock();
    platform::MutexLocker lock(m_clockLock);
    m_audioClock = std::move(clock);
}

// Returns its own shared pointer, so a step can go on using the clock after the lock is released,
// even if SetAudioClock replaces it meanwhile.
std::shared_ptr<AudioClock> CChDecoder::audioClock() {
    platform::MutexLocker lock(m_clockLock);
    return m_audioClock;
}

void CChDecoder::ResetQueueEmptyNoticeForTests() { g_queueEmptyNoticeSent.store(false); }

uint32_t CChDecoder::QueueEmptyNoticesSent() { return g_queueEmptyNotices.load(); }

uint32_t CChDecoder::LateStops() { return g_lateStops.load(); }

// The stop flag and the event are cleared before the thread exists. The event is a manual-reset
// one and stays set after a stop: left that way, each pause of the new worker would return at
// once, and a raised flag would end its loop before the first pass. A non-zero liveMode selects
// liveStep, 0 selects fileStep.
uint32_t CChDecoder::Start(void *window, uint32_t liveMode) {
    if (m_thread.started()) return kStatusAlready;  // nothing changed
    m_video.Begin(window, m_slot);
    m_stopRequested.store(false);
    m_stopEvent.reset();
    m_liveMode = liveMode;
    return StartWorkerThread(
        m_thread, [this] { threadMain(); }, [this] { threadInit(); });
}

// Clearing m_running first makes PostMessage refuse new work. The flag then ends the loop at its
// next check, and the event cuts short a pause in progress, so the worker does not sleep out its
// interval. Without a thread only m_running changes.
void CChDecoder::RequestStop() {
    m_running.store(false);
    if (!m_thread.started()) return;
    m_stopRequested.store(true);
    m_video.Silence();
    m_stopEvent.set();
    m_thread.post(kMsgQuit);
    // Whatever is still queued for the output would go on playing until the join.
    platform::MutexLocker lock(m_soundLock);
    m_audio->SetMute(true);
}

bool CChDecoder::Join(uint32_t limitMs) {
    if (m_thread.isCurrent()) return false;
    return m_thread.join(limitMs);
}

uint32_t CChDecoder::Stop() {
    if (m_thread.isCurrent()) return kStatusEngineFailed;  // the worker cannot join itself
    RequestStop();
    if (!m_thread.started()) return 0;
    if (!m_thread.join(kStopWaitMs)) {
        // Only a client's sink or window procedure can hold the worker this long. A thread
        // cannot be ended from outside without leaving its locks behind, so the wait goes on.
        g_lateStops.fetch_add(1);
        platform::trace("CChDecoder::Stop: decode thread of slot %u still busy after %u ms\n", m_slot, kStopWaitMs);
        m_thread.join(platform::Thread::kInfinite);
    }
    return 1;
}

bool CChDecoder::PostMessage(uint32_t message, uintptr_t first, uintptr_t second) {
    if (!m_running.load()) return false;
    // A decode request only wakes the loop: one waiting is enough, however many frames arrive.
    if (message == kMsgDecode && m_decodeRequestPending.exchange(true)) return true;
    if (m_thread.post(message, first, second)) return true;
    // Lowered again because nothing was queued: left raised, later decode requests would return
    // true without posting anything.
    if (message == kMsgDecode) m_decodeRequestPending.store(false);
    return false;
}

// Only the stop event ends the sleep early; a posted message waits until it is over. Once the
// event is set, each further call returns false at once.
bool CChDecoder::pause(uint32_t ms) { return !m_stopEvent.wait(ms); }

// Runs on the worker before its creator returns, so the channel counts as running at once.
void CChDecoder::threadInit() {
    m_video.AllocateFrameBuffer();
    m_running.store(true);
    m_video.SetLastDrawTick(platform::tickCount());
    const uint32_t mode = m_values != nullptr ? m_values->bufferingMode.load() : 0;
    // Modes other than 0 and 1 leave the depth as it was. liveStep compares the queue with this
    // depth to choose its sleep.
    if (mode == 0) m_targetDepth.store(5);
    if (mode == 1) m_targetDepth.store(15);
}

void CChDecoder::threadMain() {
    bool quit = false;
    // A requested stop ends the loop at once, whatever messages are still queued before the quit.
    while (!quit && !m_stopRequested.load()) {
        platform::ThreadMessage message;
        if (m_thread.peek(&message, true)) {
            handleMessage(message, &quit);  // a pass with a message runs no step
        } else if (m_liveMode != 0) {
            liveStep();
        } else {
            fileStep();
        }
        platform::yieldThread();
    }
    m_video.End();
    m_running.store(false);
}

void CChDecoder::handleMessage(const platform::ThreadMessage &message, bool *quit) {
    m_messagesHandled.fetch_add(1);
    // Lowered as soon as the message is taken, so a frame arriving from here on can post a new
    // request.
    if (message.message == kMsgDecode) m_decodeRequestPending.store(false);
    switch (message.message) {
    case kMsgOpenSound:
        OpenSound();
        break;
    case kMsgCloseSound:
        CloseSound();
        break;
    case kMsgQuit:
        m_video.FreeFrameBuffer();
        *quit = true;
        break;
    case kMsgVolume:
        SetVolume(static_cast<uint32_t>(message.lparam));
        break;
    default:
        break;  // decode requests and the file engine's notices only wake the loop
    }
}

// The depth is read after the picture has taken its frame from the queue, so the sleep is chosen
// from what is still waiting.
void CChDecoder::liveStep() {
    presentOneFrame();
    const int32_t depth = static_cast<int32_t>(m_video.Queue().Count());
    const int32_t target = static_cast<int32_t>(m_targetDepth.load());
    pause(pacing::LiveSleepMs(depth, target, m_previousTimestamp, m_nextTimestamp));
}

// Decides whether the next queued frame is shown in this pass. A paused channel without a step
// request only redraws the last picture. Otherwise the frame is due by its timestamp delta and the
// time since the last draw, and while playing the audio position can hold it back or force it.
// Every early return leaves the queue untouched, so the same frame is considered again.
void CChDecoder::fileStep() {
    const bool paused = m_pause.load() != 0;
    const bool stepping = m_stepRequest.load() != 0;
    if (paused && !stepping) {
        m_video.Show(m_previousTimestamp, true);
        pause(kPausedRedrawMs);
        return;
    }
    const uint32_t delta = pacing::FrameDeltaUs(m_previousTimestamp, m_nextTimestamp);
    const int32_t rate = m_rateExponent.load();
    if (m_video.Queue().Count() == 0) {
        // The pair describes the last decoded frame. It is cleared so that the audio check does
        // not measure the next frames against timestamps from before the gap.
        m_pairCurrent.store(0);
        m_pairNext.store(0);
        pause(kEmptyQueueMs);
        return;
    }
    const uint32_t now = platform::tickCount();
    // For example, a last draw at 0xFFFFFFF0 and a current tick of 0x10 give 32 ms.
    const uint32_t elapsed = now - m_video.LastDrawTick();  // unsigned: wraps with the tick count
    // A step while paused is due at once, whatever time has passed, and skips the audio check
    // below.
    bool due = (paused && stepping) || pacing::FrameDue(delta, elapsed, paused, rate);
    std::shared_ptr<AudioClock> clock = audioClock();
    if (!paused) {
        uint64_t first = 0, second = 0;
        clock->GetPts(&first, &second);
        switch (pacing::CheckAudioPosition(paused, m_forward.load() != 0, rate, first, second, m_pairCurrent.load(),
                                           m_pairNext.load())) {
        case pacing::kVideoEarly:
            pause(kVideoEarlyMs);
            return;
        case pacing::kVideoLate:
            due = true;
            break;
        case pacing::kNoOpinion:
            break;
        }
    }
    if (!due) {
        pause(1);
        platform::yieldThread();
        return;
    }
    const int32_t queuedAudio = clock->QueuedFrames();
    uint32_t lead = 0;
    // Moves the last draw back by the lead, so that elapsed time counted from it comes out longer:
    // now 1000 with a lead of 15 gives 985. m_audioSeen is updated only afterwards, so the call
    // that first finds queued audio still sees false.
    if (pacing::DrawTickLeadMs(queuedAudio, m_audioSeen, &lead)) m_video.SetLastDrawTick(now - lead);
    if (queuedAudio > 0) m_audioSeen = true;
    presentOneFrame();
    // Cleared only after a frame was tried. A step requested while the queue is empty returns
    // earlier and stays pending until a frame arrives.
    m_stepRequest.store(0);
    // A delta of 0 gives no interval to pace by, so a fixed sleep takes its place.
    if (delta == 0) pause(kNoDeltaMs);
}

// For H.264 the frame is taken inside firstPicture or decodeNext. For other streams it is taken
// here, because its tag and bytes decide whether the display may start; until then, frames that
// cannot start it are taken and dropped.
void CChDecoder::presentOneFrame() {
    if (m_traits->h264) {
        if (!m_video.Showing()) {
            firstPicture(nullptr);
        } else if (m_video.Queue().Count() != 0) {
            decodeNext(nullptr);
        }
        return;
    }
    if (m_video.Queue().Count() == 0) sendQueueEmptyNotice();
    Frame frame;
    if (m_video.Queue().Count() < kCatchUpDepth) {
        if (!m_video.Take(&frame)) return;
    } else {
        // Catch up: skip to a key frame while more than a few frames wait.
        bool key = false;
        while (m_video.Queue().Count() > kCatchUpKeep && m_video.Take(&frame)) {
            key = IsKeyFrameTag(frame.tag);
            if (key) break;
        }
        // No key frame was found, so the frames taken are dropped undecoded and the next pass goes
        // on with the few left.
        if (!key) return;
    }
    const bool key = IsKeyFrameTag(frame.tag);
    // The length test comes before the read: the word covers bytes 23 to 26, so the frame needs at
    // least 27.
    const bool startsDisplay =
        key && frame.length >= kKeyWordOffset + 4 && readLe32(m_video.Bytes() + kKeyWordOffset) != 0;
    if (startsDisplay && !m_video.Showing()) {
        firstPicture(&frame);
    } else if (m_video.Showing()) {
        decodeNext(&frame);  // the frame just taken is the one decoded
    }
}

// Tries to start the display and leaves Showing unset on each failure, so a later step tries again
// with another frame. A frame already taken, by the caller or here, is not put back.
void CChDecoder::firstPicture(const Frame *given) {
    if (!m_video.MakeDecoder()) return;  // retried at the next step
    if (!m_video.HasFrameBuffer()) return;
    Frame frame;
    if (given != nullptr) {
        frame = *given;
    } else {
        bool taken = false;
        // Up to five tries with a pause of 1 ms after each failure; a stop request ends them at
        // once.
        for (int attempt = 0; attempt < kFirstPictureTries && !taken; ++attempt) {
            taken = m_video.Take(&frame);
            if (!taken && !pause(1)) return;
        }
        if (!taken) return;
    }
    int32_t width = 0, height = 0;
    // False on the first call, when the decoder has been given nothing that could be pending.
    // Later calls ask for a pending picture first, and decode the taken frame only if there is
    // none.
    const bool again = m_decodeCount++ != 0;
    bool picture = again && m_video.DecodePending(&width, &height);
    uint32_t offset = 0;
    if (!picture && m_video.CodedPicture(frame, &offset)) picture = m_video.Decode(frame, offset, &width, &height);
    if (!picture || width < kMinPictureWidth) return;
    if (!m_video.StartShowing(width, height)) return;
    m_video.Show(frame.timestamp, false);
    audioClock()->Clear();
    const uint64_t interval = pacing::FirstPictureInterval(frame.timestamp, frame.next);
    m_previousTimestamp = frame.timestamp;
    // A next timestamp of 0 means unknown and is estimated: a frame at 1000000 with an interval of
    // 40000 gives 1040000.
    m_nextTimestamp = frame.next != 0 ? frame.next : frame.timestamp + interval;
}

// First shows a picture the decoder still holds, under the previous frame's timestamp. With no
// given frame that is the whole step, and the queue keeps its frames. A given frame has already
// left the queue, so it is decoded in the same call or it would be lost.
void CChDecoder::decodeNext(const Frame *given) {
    int32_t width = 0, height = 0;
    if (m_video.DecodePending(&width, &height)) {
        m_video.Show(m_previousTimestamp, false);
        if (given == nullptr) return;
    }
    Frame frame;
    if (given != nullptr) {
        frame = *given;
    } else if (!m_video.Take(&frame)) {
        return;
    }
    uint32_t offset = 0;
    if (!m_video.CodedPicture(frame, &offset)) return;  // skipped undecoded
    // The timestamps below advance even when this yields no picture, so pacing follows the stream
    // and not only the pictures shown.
    if (m_video.Decode(frame, offset, &width, &height)) m_video.Show(frame.timestamp, false);
    const uint64_t interval = pacing::DecodeInterval(frame.timestamp, frame.next);
    m_previousTimestamp = frame.timestamp;
    m_nextTimestamp = frame.next != 0 ? frame.next : frame.timestamp + interval;
    // Kept for the audio check in fileStep, while the clock receives the same two values.
    m_pairCurrent.store(frame.timestamp);
    m_pairNext.store(m_nextTimestamp);
    audioClock()->SetPts(frame.timestamp, m_nextTimestamp);
}

void CChDecoder::sendQueueEmptyNotice() {
    if (m_traits->h264) return;  // these streams never send it
    bool expected = false;
    // The exchange lets exactly one caller through, even when several channels run empty together.
    if (!g_queueEmptyNoticeSent.compare_exchange_strong(expected, true)) return;  // once per process
    g_queueEmptyNotices.fetch_add(1);
    intptr_t result = 0;
    platform::sendWindowMessage(m_notifyWindow, m_notifyMessage, kNoticeQueueEmpty, 0, &result);
}

void CChDecoder::InputAudioFrame(const uint8_t *frame, uint32_t length, uint32_t codec, uint64_t timestamp) {
    m_audioFrames.fetch_add(1);
    m_audio->Input(frame, length, codec, timestamp);
}

void CChDecoder::AppendAudioBytes(const uint8_t *data, uint32_t length) {
    m_audioFrames.fetch_add(1);
    m_audioBuffer.Write(data, length);
}

// Returns 0 in every case. A negative wave index means there is no sound to open, and the channel
// stays closed. The ring is emptied before the output opens, so no old sound is played, and starts
// to be active only after it. m_soundOpen says that the open was carried out; AudioDevice tells
// whether a device plays.
uint32_t CChDecoder::OpenSound() {
    platform::MutexLocker lock(m_soundLock);
    if (m_soundOpen.load()) return 0;
    m_audioBuffer.Reset();
    m_waveIndex = WaveFormatOf(*m_traits, *m_subTraits);
    if (m_waveIndex < 0) return 0;
    AudioPath::Opening how;
    how.waveIndex = m_waveIndex;
    how.volume = m_volume.load();
    how.liveMode = m_liveMode;
    how.bufferingMode = m_values != nullptr ? m_values->bufferingMode.load() : 0;
    m_audio->Open(how);
    m_audioBuffer.SetActive(true);
    m_soundOpen.store(true);
    return 0;
}

// The ring is stopped and emptied before the output closes, with a short sleep between. The sound
// lock is held throughout, so volume, mute and open calls wait until the close is done.
uint32_t CChDecoder::CloseSound() {
    platform::MutexLocker lock(m_soundLock);
    if (!m_soundOpen.load()) return 0;
    m_audioBuffer.SetActive(false);
    m_audioBuffer.Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(kCloseSoundMs));
    m_audio->Close();
    m_soundOpen.store(false);
    return 0;
}

// On either path the mute lasts no longer than the next open: the wave output is unmuted there,
// and the player path opens a new decoder.
uint32_t CChDecoder::SetMute(int32_t mute) {
    platform::MutexLocker lock(m_soundLock);
    m_audio->SetMute(mute != 0);
    return 0;
}

uint32_t CChDecoder::AudioDevice() const { return m_audio->Device(); }

uint32_t CChDecoder::SetShowInfo(int32_t flag) {
    if (!m_traits->showInfo) return kStatusNotSupported;
    m_showInfo.store(flag);
    return 0;
}

int CChDecoder::GetVideoImage(uint8_t *buffer, int32_t *width, int32_t *height) {
    if (buffer == nullptr || width == nullptr || height == nullptr) return 0;
    if (!m_traits->snapshots) return 0;
    return m_video.Snapshot(buffer, width, height);
}
void CChDecoder::Step(uint32_t forward) {
    m_forward.store(forward);
    PostMessage(kMsgDecode);
    m_stepRequest.store(1);
}

void CChDecoder::StopFileAudio(int32_t value) { QO_AUDIO_StopFileAudio(m_audio->DecoderHandle(), value); }

// Clears both places whatever the path; on the wave output path the decoder handle is 0.
void CChDecoder::ClearAudio() {
    m_audioBuffer.Reset();
    QO_AUDIO_AudioDecClear(m_audio->DecoderHandle());
}

// The pair goes with the frames it came from, so the audio check does not compare new frames with
// the old position.
void CChDecoder::ResetQueue() {
    m_video.Queue().Reset();
    m_pairCurrent.store(0);
    m_pairNext.store(0);
}

}  // namespace kalmo
