// CChDecoder: channel set-up, worker thread, decode steps and pacing.
#include "channel/ch_decoder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <new>

#include "channel/pacing.h"
#include "channel/picture_sink.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/window_system.h"
#include "system/status.h"
#include "system/systems.h"
#include "system/tag_words.h"

namespace kalmo {

namespace {

constexpr uint32_t kStopWaitMs = 500;
constexpr uint32_t kCatchUpDepth = 451;  // from this depth, other streams skip to a key frame
constexpr uint32_t kCatchUpKeep = 5;
constexpr int32_t kMinPictureWidth = 101;
constexpr int kFirstPictureTries = 5;
constexpr uint32_t kPausedRedrawMs = 40;
constexpr uint32_t kEmptyQueueMs = 10;
constexpr uint32_t kVideoEarlyMs = 20;
constexpr uint32_t kNoDeltaMs = 30;
constexpr uint32_t kFrameHeaderBytes = 24;  // then the extension block, then the coded picture
constexpr size_t kKeyWordOffset = 23;  // other streams: a key frame with a non-zero word here starts the display
constexpr uint32_t kAudioUnitBytes = 2048;
constexpr uint32_t kAudioUnitCount = 1024;
constexpr uint32_t kCloseSoundMs = 5;  // between stopping the frame buffer and closing the output

std::atomic<bool> g_queueEmptyNoticeSent{false};
std::atomic<uint32_t> g_queueEmptyNotices{0};
std::atomic<uint32_t> g_lateStops{0};

uint64_t packSize(int32_t width, int32_t height) {
    return static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32 | static_cast<uint32_t>(height);
}

uint32_t readLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

CChDecoder::CChDecoder() : m_audio(std::make_unique<WaveOutputPath>(m_audioBuffer, m_wavePlayer)) {
    m_queue.SetCapacity(kVideoQueueBytes);
    m_audioBuffer.Init(kAudioUnitBytes, kAudioUnitCount);
    m_wavePlayer.SetSource(&m_audioBuffer);
    m_audioClock = m_audio->Clock();
}

CChDecoder::~CChDecoder() {
    Stop();
    {
        platform::MutexLocker lock(m_soundLock);
        ChannelSoundLine("CloseAudioDecoder start", this);
        m_audio->End();
        ChannelSoundLine("CloseAudioDecoder end", this);
    }
    m_audioBuffer.Reset();
    m_decoder.reset();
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
    platform::MutexLocker clock(m_clockLock);
    m_audioClock = m_audio->Clock();
}

void CChDecoder::SetProcessValues(const ProcessValues *values) {
    m_values = values;
    m_mainRenderer.SetShowInfoDefault(values != nullptr ? &values->defaultShowInfo : nullptr);
}

void CChDecoder::SetChannelLabel(const char *label) {
    std::memset(m_label, 0, sizeof m_label);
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

void CChDecoder::SetVolume(uint32_t volume) {
    platform::MutexLocker lock(m_soundLock);
    m_volume.store(volume);
    m_audio->SetVolume(volume);
}

void CChDecoder::SetAudioClock(std::shared_ptr<AudioClock> clock) {
    if (!clock) clock = m_audio->Clock();
    platform::MutexLocker lock(m_clockLock);
    m_audioClock = std::move(clock);
}

std::shared_ptr<AudioClock> CChDecoder::audioClock() {
    platform::MutexLocker lock(m_clockLock);
    return m_audioClock;
}

void CChDecoder::ResetQueueEmptyNoticeForTests() { g_queueEmptyNoticeSent.store(false); }

uint32_t CChDecoder::QueueEmptyNoticesSent() { return g_queueEmptyNotices.load(); }

uint32_t CChDecoder::LateStops() { return g_lateStops.load(); }

uint32_t CChDecoder::Start(void *window, uint32_t liveMode) {
    if (m_thread.started()) return kStatusAlready;  // nothing changed
    m_window = window;
    m_stopRequested.store(false);
    m_stopEvent.reset();
    m_rendererStarted.store(false);
    m_pictureSize.store(0);
    m_liveMode = liveMode;
    return StartWorkerThread(
        m_thread, [this] { threadMain(); }, [this] { threadInit(); });
}

void CChDecoder::RequestStop() {
    m_running.store(false);
    if (!m_thread.started()) return;
    m_stopRequested.store(true);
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
    if (message == kMsgDecode) m_decodeRequestPending.store(false);
    return false;
}

bool CChDecoder::pause(uint32_t ms) { return !m_stopEvent.wait(ms); }

// Runs on the worker before its creator returns, so the channel counts as running at once.
void CChDecoder::threadInit() {
    if (m_pictureBuffer.empty()) {
        try {
            m_pictureBuffer.resize(kPictureBufferBytes);
        } catch (const std::bad_alloc &) {
            // Without a picture buffer every decode step does nothing.
        }
    }
    m_running.store(true);
    m_lastDrawTick.store(platform::tickCount());
    const uint32_t mode = m_values != nullptr ? m_values->bufferingMode.load() : 0;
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
    {
        SnapshotLocker guard(m_snapshotLock);
        stopRenderer();
    }
    std::vector<uint8_t>().swap(m_pictureBuffer);
    m_running.store(false);
}

void CChDecoder::handleMessage(const platform::ThreadMessage &message, bool *quit) {
    m_messagesHandled.fetch_add(1);
    if (message.message == kMsgDecode) m_decodeRequestPending.store(false);
    switch (message.message) {
    case kMsgOpenSound:
        OpenSound();
        break;
    case kMsgCloseSound:
        CloseSound();
        break;
    case kMsgQuit:
        std::vector<uint8_t>().swap(m_pictureBuffer);
        *quit = true;
        break;
    case kMsgVolume:
        SetVolume(static_cast<uint32_t>(message.lparam));
        break;
    default:
        break;  // decode requests and the file engine's notices only wake the loop
    }
}

void CChDecoder::liveStep() {
    presentOneFrame();
    const int32_t depth = static_cast<int32_t>(m_queue.Count());
    const int32_t target = static_cast<int32_t>(m_targetDepth.load());
    pause(pacing::LiveSleepMs(depth, target, m_previousTimestamp, m_nextTimestamp));
}

void CChDecoder::fileStep() {
    const bool paused = m_pause.load() != 0;
    const bool stepping = m_stepRequest.load() != 0;
    if (paused && !stepping) {
        showPicture(m_previousTimestamp, true);
        pause(kPausedRedrawMs);
        return;
    }
    const uint32_t delta = pacing::FrameDeltaUs(m_previousTimestamp, m_nextTimestamp);
    const int32_t rate = m_rateExponent.load();
    if (m_queue.Count() == 0) {
        m_pairCurrent.store(0);
        m_pairNext.store(0);
        pause(kEmptyQueueMs);
        return;
    }
    const uint32_t now = platform::tickCount();
    const uint32_t elapsed = now - m_lastDrawTick.load();  // unsigned: wraps with the tick count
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
    if (pacing::DrawTickLeadMs(queuedAudio, m_audioSeen, &lead)) m_lastDrawTick.store(now - lead);
    if (queuedAudio > 0) m_audioSeen = true;
    presentOneFrame();
    m_stepRequest.store(0);
    if (delta == 0) pause(kNoDeltaMs);
}

bool CChDecoder::takeFrame(Frame *frame) {
    if (m_pictureBuffer.empty()) return false;
    return m_queue.Get(m_pictureBuffer.data(), static_cast<uint32_t>(m_pictureBuffer.size()), &frame->length,
                       &frame->tag, &frame->timestamp, &frame->next) == 1;
}

void CChDecoder::presentOneFrame() {
    if (m_traits->h264) {
        if (!m_rendererStarted.load()) {
            firstPicture(nullptr);
        } else if (m_queue.Count() != 0) {
            decodeNext(nullptr);
        }
        return;
    }
    if (m_queue.Count() == 0) sendQueueEmptyNotice();
    Frame frame;
    if (m_queue.Count() < kCatchUpDepth) {
        if (!takeFrame(&frame)) return;
    } else {
        // Catch up: skip to a key frame while more than a few frames wait.
        bool key = false;
        while (m_queue.Count() > kCatchUpKeep && takeFrame(&frame)) {
            key = IsKeyFrameTag(frame.tag);
            if (key) break;
        }
        if (!key) return;
    }
    const bool key = IsKeyFrameTag(frame.tag);
    const bool startsDisplay =
        key && frame.length >= kKeyWordOffset + 4 && readLe32(m_pictureBuffer.data() + kKeyWordOffset) != 0;
    if (startsDisplay && !m_rendererStarted.load()) {
        firstPicture(&frame);
    } else if (m_rendererStarted.load()) {
        decodeNext(&frame);  // the frame just taken is the one decoded
    }
}

bool CChDecoder::codedPicture(const Frame &frame, uint32_t *offset) const {
    const uint8_t *bytes = m_pictureBuffer.data();
    if (frame.length < kFrameHeaderBytes || bytes[2] != 'd' || bytes[3] != 'c') return false;
    const uint32_t extension = static_cast<uint32_t>(bytes[12]) | static_cast<uint32_t>(bytes[13]) << 8;
    if (frame.length < kFrameHeaderBytes + extension) return false;
    *offset = kFrameHeaderBytes + extension;
    return true;
}

bool CChDecoder::decodeFrame(const Frame &frame, uint32_t offset, int32_t *width, int32_t *height) {
    *width = 0;
    *height = 0;
    SnapshotLocker guard(m_snapshotLock);
    const bool picture =
        DecodeVideo(m_decoder.get(), m_pictureBuffer.data() + offset, frame.length - offset, width, height) != nullptr;
    if (m_decoder && m_decoder->LastDecodeFailed()) m_decodeErrors.fetch_add(1);
    return picture;
}

bool CChDecoder::decodePending(int32_t *width, int32_t *height) {
    *width = 0;
    *height = 0;
    SnapshotLocker guard(m_snapshotLock);
    return DecodeVideo(m_decoder.get(), nullptr, 0, width, height) != nullptr;
}

void CChDecoder::firstPicture(const Frame *given) {
    if (m_decoder == nullptr) {
        CDecoder *created = CreateVideoDecoder(1, 255, 255, 4);  // retried at the next step on failure
        if (created == nullptr) return;
        SnapshotLocker guard(m_snapshotLock);
        m_decoder.reset(created);
    }
    if (m_pictureBuffer.empty()) return;
    Frame frame;
    if (given != nullptr) {
        frame = *given;
    } else {
        bool taken = false;
        for (int attempt = 0; attempt < kFirstPictureTries && !taken; ++attempt) {
            taken = takeFrame(&frame);
            if (!taken && !pause(1)) return;
        }
        if (!taken) return;
    }
    int32_t width = 0, height = 0;
    const bool again = m_decodeCount++ != 0;
    bool picture = again && decodePending(&width, &height);
    uint32_t offset = 0;
    if (!picture && codedPicture(frame, &offset)) picture = decodeFrame(frame, offset, &width, &height);
    if (!picture || width < kMinPictureWidth) return;
    {
        SnapshotLocker guard(m_snapshotLock);  // renderer and size change together
        if (!startRenderer(width, height)) return;
        m_rendererStarted.store(true);
        m_pictureSize.store(packSize(width, height));
    }
    showPicture(frame.timestamp, false);
    audioClock()->Clear();
    const uint64_t interval = pacing::FirstPictureInterval(frame.timestamp, frame.next);
    m_previousTimestamp = frame.timestamp;
    m_nextTimestamp = frame.next != 0 ? frame.next : frame.timestamp + interval;
}

void CChDecoder::decodeNext(const Frame *given) {
    int32_t width = 0, height = 0;
    if (decodePending(&width, &height)) {
        showPicture(m_previousTimestamp, false);
        if (given == nullptr) return;
    }
    Frame frame;
    if (given != nullptr) {
        frame = *given;
    } else if (!takeFrame(&frame)) {
        return;
    }
    uint32_t offset = 0;
    if (!codedPicture(frame, &offset)) return;  // skipped undecoded
    if (decodeFrame(frame, offset, &width, &height)) showPicture(frame.timestamp, false);
    const uint64_t interval = pacing::DecodeInterval(frame.timestamp, frame.next);
    m_previousTimestamp = frame.timestamp;
    m_nextTimestamp = frame.next != 0 ? frame.next : frame.timestamp + interval;
    m_pairCurrent.store(frame.timestamp);
    m_pairNext.store(m_nextTimestamp);
    audioClock()->SetPts(frame.timestamp, m_nextTimestamp);
}

void CChDecoder::showPicture(uint64_t timestamp, bool repeat) {
    if (m_decoder == nullptr) return;
    int32_t width = 0, height = 0;
    const void *picture;
    {
        SnapshotLocker guard(m_snapshotLock);
        picture = GetVideoPicture(m_decoder.get(), &width, &height, wantsPlanar());
    }
    if (picture == nullptr || width <= 0 || height <= 0) return;
    // A renderer that can no longer draw (display mode changed, window on another monitor) is
    // reconfigured as for a new picture size.
    Renderer *renderer = m_renderer.load();
    const bool restart = renderer != nullptr && renderer->NeedsReconfigure();
    if (!m_rendererStarted.load() || m_pictureSize.load() != packSize(width, height) || restart) {
        if (repeat && !restart) return;  // a redraw never restarts the renderer for a new size
        SnapshotLocker guard(m_snapshotLock);
        stopRenderer();
        if (!startRenderer(width, height)) return;
        m_rendererStarted.store(true);
        m_pictureSize.store(packSize(width, height));
        // The renderer in use may have changed: fetch the picture in its form.
        picture = GetVideoPicture(m_decoder.get(), &width, &height, wantsPlanar());
        if (picture == nullptr) return;
    }
    draw(picture, width, height, timestamp, repeat);
}

bool CChDecoder::wantsPlanar() const { return m_form.load() == PictureForm::Planar420; }

bool CChDecoder::startRenderer(int32_t width, int32_t height) {
    // The main renderer if it can draw this size into this window, else the fallback.
    Renderer *renderer = &m_mainRenderer;
    PictureForm form = m_mainRenderer.Reconfigure(m_window, width, height);
    if (form == PictureForm::None) {
        renderer = &m_fallbackRenderer;
        form = m_fallbackRenderer.Reconfigure(m_window, width, height);
    }
    m_renderer.store(renderer);
    m_form.store(form);
    m_fallback.store(renderer == &m_fallbackRenderer);
    m_rendererStarts.fetch_add(1);
    return form != PictureForm::None;
}

void CChDecoder::stopRenderer() {
    // Both, whichever drew: the main one repaints the window, and the fallback's objects would
    // only hold video memory the main renderer may need (it makes them again when it draws).
    m_mainRenderer.Release();
    m_fallbackRenderer.Release();
    m_renderer.store(nullptr);
    m_rendererStarted.store(false);
}

void CChDecoder::draw(const void *picture, int32_t width, int32_t height, uint64_t timestamp, bool repeat) {
    if (m_stopRequested.load()) return;  // a stopping channel shows nothing more
    Renderer *renderer = m_renderer.load();
    if (renderer == nullptr) return;
    RendererPicture taken;
    taken.width = width;
    taken.height = height;
    const bool planar = wantsPlanar();
    if (planar) {
        const auto *planes = static_cast<const Qo264DecPicture *>(picture);
        for (int i = 0; i < 3; ++i) taken.plane[i] = planes->plane[i];
        taken.pitch[0] = planes->luma_pitch;
        taken.pitch[1] = taken.pitch[2] = planes->chroma_pitch;
    } else {
        taken.plane[0] = static_cast<const uint8_t *>(picture);
        taken.pitch[0] = width * 2;
    }
    ShownPicture shown;
    shown.window = m_window;
    shown.slot = static_cast<int32_t>(m_slot);
    shown.format = planar ? 2 : 1;
    shown.width = width;
    shown.height = height;
    for (int i = 0; i < 3; ++i) {
        shown.plane[i] = taken.plane[i];
        shown.pitch[i] = taken.pitch[i];
    }
    shown.timestamp = timestamp;
    shown.repeat = repeat;
    // A redraw carries the number of the picture it repeats.
    shown.sequence = repeat ? m_sequence.load() : m_sequence.fetch_add(1) + 1;
    if (!repeat) m_picturesShown.fetch_add(1);
    PublishPicture(shown);

    if (renderer->Caps().notesDrawTime) m_lastDrawTick.store(platform::tickCount());
    renderer->Draw(taken);
}

void CChDecoder::sendQueueEmptyNotice() {
    if (m_traits->h264) return;  // these streams never send it
    bool expected = false;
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

int32_t CChDecoder::WaveFormatIndex(uint32_t streamType, uint32_t subType) {
    return WaveFormatOf(TraitsOfStream(streamType), TraitsOfSubType(subType));
}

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

uint32_t CChDecoder::SetMute(int32_t mute) {
    platform::MutexLocker lock(m_soundLock);
    m_audio->SetMute(mute != 0);
    return 0;
}

uint32_t CChDecoder::AudioDevice() const { return m_audio->Device(); }

void CChDecoder::SetRegion(int32_t left, int32_t right, int32_t top, int32_t bottom) {
    {
        platform::MutexLocker lock(m_displayLock);
        m_region[0] = left;
        m_region[1] = right;
        m_region[2] = top;
        m_region[3] = bottom;
    }
    m_mainRenderer.SetMarkRect(left, right, top, bottom);
}

void CChDecoder::GetRegion(int32_t out[4]) const {
    platform::MutexLocker lock(m_displayLock);
    std::copy(m_region, m_region + 4, out);
}

uint32_t CChDecoder::SetOsd(int32_t enable, const char *text, int32_t corner, int32_t colour) {
    return m_mainRenderer.SetOsd(enable, text, corner, colour);
}

uint32_t CChDecoder::SetBrightness(int32_t level) { return m_mainRenderer.SetBrightness(level); }

uint32_t CChDecoder::SetShowInfo(int32_t flag) {
    if (!m_traits->showInfo) return kStatusNotSupported;
    m_showInfo.store(flag);
    return 0;
}

int CChDecoder::GetVideoSize(int32_t *width, int32_t *height) {
    const uint64_t size = m_pictureSize.load();
    const int32_t w = static_cast<int32_t>(size >> 32);
    const int32_t h = static_cast<int32_t>(size & 0xFFFFFFFFu);
    const bool known = w != 0;
    if (width != nullptr) *width = known ? w : 0;
    if (height != nullptr) *height = known ? h : 0;
    return known ? 1 : 0;
}

CChDecoder::Stats CChDecoder::GetStats() const {
    Stats stats;
    stats.picturesShown = m_picturesShown.load();
    stats.rendererStarts = m_rendererStarts.load();
    stats.fallback = m_fallback.load();
    const uint64_t size = m_pictureSize.load();
    stats.width = static_cast<int32_t>(size >> 32);
    stats.height = static_cast<int32_t>(size & 0xFFFFFFFFu);
    stats.decodeErrors = m_decodeErrors.load();
    stats.rendererMode = stats.fallback ? 0 : m_mainRenderer.Mode();  // a failed start may leave a mode behind
    stats.fallbackFormat = m_fallbackRenderer.SourceFormatCode();
    return stats;
}

int CChDecoder::GetVideoImage(uint8_t *buffer, int32_t *width, int32_t *height) {
    if (buffer == nullptr || width == nullptr || height == nullptr) return 0;
    if (!m_traits->snapshots) return 0;
    // Size, renderer and picture are read together: the worker changes them only under this lock.
    SnapshotLocker guard(m_snapshotLock);
    int32_t w = 0, h = 0;
    if (GetVideoSize(&w, &h) == 0 || !m_rendererStarted.load()) return 0;
    Renderer *renderer = m_renderer.load();
    if (renderer == nullptr) return 0;
    // The decoder's planar picture, for renderers that snapshot by converting it.
    RendererPicture planar;
    int32_t pw = 0, ph = 0;
    const auto *planes = static_cast<const Qo264DecPicture *>(GetVideoPicture(m_decoder.get(), &pw, &ph, true));
    if (planes != nullptr && pw == w && ph == h) {
        for (int i = 0; i < 3; ++i) planar.plane[i] = planes->plane[i];
        planar.pitch[0] = planes->luma_pitch;
        planar.pitch[1] = planar.pitch[2] = planes->chroma_pitch;
        planar.width = w;
        planar.height = h;
    }
    return renderer->ReadBack(planar, buffer, width, height);
}

void CChDecoder::Step(uint32_t forward) {
    m_forward.store(forward);
    PostMessage(kMsgDecode);
    m_stepRequest.store(1);
}

void CChDecoder::ResetQueue() {
    m_queue.Reset();
    m_pairCurrent.store(0);
    m_pairNext.store(0);
}

}  // namespace kalmo
