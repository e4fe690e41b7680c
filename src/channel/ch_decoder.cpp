// CChDecoder: channel set-up, worker thread and its message loop.
#include "channel/ch_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "system/process_values.h"
#include "system/status.h"
#include "system/systems.h"

namespace kalmo {

namespace {
constexpr uint32_t kStopWaitMs = 500;
// Until the decode steps exist, an idle pass waits this long for the next message.
constexpr uint32_t kIdleWaitMs = 20;

constexpr bool isInfoStreamType(uint32_t type) {
    return type == 0x1000201 || type == 0x1000202 || type == 0x1000204;
}
}  // namespace

CChDecoder::CChDecoder() { m_queue.SetCapacity(kVideoQueueBytes); }

CChDecoder::~CChDecoder() { Stop(); }

void CChDecoder::SetStreamType(uint32_t streamType, uint32_t subType) {
    m_streamType = streamType;
    m_subType = subType;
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
    // Applied to the audio decoder once channel audio exists.
    m_volume.store(volume);
}

uint32_t CChDecoder::Start(void *window, uint32_t liveMode) {
    m_window = window;
    m_stopRequested.store(false);
    m_pictureWidth.store(0);
    m_pictureHeight.store(0);
    m_liveMode = liveMode;
    if (m_thread.started()) return kStatusAlready;
    return StartWorkerThread(
        m_thread, [this] { threadMain(); }, [this] { threadInit(); });
}

uint32_t CChDecoder::Stop() {
    if (m_thread.isCurrent()) return kStatusEngineFailed;  // the worker cannot join itself
    m_running.store(false);
    if (!m_thread.started()) return 0;
    m_stopRequested.store(true);
    m_thread.post(kMsgQuit);
    if (!m_thread.join(kStopWaitMs)) {
        // A thread cannot be ended from outside without leaving its locks behind; the loop
        // ends at its next pass, so the wait goes on until then.
        platform::debugOutput("++++++++++++++++CChDecoder::Stop waiting for the decode thread++++++++++++++++\n");
        m_thread.join(platform::Thread::kInfinite);
    }
    return 1;
}

void CChDecoder::RequestStop() {
    m_stopRequested.store(true);
    m_thread.post(kMsgQuit);
}

bool CChDecoder::PostMessage(uint32_t message, uintptr_t first, uintptr_t second) {
    if (!m_running.load()) return false;
    return m_thread.post(message, first, second);
}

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
    const uint32_t mode = processValues().bufferingMode.load();
    if (mode == 0) m_targetDepth.store(5);
    if (mode == 1) m_targetDepth.store(15);
}

void CChDecoder::threadMain() {
    bool quit = false;
    while (!quit) {
        platform::ThreadMessage message;
        if (m_thread.peek(&message, true)) {
            handleMessage(message, &quit);
        } else {
            runStep();
        }
        platform::yieldThread();
    }
    std::vector<uint8_t>().swap(m_pictureBuffer);
    m_running.store(false);
}

void CChDecoder::handleMessage(const platform::ThreadMessage &message, bool *quit) {
    m_messagesHandled.fetch_add(1);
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

void CChDecoder::runStep() {
    // The decode and pacing steps are not built yet: the frames stay queued and the thread
    // sleeps until the next message.
    m_thread.waitMessage(kIdleWaitMs);
}

void CChDecoder::InputAudioFrame(const uint8_t *, uint32_t, uint32_t, uint64_t) { m_audioFrames.fetch_add(1); }

void CChDecoder::AppendAudioBytes(const uint8_t *, uint32_t) { m_audioFrames.fetch_add(1); }

uint32_t CChDecoder::OpenSound() { return kStatusEngineFailed; }

uint32_t CChDecoder::CloseSound() {
    m_soundOpen.store(false);
    return 0;
}

uint32_t CChDecoder::SetMute(int32_t) { return kStatusEngineFailed; }

void CChDecoder::SetRegion(int32_t left, int32_t right, int32_t top, int32_t bottom) {
    std::lock_guard<std::mutex> lock(m_displayLock);
    m_region[0] = left;
    m_region[1] = right;
    m_region[2] = top;
    m_region[3] = bottom;
}

void CChDecoder::GetRegion(int32_t out[4]) const {
    std::lock_guard<std::mutex> lock(m_displayLock);
    std::copy(m_region, m_region + 4, out);
}

uint32_t CChDecoder::SetOsd(int32_t, const char *, int32_t, int32_t) { return kStatusEngineFailed; }

uint32_t CChDecoder::SetBrightness(int32_t) { return kStatusEngineFailed; }

uint32_t CChDecoder::SetShowInfo(int32_t flag) {
    if (!isInfoStreamType(m_streamType)) return kStatusNotSupported;
    m_showInfo.store(flag);
    return 0;
}

int CChDecoder::GetVideoSize(int32_t *width, int32_t *height) {
    const int32_t w = m_pictureWidth.load();
    const int32_t h = m_pictureHeight.load();
    const bool known = w != 0;
    if (width != nullptr) *width = known ? w : 0;
    if (height != nullptr) *height = known ? h : 0;
    return known ? 1 : 0;
}

int CChDecoder::GetVideoImage(uint8_t *) { return 0; }

void CChDecoder::Step(uint32_t forward) {
    m_forward.store(forward);
    PostMessage(kMsgDecode);
    m_stepRequest.store(1);
}

void CChDecoder::ResetQueue() { m_queue.Reset(); }

}  // namespace kalmo
