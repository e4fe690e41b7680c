// CAVFileProce: open, growing files, the reading thread, start, close, play control and the
// play-status notifications.
#include "file/av_file_proce.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

#include "file/file_faults.h"
#include "live/frame_cutter.h"
#include "live/region.h"
#include "platform/debug_output.h"
#include "system/status.h"

namespace kalmo {

namespace {

// Derived from the shared buffer size: 307200 / 12 = 25600. Both this and the tick's chunk must
// stay within m_readBuffer, because readChunk() writes straight into it.
constexpr uint32_t kReadingChunk = kReadBufferBytes / 12;  // 25600 bytes per read of the reading thread
constexpr uint32_t kTickChunk = kReadBufferBytes / 3;      // 102400 bytes per tick
// Below the tick's 25, so the reading thread stops at ten queued frames while a tick may still
// read on to twenty-five.
constexpr uint32_t kReadingDepth = 10;                     // frames a played channel may hold
constexpr uint32_t kTickDepth = 25;
constexpr uint32_t kStepQueuedFrames = 6;  // a forward step with as many queued only shows one
// readAndFeed() reads this many bytes beyond the frame but passes only the frame itself on.
constexpr uint32_t kLookAhead = 256;       // read past a frame that is read and fed
constexpr size_t kLargestFeedableFrame = kMaxVideoFrameBytes;
constexpr uint32_t kDamagedHeadSkip = 12;
constexpr uint32_t kDamagedSearches = 64;  // damaged key frames passed over by one search
// Equals 314572.8 bytes. readChunk() also uses it as the smallest expected length for which it
// pauses to buffer at all.
constexpr double kBufferingResume = 0.3 * 1048576;  // bytes ahead that end buffering (reading thread)
constexpr double kTickBufferingResume = 1048576;
constexpr uint32_t kPassMs = 10;
constexpr uint32_t kEndSleepMs = 500;
constexpr uint32_t kOffsetSeekSettleMs = 200;
constexpr uint32_t kIndexSeekSettleMs = 100;
constexpr uint32_t kStopSleepMs = 60;
constexpr uint32_t kStopTimerSleepMs = 300;
constexpr uint32_t kReadinessPolls = 20;  // the try-file thread looks at the file every 20th pass
constexpr uint32_t kSoundChannels = 16;
constexpr int32_t kStepAudioStop = 2;  // the audio decoder's file audio, while stepping
constexpr uint32_t kTickedSlots = 4;
// Entry i starts at byte 100 + 40 * i of the description, so entry 2 starts at 180.
constexpr size_t kEntryOffset = 100;
constexpr size_t kEntryBytes = 40;
constexpr size_t kPalFlagOffset = 53;
constexpr size_t kStandardOffset = 36;

// The engine whose callback this thread is running directly (a client calling back in).
thread_local const CAVFileProce *t_directCallbackOf = nullptr;

// Frames per second of a stream entry's frame-rate code, NTSC and PAL.
constexpr int32_t kEntryFps[6][2] = {{30, 25}, {15, 12}, {8, 6}, {4, 3}, {2, 1}, {1, -2}};

struct Size {
    int32_t width, height;
};
// Indexed by byte 2 of a stream entry. VideoSize() checks that the index is at most 3 before it
// looks here.
constexpr Size kPalSizes[4] = {{704, 576}, {704, 288}, {352, 288}, {176, 144}};
constexpr Size kNtscSizes[4] = {{720, 480}, {720, 240}, {320, 240}, {160, 120}};

// 0 means no expected length was given and 3 means the open is still deferred, so neither counts
// as a file that is being written.
bool growingLength(uint32_t expected) { return expected != 0 && expected != kExpectedDeferred; }

}  // namespace

CAVFileProce::CAVFileProce() {
    platform::debugOutput("+++++++++++++CAVFileProce::CAVFileProce++++++++++++++\n");
    {
        // An allocation failure is caught here and leaves the buffer empty, so construction still
        // succeeds. readAndFeed() tests for the empty buffer before it uses it.
        platform::MutexLocker lock(m_readerLock);
        try {
            m_readBuffer.assign(kReadBufferBytes, 0);
            m_bufferAllocated = true;
        } catch (const std::bad_alloc &) {
            m_readBuffer.clear();  // Valid() reports it; the open then fails
        }
    }
    // The engine's address travels as an integer and onTick() turns it back. The callback may be
    // set this early because tick() returns at once while m_playing is not set.
    m_live.FrameTimer().SetCallback(&CAVFileProce::onTick, reinterpret_cast<uintptr_t>(this));
}

CAVFileProce::~CAVFileProce() {
    char line[160];
    std::snprintf(line, sizeof line, "+++++++++++++CAVFileProce::~CAVFileProce1 m_hThreadTryFile=%" PRIxPTR "++++++++++++++\n",
                  m_tryFileWaiting.load() ? reinterpret_cast<uintptr_t>(&m_tryFile) : uintptr_t{0});
    platform::debugOutput(line);
    // Joins the try-file and reading threads without a time limit, since both work on members that
    // are destroyed right after this.
    Close(platform::Thread::kInfinite);
    platform::debugOutput("+++++++++++++CAVFileProce::~CAVFileProce2++++++++++++++\n");
}

void CAVFileProce::SetProcessValues(ProcessValues *values) {
    m_values = values;
    m_live.SetProcessValues(values);
}

void CAVFileProce::SetGrowing() {
    // The engine and the reader each hold the expected length. Both copies change under the reader
    // lock so that the engine's growing-file checks and the reader's usable length agree.
    platform::MutexLocker lock(m_readerLock);
    m_expected.store(kExpectedDeferred);
    m_reader.SetExpectedLength(kExpectedDeferred);
}

void CAVFileProce::RegisterCallback(NotifyCallback callback, uintptr_t user) {
    platform::MutexLocker lock(m_callbackLock);
    m_callback.function = callback;
    m_callback.user = user;
}

// Returns function and user value as one copy taken under the lock, so a concurrent
// RegisterCallback() cannot pair a new function with an old user value. The lock is free again
// before the client is called.
CAVFileProce::Callback CAVFileProce::callback() const {
    platform::MutexLocker lock(m_callbackLock);
    return m_callback;
}

// Hands the call to CSystems instead of making it here. readChunk() and endOfPlayback() get here
// with the reader lock held, where calling the client directly would let it call back into an
// engine that is in the middle of a read.
void CAVFileProce::notify(uint32_t code, uintptr_t value) {
    const Callback target = callback();
    if (target.function == nullptr) return;  // nobody to tell
    CSystems::instance().Post(nullptr, 0, target.function, target.user, code, value);
}

// Runs the client's function on this thread, because the value is a pointer. The pair is on this
// stack frame, so the client may use it only until it returns.
void CAVFileProce::notifyDirect(uint32_t code, const uint8_t *dateTime) {
    const Callback target = callback();
    if (target.function == nullptr) return;
    const uintptr_t pair[2] = {code, reinterpret_cast<uintptr_t>(dateTime)};
    // Saved and put back so that nesting works: when a callback of engine A makes engine B call
    // its client, the thread counts as A's again once B's callback has returned.
    const CAVFileProce *outer = t_directCallbackOf;
    t_directCallbackOf = this;
    try {
        target.function(target.user, pair);
    } catch (...) {
        // a client's exception ends at the engine
    }
    t_directCallbackOf = outer;
}

// True on the threads that closing this engine would join, and inside one of its direct callbacks.
// On such a thread a wait for the engine's end would be a wait for itself.
bool CAVFileProce::OnOwnThread() const {
    return t_directCallbackOf == this || m_tryFile.isCurrent() || m_readingThread.isCurrent() ||
           m_live.IsChannelThread();
}

// True after the full time, false as soon as the stop event is set.
bool CAVFileProce::sleepUnlessClosing(uint32_t ms) { return !m_stopEvent.wait(ms); }

// Takes the fullest played channel, not the sum. Reading is therefore throttled by whichever
// channel has most waiting, and 0 means that no played channel with a decoder has a frame left to
// show.
uint32_t CAVFileProce::MostQueuedFrames() const {
    uint32_t most = 0;
    for (uint32_t channel = 0; channel < kFileChannels; ++channel) {
        if (!played(channel)) continue;
        std::shared_ptr<CChDecoder> decoder = m_live.DecoderInSlot(static_cast<int32_t>(channel));
        if (decoder && decoder->VideoQueue().Count() > most) most = decoder->VideoQueue().Count();
    }
    return most;
}

// The byte count of the fullest played channel. The step functions use it to relate the read
// position to the picture on screen, which lags behind by what is queued.
uint32_t CAVFileProce::MostQueuedBytes() const {
    uint32_t most = 0;
    for (uint32_t channel = 0; channel < kFileChannels; ++channel) {
        if (!played(channel)) continue;
        std::shared_ptr<CChDecoder> decoder = m_live.DecoderInSlot(static_cast<int32_t>(channel));
        if (!decoder) continue;
        const uint32_t bytes = decoder->VideoQueue().GetStats().queuedBytes;
        if (bytes > most) most = bytes;
    }
    return most;
}

// ---- Open, growing files, start ----

uint32_t CAVFileProce::OpenVideoFileEx(const char *path, uint32_t *channelMask) {
    CScopedLock control(&m_controlLock);
    return openLocked(path, channelMask);
}

// Needs the control lock, which OpenVideoFileEx() and the try-file thread take before calling. A
// null path reuses the one kept by an earlier call, which is how a deferred open is completed
// later.
uint32_t CAVFileProce::openLocked(const char *path, uint32_t *channelMask) {
    platform::debugOutput("+++++++++++++++CAVFileProce::OpenVideoFileEx++++++++++++++++++++\n");
    if (path != nullptr) m_path = path;
    uint32_t mask = kUnknownChannelMask;
    uint32_t subType = 0;
    uint32_t interval = 0;
    {
        platform::MutexLocker reader(m_readerLock);
        const uint32_t status = m_reader.Open(m_path.c_str(), &mask);
        if (status != 0) return status;
        // Leaves m_opened unset, which is what later lets SetFileLengthRP3() start the try-file
        // thread. The reader has parsed no header yet, so there is no mask, sub-type or interval
        // to pass on.
        if (m_expected.load() == kExpectedDeferred) return 0;  // only the path is kept
        subType = m_reader.GetSubType();
        interval = m_reader.GetFrameInterval();
        // Taken inside the reader lock, in that order. startLocked() and VideoSize() copy
        // m_description under this lock alone, so they need not wait for a read in progress.
        platform::MutexLocker lock(m_callbackLock);
        m_reader.GetDescription(m_description);
    }
    if (channelMask != nullptr) *channelMask = mask;
    // The engine works with channels 0 to 3 (15 is bits 0 to 3) whatever the header says. The
    // file's own mask goes out only through the parameter.
    m_channelMask.store(15);
    notify(kPlayOpened, 15);
    // Being non-zero from here on, this lets Pause() through and makes Close() join the reading
    // thread, so it is set before that thread is started.
    m_DataType.store(kFileStreamType);
    // Both intervals start equal, which means normal pace. SetFrameInterval() and OpenSound()
    // compare them to decide whether sound may be heard.
    m_nominalInterval.store(interval);
    m_currentInterval.store(interval);
    m_live.SetStreamType(kFileStreamType, subType);

    // The first key frame, found on a stream of its own; without one the reader stays put.
    if (!FileOpenFails(m_path, kFileFaultScan) && m_scan.open(m_path)) {
        uint8_t dateTime[8] = {};
        int64_t offset = 0;
        if (FindFirstKeyFrame(m_scan, dateTime, &offset) == 1) {
            {
                platform::MutexLocker reader(m_readerLock);
                m_reader.Seek(offset, 0);
                // Has to follow the reader's move, since bufferingCaughtUp() and endOfPlayback()
                // work from this stored position and not from the reader's.
                m_readPosition.store(m_reader.Tell());
            }
            m_scan.seek(offset, platform::File::Origin::Begin);
            m_firstKeyOffset.store(offset);
            notify(kPlayFirstKeyFrame, static_cast<uintptr_t>(offset));
        }
    }
    // A second open finds the thread running and does not start another. If the start failed the
    // flag stays false and the next open tries again. The thread idles until m_playing is set.
    if (!m_readingStarted) {
        m_readingStarted = m_readingThread.start([this] {
            platform::debugOutput("RFThread Start\n");
            readingThread();
            platform::debugOutput("RFThread Exit \n");
        });
    }
    m_opened.store(true);
    return 0;
}

// Three outcomes: while a try-file thread waits the call is ignored, with a file already open only
// the length changes, and otherwise a thread is started that opens the file once enough of it is
// there.
uint32_t CAVFileProce::SetFileLengthRP3(uint32_t length) {
    platform::debugOutput("++++++++++++CAVFileProce::SetFileLengthRP3+++++++++++++++\n");
    CScopedLock control(&m_controlLock);
    if (m_tryFileWaiting.load()) return 0;  // the first length given decides
    {
        platform::MutexLocker reader(m_readerLock);
        m_expected.store(length);
        m_reader.SetExpectedLength(length);
    }
    // Once a file is open the length only moves the end.
    if (m_opened.load() || length == kExpectedDeferred || m_closing.load()) return 0;
    m_tryFile.join(platform::Thread::kInfinite);  // a try-file thread whose open failed has ended
    // Set before the thread starts. The thread clears the flag itself, and setting it afterwards
    // could overwrite that and leave it on with nobody waiting.
    m_tryFileWaiting.store(true);
    if (StartWorkerThread(m_tryFile, [this] { tryFileBody(); }) != 0) {
        m_tryFileWaiting.store(false);
        return kStatusCreateThread;
    }
    return 0;
}

// Waits for the file to become ready, then does what the client asked for earlier in a fixed
// order: open, start, return to the last position, pause, set the rate. The closing flag is tested
// again between these steps, so a close need not wait for the whole sequence.
void CAVFileProce::tryFileBody() {
    platform::debugOutput("StartFileDecoderPlay Start \n");
    bool ready = false;
    for (uint32_t pass = 0; !ready; ++pass) {
        platform::ThreadMessage message;
        if (m_tryFile.peek(&message, true)) {
            if (message.message == kMsgQuit) break;
            continue;  // other messages are dropped
        }
        // Covers a close that posted no quit message.
        if (m_closing.load()) break;
        // Pass 0 looks at once. Afterwards, with passes of about 10 ms, the file is checked about
        // every 200 ms, while messages are still answered within one pass.
        if (pass % kReadinessPolls == 0) {
            platform::MutexLocker reader(m_readerLock);
            ready = m_reader.IsReady();
        }
        if (!ready) m_tryFile.waitMessage(kPassMs);
    }
    m_tryFileWaiting.store(false);  // on its own now; the engine still joins it
    if (ready && !m_closing.load()) {
        platform::trace("FileDownloadSize > 20K\n");
        // Held until the sequence is finished so that no other control call slips in between.
        // SeekByOffset() and StepForward() take the same lock again on this thread, so it has to
        // be one that its owner may re-enter.
        CScopedLock control(&m_controlLock);
        uint32_t mask = 0;
        // Closing counts as status 0 here, and the branch below tests the flag again, so a close
        // at this moment causes neither a failure notification nor a start.
        const uint32_t status = m_closing.load() ? 0 : openLocked(nullptr, &mask);
        if (status != 0) {
            notify(kPlayOpenFailed, status);
        } else if (!m_closing.load()) {
            platform::trace("StartPlayingEx m_hWndRP3\n");
            void *windows[kFileChannels];
            // A separate copy is needed because startLocked() may still have to store the windows:
            // it would then copy m_hWndRP3 onto itself.
            std::memcpy(windows, m_hWndRP3, sizeof windows);
            startLocked(windows);
            const int32_t position = m_values != nullptr ? m_values->lastPosition.load() : 0;
            if (!m_closing.load() && position > 0) SeekByOffset(position, 0);
            const int32_t lastPause = m_values != nullptr ? m_values->lastPause.load() : 0;
            // A paused channel would show nothing after the seek, so one forward step puts up the
            // picture at the restored position.
            if (!m_closing.load() && lastPause == 1) {
                pauseEngine(1);
                StepForward();
            }
            // A rate set before the start reached no decoder, because none existed. Applying it
            // again passes it to the ones just created.
            if (!m_closing.load() && m_rate.load() != 0) applyRate(m_rate.load(), m_direction.load());
        }
    }
    platform::debugOutput("StartFileDecoderPlay Exit \n");
}

uint32_t CAVFileProce::StartPlay(void *const windows[kFileChannels]) {
    CScopedLock control(&m_controlLock);
    return startLocked(windows);
}

// Needs the control lock. With an expected length set, the first call only stores the windows and
// returns 0 without playing; the next call does the real start. A client's StartPlay() and the
// try-file thread can therefore arrive in either order.
uint32_t CAVFileProce::startLocked(void *const windows[kFileChannels]) {
    if (m_expected.load() != 0 && !m_windowsKept) {
        // The deferred open starts with these.
        std::memcpy(m_hWndRP3, windows, sizeof m_hWndRP3);
        m_windowsKept = true;
        return 0;
    }
    if (m_playing.load()) return kStatusAlready;
    int64_t usable = 0;
    {
        platform::MutexLocker reader(m_readerLock);
        usable = m_reader.GetLength();
        m_reader.GetTimes(m_startTime, m_endTime, nullptr);
    }
    const uint32_t expected = m_expected.load();
    // A file with an expected length reports that length, not the smaller usable one that reading
    // stops at.
    notify(kPlayLength, expected != 0 ? static_cast<uintptr_t>(expected) : static_cast<uintptr_t>(usable));
    // Sent directly because the value is an address. The reader lock has been released by now, so
    // a client that calls back in from here can reach the reader.
    notifyDirect(kPlayStartTime, m_startTime);
    notifyDirect(kPlayEndTime, m_endTime);
    m_live.SetChannelSettings(m_startTime);
    m_live.SetNotifyWindow(nullptr, 0);

    int32_t fps[kFileChannels] = {};
    uint8_t description[kFileHeaderBytes];
    {
        platform::MutexLocker lock(m_callbackLock);
        std::memcpy(description, m_description, sizeof description);
    }
    const uint8_t pal = description[kPalFlagOffset];
    for (uint32_t i = 0; i < kFileChannels; ++i) {
        const uint8_t *entry = description + kEntryOffset + kEntryBytes * i;
        // The low five bits are the rate code. A byte of 0x21 gives code 1, which is 12 frames per
        // second with a PAL flag of 1 and 15 with 0. Unused entries and codes above 5 keep 0.
        const uint32_t code = entry[1] & 0x1Fu;
        if (entry[0] != 0 && code < 6 && pal <= 1) fps[i] = kEntryFps[code][pal];
    }

    uint32_t failed = 0, succeeded = 0;
    for (uint32_t channel = 0; channel < kSoundChannels; ++channel) {
        if (!played(channel)) continue;
        void *window = windows[channel % kFileChannels];
        // A channel without a window is left out of both counts, so it does not turn the start
        // into a partial failure.
        if (window == nullptr) continue;
        if (m_live.StartDecoderInSlot(static_cast<int32_t>(channel), window) != 0) {
            ++failed;
            continue;
        }
        ++succeeded;
        std::shared_ptr<CChDecoder> decoder = m_live.DecoderInSlot(static_cast<int32_t>(channel));
        if (!decoder) continue;
        decoder->SetFramesPerSecond(static_cast<uint32_t>(fps[channel % kFileChannels]));
        uint8_t record[4];
        bool haveRecord = false;
        {
            platform::MutexLocker reader(m_readerLock);
            haveRecord = m_reader.RegionRecord(static_cast<int32_t>(channel), record);
        }
        if (haveRecord) {
            // The record as a region message's payload: channel mask, then the corner cells.
            uint8_t payload[16] = {};
            // For channel 2 this is 1 << 2 = 4. Bytes 4 and 8 take the first column and row, bytes
            // 7 and 11 the second, so that the parser used for region messages also serves the
            // header's records.
            payload[0] = static_cast<uint8_t>(1u << channel);
            payload[4] = record[0];
            payload[8] = record[1];
            payload[7] = record[2];
            payload[11] = record[3];
            RegionRect rect;
            if (ParseRegionMessage(payload, sizeof payload, channel, kFileStreamType, &rect)) {
                decoder->SetRegion(rect.left, rect.right, rect.top, rect.bottom);
            }
        }
        // OpenSound() found no decoder when the client asked and only kept the request. It can
        // succeed now that the slot has been started.
        if (m_soundRequested[channel].load()) OpenSound(static_cast<int32_t>(channel));
    }
    m_live.SetShowInfo(1);
    const uint32_t status = CSystems::CombineStatus(failed, succeeded);
    if (status != 0) return status;
    // This is the gate for the reading thread and the timer tick. It is opened after the decoders,
    // frame rates and regions are in place, and stays shut when the combined status is not 0.
    m_playing.store(true);
    notify(kPlayStarted, 0);
    return 0;
}

// ---- Reading ----

bool CAVFileProce::bufferingCaughtUp(double margin) {
    // Takes the reader lock itself, so the callers come here without it.
    platform::MutexLocker reader(m_readerLock);
    const int64_t present = m_reader.GetRealLength();
    // With 5000000 bytes present and 4800000 read, 200000 are ahead and the reading thread keeps
    // waiting; at 5200000 present it is 400000 and play resumes. The second condition ends the
    // wait near the file's end, where that much can no longer arrive.
    const double ahead = static_cast<double>(present - m_readPosition.load());
    return ahead > margin || present >= static_cast<int64_t>(m_expected.load());
}

// Keeps the decoders' queues filled, one pass about every 10 ms, until the stop event is set.
// While paused, seeking or not playing, a pass does no reading.
void CAVFileProce::readingThread() {
    platform::debugOutput("CAVFileProce::ReadFileProcess\n");
    while (!m_stopEvent.wait(0)) {
        if (m_buffering.load() && bufferingCaughtUp(kBufferingResume)) {
            notify(kPlayBuffering, 1);
            pauseEngine(0);
            m_buffering.store(false);
        }
        bool ended = false;
        if (m_playing.load() && !m_paused.load() && !m_seeking.load()) {
            const uint32_t queued = MostQueuedFrames();
            bool atEnd = false;
            // The end is looked for only once the queues are empty, so the last pictures are shown
            // before it is raised.
            if (queued < 1) {
                platform::MutexLocker reader(m_readerLock);
                atEnd = m_reader.Tell() >= m_reader.GetLength();
                if (atEnd) ended = endOfPlayback();
            }
            // At the end the thread idles: a seek or new data makes it read again.
            if (!atEnd && queued < kReadingDepth) {
                uint32_t chunk = kReadingChunk;
                // The reader lock is taken anew for each chunk, which lets a seek or a close in
                // between two reads. The seeking flag then ends the loop.
                while (!ended && !m_readStopEvent.wait(0) && !m_seeking.load() &&
                       MostQueuedFrames() < kReadingDepth) {
                    platform::MutexLocker reader(m_readerLock);
                    if (m_reader.Tell() >= m_reader.GetLength()) break;
                    const bool more = readChunk(m_readBuffer.data(), &chunk, &ended);
                    // Fed under the same lock as the read. Otherwise a seek could flush the
                    // decoders in between, and bytes from the old position would arrive after the
                    // flush.
                    if (more && chunk != 0) m_live.WriteBuffer(m_readBuffer.data(), chunk, 0);
                    if (!more || chunk == 0) break;  // nothing more this pass
                }
            }
        }
        // Done outside the reader lock, so that other threads can use the reader during the half
        // second.
        if (ended) endSleep();
        sleepUnlessClosing(kPassMs);
    }
    m_exitedEvent.set();
}

// The reader lock must be held. The result is false when no file is open or when play was just
// paused to buffer; *length becomes the bytes read, and *ended is only ever set to true, so the
// caller has to clear it first.
bool CAVFileProce::readChunk(uint8_t *buffer, uint32_t *length, bool *ended) {
    if (m_reader.Read(buffer, length) == 0) {
        *length = 0;
        return false;  // no file open
    }
    const int64_t position = m_reader.Tell();
    m_readPosition.store(position);
    notify(kPlayPosition, static_cast<uintptr_t>(position));
    if (*length != 0) {
        m_endArmed.store(true);  // new data: a later end is raised again
        return true;
    }
    // No bytes at the usable end is the end of the recording. No bytes before it means that
    // reading has caught up with whoever writes the file.
    if (position >= m_reader.GetLength()) {
        if (endOfPlayback()) *ended = true;
        return true;
    }
    const uint32_t expected = m_expected.load();
    if (growingLength(expected)) {
        notify(kPlayNoData, 0);
        // A shorter file could not get 314573 bytes ahead, so it is not paused: the result stays
        // true and a later pass simply tries again.
        if (static_cast<double>(expected) > kBufferingResume) {
            notify(kPlayBuffering, 0);
            pauseEngine(1);
            // Must come after pauseEngine(), which clears this flag. In the other order nothing
            // would end the pause when data arrives.
            m_buffering.store(true);
            return false;
        }
    }
    return true;
}

bool CAVFileProce::endOfPlayback() {
    const uint32_t expected = m_expected.load();
    if (growingLength(expected) && m_direction.load() == kDirectionForward &&
        m_readPosition.load() < m_reader.GetLength()) {
        return false;  // a growing file only paused for data
    }
    // The exchange lets one caller through. The reading thread, the tick and the step functions
    // can all notice the same end, but it is notified once.
    if (!m_endArmed.exchange(false)) return false;  // raised once until a seek, a step or new data
    if (m_values != nullptr) {
        // tryFileBody() restores these values, so after a complete play the next one starts at the
        // beginning and not paused.
        m_values->lastPause.store(0);
        m_values->lastPosition.store(0);
    }
    notify(kPlayEnd, 0);
    return true;
}

void CAVFileProce::endSleep() { sleepUnlessClosing(kEndSleepMs); }

// ---- Frame timer tick ----

void CAVFileProce::onTick(uintptr_t self) { reinterpret_cast<CAVFileProce *>(self)->tick(); }

// One beat of the frame timer. It tops up the queues when they run low and then tells the first
// four slots to decode; in key-frame mode it searches and shows key frames instead.
void CAVFileProce::tick() {
    if (!m_playing.load() || m_seeking.load()) return;
    if (m_buffering.load() && bufferingCaughtUp(kTickBufferingResume)) {
        pauseEngine(0);
        m_buffering.store(false);
    }
    if (m_paused.load()) {
        // A paused channel still gets a tick, but a different message, and no file data is read
        // for it.
        postToChannels(kMsgTickPaused, 0, kTickedSlots);
        return;
    }
    bool ended = false;
    if (m_keyFrameMode.load()) {
        {
            platform::MutexLocker reader(m_readerLock);
            keyFrameForward(&ended);
        }
        if (ended) endSleep();
        return;
    }
    // The same end test as in the reading thread. Whichever thread gets there first raises the
    // end, and the other one gets false.
    if (MostQueuedFrames() < 1) {
        bool atEnd = false;
        {
            platform::MutexLocker reader(m_readerLock);
            atEnd = m_reader.Tell() >= m_reader.GetLength();
            if (atEnd) ended = endOfPlayback();
        }
        if (ended) endSleep();
        if (atEnd) return;
    }
    if (MostQueuedFrames() < kTickDepth) {
        bool more = true;
        {
            platform::MutexLocker reader(m_readerLock);
            uint32_t length = kTickChunk;
            more = readChunk(m_readBuffer.data(), &length, &ended);
            if (length != 0) m_live.WriteBuffer(m_readBuffer.data(), length, 0);
        }
        if (ended) endSleep();
        // The file is closed or play has just been paused to buffer, so the channels are not asked
        // to decode on this tick.
        if (!more) return;
    }
    postToChannels(kMsgDecode, 0, kTickedSlots);
}

// The reader lock must be held. On success the stream is at the frame's first byte and its length
// fits the read buffer at its largest. The limit on attempts bounds the time a badly damaged file
// can hold the lock.
bool CAVFileProce::findFeedableKeyFrame(bool backward, uint64_t *length) {
    for (uint32_t attempt = 0; attempt < kDamagedSearches; ++attempt) {
        if (m_reader.FindKeyFrame(length, backward) != 1) return false;
        if (*length <= kLargestFeedableFrame) return true;
        // Lengths no frame has: damage. Forward the search goes on a little further; backward
        // it goes on before this head.
        if (!backward) m_reader.Seek(m_reader.Tell() + kDamagedHeadSkip, 0);
    }
    return false;
}

// The reader lock must be held and the stream must be at the frame's first byte. With back set the
// stream returns there afterwards, so that the next backward search begins before this frame.
void CAVFileProce::readAndFeed(uint64_t length, bool back, bool *ended) {
    if (m_readBuffer.empty()) return;
    const uint64_t wanted = length + kLookAhead;
    // A frame of 307000 bytes needs 307256, more than the initial 307200. The buffer then grows
    // once to the largest size, which covers later frames too. Growing may move it, which is why
    // its data is used only under the reader lock.
    if (wanted > m_readBuffer.size()) {
        if (length > kLargestFeedableFrame) return;
        try {
            m_readBuffer.resize(kLargestFeedableFrame + kLookAhead, 0);
        } catch (const std::bad_alloc &) {
            return;
        }
    }
    const int64_t position = m_reader.Tell();
    uint32_t got = static_cast<uint32_t>(wanted);
    readChunk(m_readBuffer.data(), &got, ended);
    if (back) m_reader.Seek(position, 0);
    // A frame cut off by the end of the file is not fed at all.
    if (got < length) return;
    // Only the frame: the bytes after it begin the next one, which is read again later.
    m_live.ClearInput();
    m_live.WriteBuffer(m_readBuffer.data(), static_cast<uint32_t>(length), 0);
}

// The reader lock must be held. Drops what is queued, then feeds one key frame for each slot in
// use and has the channels show a picture. When the key frames run out, what was fed so far is
// still shown.
void CAVFileProce::keyFrameForward(bool *ended) {
    flushChannels();
    const uint32_t count = m_live.InUseSlotCount();
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t length = 0;
        if (!findFeedableKeyFrame(false, &length)) {
            if (endOfPlayback()) *ended = true;
            showOneFrame();
            return;
        }
        const int64_t offset = m_reader.Tell();
        readAndFeed(length, false, ended);
        // Takes back the look-ahead. For a frame of 60000 bytes at 500000 the read went to 560256;
        // the next search has to start at 560000 or it could miss a head that directly follows.
        m_reader.Seek(offset + static_cast<int64_t>(length), 0);
    }
    showOneFrame();
}

// ---- Channels ----

void CAVFileProce::postToChannels(uint32_t message, uintptr_t first, uint32_t slots) {
    for (uint32_t slot = 0; slot < slots; ++slot) {
        std::shared_ptr<CChDecoder> decoder = m_live.DecoderInSlot(static_cast<int32_t>(slot));
        if (decoder && decoder->IsRunning()) decoder->PostMessage(message, first);
    }
}

// Goes by the played channels and does not ask whether the decoder is running, unlike
// postToChannels().
void CAVFileProce::postToPlayed(uint32_t message) {
    for (uint32_t channel = 0; channel < kFileChannels; ++channel) {
        if (!played(channel)) continue;
        std::shared_ptr<CChDecoder> decoder = m_live.DecoderInSlot(static_cast<int32_t>(channel));
        if (decoder) decoder->PostMessage(message);
    }
}

void CAVFileProce::flushChannels() {
    for (uint32_t channel = 0; channel < kFileChannels; ++channel) {
        if (!played(channel)) continue;
        std::shared_ptr<CChDecoder> decoder = m_live.DecoderInSlot(static_cast<int32_t>(channel));
        if (!decoder) continue;
        decoder->ResetQueue();
        decoder->ClearAudio();
    }
}

void CAVFileProce::closeSoundForEngine(int32_t channel, const std::shared_ptr<CChDecoder> &decoder) {
    // Marks only sound that was really open. Reopening later therefore cannot switch on a channel
    // the client had left silent, and repeated steps do not lose the mark.
    if (decoder->SoundOpen()) m_engineClosedSound[channel].store(true);
    decoder->PostMessage(kMsgCloseSound);
}

void CAVFileProce::reopenEngineClosedSound() {
    for (uint32_t channel = 0; channel < kSoundChannels; ++channel) {
        // Clearing the mark while testing it makes sure that a channel is reopened once per
        // closing.
        if (!m_engineClosedSound[channel].exchange(false)) continue;
        std::shared_ptr<CChDecoder> decoder = m_live.DecoderInSlot(static_cast<int32_t>(channel));
        if (decoder) decoder->PostMessage(kMsgOpenSound);
    }
}

void CAVFileProce::showOneFrame() {
    const uint32_t direction = m_stepDirection.load();
    for (uint32_t channel = 0; channel < kFileChannels; ++channel) {
        if (!played(channel)) continue;
        std::shared_ptr<CChDecoder> decoder = m_live.DecoderInSlot(static_cast<int32_t>(channel));
        if (!decoder) continue;
        // Single pictures have no continuous sound to go with them. The mark left here lets
        // resuming play, or leaving key-frame mode, bring it back.
        closeSoundForEngine(static_cast<int32_t>(channel), decoder);
        decoder->Step(direction);
    }
}

// ---- Play control ----

void CAVFileProce::stopFileAudio(int32_t value) {
    for (uint32_t slot = 0; slot < kSoundChannels; ++slot) {
        std::shared_ptr<CChDecoder> decoder = m_live.DecoderInSlot(static_cast<int32_t>(slot));
        if (decoder) decoder->StopFileAudio(value);
    }
}

uint32_t CAVFileProce::Pause(uint32_t flag) {
    CScopedLock control(&m_controlLock);
    if (m_DataType.load() == 0) return kStatusNotSupported;  // no file opened yet
    return pauseEngine(flag);
}

// Takes no control lock, because the reading thread and the timer tick use it too for buffering.
// Clearing the buffering flag means that a pause or resume by the client replaces a wait for data.
uint32_t CAVFileProce::pauseEngine(uint32_t flag) {
    m_paused.store(flag != 0);
    if (m_values != nullptr) m_values->lastPause.store(static_cast<int32_t>(flag));
    m_buffering.store(false);
    m_live.PauseAll(flag);
    // Steps stop the file audio and close the sound, so a plain resume would stay silent. Setting
    // rate 0 restarts the file audio, and the marked sounds are then reopened.
    if (flag == 0 && m_stepMode.load() != 0) {
        // Resuming after single steps: normal speed, and the sound the steps closed.
        m_stepMode.store(0);
        applyRate(0, m_direction.load());
        reopenEngineClosedSound();
        postToChannels(kMsgPauseState, 0, kSoundChannels);
    }
    return 0;
}

uint32_t CAVFileProce::SetRate(int32_t rate) {
    CScopedLock control(&m_controlLock);
    return applyRate(rate, m_direction.load());
}

uint32_t CAVFileProce::SetDirection(int32_t direction) {
    CScopedLock control(&m_controlLock);
    return applyRate(m_rate.load(), direction);
}

// Returns 1 on success, where the other control functions return 0. Negative rates are applied but
// not remembered in the process values.
uint32_t CAVFileProce::applyRate(int32_t rate, int32_t direction) {
    if (rate < -4 || rate > 4) return kStatusBadArgument;
    m_rate.store(rate);
    if (rate >= 0 && m_values != nullptr) m_values->lastRate.store(rate);
    for (uint32_t slot = 0; slot < kSoundChannels; ++slot) {
        std::shared_ptr<CChDecoder> decoder = m_live.DecoderInSlot(static_cast<int32_t>(slot));
        if (!decoder) continue;
        decoder->SetRateExponent(rate);
        decoder->StopFileAudio(rate != 0 ? 1 : 0);
    }
    // Rate 3 forward still decodes normally; rate 4, or the backward direction at whatever rate,
    // shows key frames only.
    const bool keyFrames = rate >= 4 || direction == kDirectionBackward;
    // The direction itself is not kept: a recording file always plays forward.
    if (m_keyFrameMode.exchange(keyFrames) && !keyFrames) reopenEngineClosedSound();
    return 1;
}

uint32_t CAVFileProce::SetFrameInterval(int32_t intervalMs) {
    CScopedLock control(&m_controlLock);
    const bool nominal = static_cast<uint32_t>(intervalMs) == m_nominalInterval.load();
    for (uint32_t channel = 0; channel < kFileChannels; ++channel) {
        if (!played(channel)) continue;
        std::shared_ptr<CChDecoder> decoder = m_live.DecoderInSlot(static_cast<int32_t>(channel));
        if (!decoder) continue;
        const bool closedByEngine = m_engineClosedSound[channel].load();
        // Sound the engine closed earlier still counts as wanted by the client. With a nominal
        // interval of 40, setting 20 closes it with a mark and setting 40 again reopens it.
        if (!decoder->SoundOpen() && !closedByEngine) continue;
        decoder->ClearAudioBuffer();
        if (!nominal) {
            closeSoundForEngine(static_cast<int32_t>(channel), decoder);
        } else if (m_engineClosedSound[channel].exchange(false)) {
            decoder->PostMessage(kMsgOpenSound);
        }
    }
    m_currentInterval.store(static_cast<uint32_t>(intervalMs));
    return m_live.FrameTimer().Start(static_cast<uint32_t>(intervalMs));
}

// Common course of the seeks. The flag stops new reads, the settle time lets a pass under way
// finish, then the move is made. When it fails nothing is flushed, and play goes on with what is
// queued.
bool CAVFileProce::seekReader(uint32_t settleMs, const std::function<bool()> &move) {
    m_seeking.store(true);
    sleepUnlessClosing(settleMs);
    bool moved = false;
    {
        platform::MutexLocker reader(m_readerLock);
        moved = move();
        if (moved) {
            // Flushed under the same lock as the move, so no chunk from the old position can be
            // fed in between.
            m_live.ClearInput();
            flushChannels();
            m_readPosition.store(m_reader.Tell());
            m_endArmed.store(true);
        }
    }
    if (moved) postToPlayed(kMsgPosition);
    // Cleared last, after failures too; while it is set neither the reading thread nor the tick
    // reads.
    m_seeking.store(false);
    return moved;
}

uint32_t CAVFileProce::SeekByOffset(int64_t offset, int32_t origin) {
    CScopedLock control(&m_controlLock);
    uint32_t status = 0;
    seekReader(kOffsetSeekSettleMs, [&]() KALMO_REQUIRES(m_readerLock) {
        status = m_reader.Seek(offset, origin);
        if (status != 0) return false;
        uint64_t length = 0;
        // Decoding can start cleanly only at a key frame, so the reader moves on from the given
        // offset to the next one.
        m_reader.FindKeyFrame(&length, false);  // not found: read on from the offset
        return true;
    });
    return status;
}

uint32_t CAVFileProce::SeekByFrameIndex(int32_t count, bool fromCurrent) {
    CScopedLock control(&m_controlLock);
    uint32_t status = 0;
    seekReader(kIndexSeekSettleMs, [&]() KALMO_REQUIRES(m_readerLock) {
        status = m_reader.SeekToFrameIndex(count, fromCurrent);
        return status == 0;
    });
    return status;
}

uint32_t CAVFileProce::SeekByTime(const uint8_t dateTime[6]) {
    CScopedLock control(&m_controlLock);
    const bool found = seekReader(kOffsetSeekSettleMs, [&]() KALMO_REQUIRES(m_readerLock) {
        return m_reader.SeekToTime(dateTime) == 1;
    });
    return found ? kStatusOk : kStatusEngineFailed;
}

// m_stepMode is 0 in normal play, 1 after a step forward and 2 after one backward. With enough
// frames queued a step just shows the next; otherwise it first reads up to a whole buffer.
uint32_t CAVFileProce::StepForward() {
    CScopedLock control(&m_controlLock);
    m_stepDirection.store(1);
    stopFileAudio(kStepAudioStop);
    // After backward steps the queues hold earlier key frames, which must not be shown as the next
    // picture.
    if (m_stepMode.load() == 2) {
        flushChannels();
    } else if (MostQueuedFrames() >= kStepQueuedFrames) {
        m_stepMode.store(1);
        showOneFrame();
        return 0;
    }
    bool ended = false;
    {
        platform::MutexLocker reader(m_readerLock);
        // Armed again so that a step at the end of the file reports the end even if it was raised
        // before.
        m_endArmed.store(true);
        m_reader.SkipBytes(MostQueuedBytes(), false);
        uint32_t length = kReadBufferBytes;
        readChunk(m_readBuffer.data(), &length, &ended);
        m_live.ClearInput();
        if (length != 0) m_live.WriteBuffer(m_readBuffer.data(), length, 1);  // from a key frame on
    }
    m_stepMode.store(1);
    showOneFrame();
    if (ended) endSleep();
    return 0;
}

// Goes back to an earlier key frame for each slot in use, feeds it and shows it, leaving the
// stream at that frame so that a further step starts before it.
uint32_t CAVFileProce::StepBackward() {
    CScopedLock control(&m_controlLock);
    m_stepDirection.store(0);
    stopFileAudio(kStepAudioStop);
    // What is still queued or held lies behind the picture on screen: measured before the flush.
    const int64_t behind = static_cast<int64_t>(MostQueuedBytes()) + m_live.HeldBytes();
    if (m_stepMode.load() != 2) {
        flushChannels();
        m_stepMode.store(2);
    }
    bool ended = false;
    {
        platform::MutexLocker reader(m_readerLock);
        m_endArmed.store(true);
        const uint32_t count = m_live.InUseSlotCount();
        for (uint32_t i = 0; i < count && !ended; ++i) {
            // SkipBytes() adds 102400 to a backward move. From 1000000 with 160000 bytes queued or
            // held, the search starts at 1000000 - 262400 = 737600, which is behind the picture on
            // screen.
            m_reader.SkipBytes(behind, true);
            uint64_t length = 0;
            if (!findFeedableKeyFrame(true, &length)) {
                ended = endOfPlayback();
                break;
            }
            readAndFeed(length, true, &ended);
        }
    }
    showOneFrame();
    if (ended) endSleep();
    return 0;
}

// ---- Sound and display ----

uint32_t CAVFileProce::OpenSound(int32_t channel) {
    CScopedLock control(&m_controlLock);
    if (channel < 0 || channel >= static_cast<int32_t>(kSoundChannels)) return kStatusBadArgument;
    std::shared_ptr<CChDecoder> decoder = m_live.DecoderForChannel(channel);
    if (!decoder) {
        m_soundRequested[channel].store(true);  // the start opens it
        return kStatusEngineFailed;
    }
    // Sound closed by the engine is still open from the client's view, so asking for it again
    // gives the same answer as an open one.
    if (decoder->SoundOpen() || m_engineClosedSound[channel].load()) return kStatusAlready;
    if (m_currentInterval.load() != m_nominalInterval.load() || m_direction.load() != kDirectionForward ||
        !decoder->IsRunning()) {
        return 0;  // no sound at another pace
    }
    return m_live.OpenSound(channel);
}

uint32_t CAVFileProce::CloseSound(int32_t channel) {
    CScopedLock control(&m_controlLock);
    if (channel < 0 || channel >= static_cast<int32_t>(kSoundChannels)) return kStatusBadArgument;
    // The request and the engine's mark are both withdrawn, so neither a later start nor a resume
    // opens a sound the client has closed.
    m_soundRequested[channel].store(false);
    std::shared_ptr<CChDecoder> decoder = m_live.DecoderForChannel(channel);
    if (!decoder) return kStatusEngineFailed;
    const bool closedByEngine = m_engineClosedSound[channel].exchange(false);
    if (!decoder->SoundOpen() && !closedByEngine) return kStatusSoundNotOpen;
    m_live.CloseSound(channel);
    decoder->ClearAudio();  // what the audio decoder still holds is not heard either
    return 0;
}

uint32_t CAVFileProce::SetVolume(int32_t channel, uint32_t volume) {
    CScopedLock control(&m_controlLock);
    std::shared_ptr<CChDecoder> decoder = m_live.DecoderForChannel(channel);
    if (decoder) {
        // The channel is not range-checked here, so the mask keeps the index within the sixteen
        // marks. Sound the engine has closed for the moment still accepts a volume.
        if (!decoder->SoundOpen() && !m_engineClosedSound[channel & 15].load()) return kStatusSoundNotOpen;
        decoder->PostMessage(kMsgVolume, 0, volume);
    }
    m_live.SetVolume(channel, volume);
    return 0;
}

uint32_t CAVFileProce::SetOsd(int32_t channel, int32_t enable, const char *text, int32_t corner, int32_t colour) {
    return m_live.SetOsd(channel, enable, text, corner, colour);
}

uint32_t CAVFileProce::SetChBrightness(int32_t channel, int32_t level) {
    return m_live.SetChBrightness(channel, level);
}

uint32_t CAVFileProce::SetShowInfo(int32_t flag) { return m_live.SetShowInfo(flag); }

void CAVFileProce::VideoSize(int32_t *width, int32_t *height) const {
    uint8_t description[kFileHeaderBytes];
    {
        platform::MutexLocker lock(m_callbackLock);
        std::memcpy(description, m_description, sizeof description);
    }
    // The first entry in use decides the size; with none in use the last entry does.
    const uint8_t *entry = description + kEntryOffset + kEntryBytes * (kFileChannels - 1);
    for (uint32_t i = 0; i < kFileChannels; ++i) {
        if (description[kEntryOffset + kEntryBytes * i] != 0) {
            entry = description + kEntryOffset + kEntryBytes * i;
            break;
        }
    }
    const uint8_t standard = description[kStandardOffset];
    const bool pal = standard >= 1 && standard <= 6 && description[kPalFlagOffset] != 0;
    const uint8_t index = entry[2];
    // Leaves the caller's values untouched for an index outside the tables. Index 2 gives 352 x
    // 288 for PAL and 320 x 240 for NTSC.
    if (index > 3) return;
    *width = pal ? kPalSizes[index].width : kNtscSizes[index].width;
    *height = pal ? kPalSizes[index].height : kNtscSizes[index].height;
}

// ---- Close ----

void CAVFileProce::RequestStop() {
    // Only signals and joins nothing; the waiting is left to Close(). The flag is set before the
    // events, so a thread they wake already sees it.
    m_closing.store(true);
    m_stopEvent.set();
    m_readStopEvent.set();
    if (m_tryFileWaiting.load()) m_tryFile.post(kMsgQuit);
    m_live.RequestStopAll();
}

// Returns false when a thread has not ended in time, with the reader still open, so the call can
// be repeated. The limit applies to each wait separately, not to the whole close.
bool CAVFileProce::Close(uint32_t limitMs) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "++++++++++++++++++++++CAVFileProce::CloseFile start m_DataType=%d++++++++++++++\n",
                  static_cast<int>(m_DataType.load()));
    platform::debugOutput(line);
    // Every sleep of the engine waits on the stop event, so nothing below waits long.
    m_closing.store(true);
    m_stopEvent.set();
    m_readStopEvent.set();
    if (m_tryFileWaiting.load()) m_tryFile.post(kMsgQuit);
    // The control lock is not held during the joins. The try-file thread takes that lock itself,
    // and waiting for it with the lock held would deadlock.
    if (!m_tryFile.join(limitMs)) return false;
    if (m_DataType.load() == kFileStreamType) {
        platform::debugOutput("++++++++++++++++++++++CAVFileProce::CloseFile StopRFThread start++++++++++++++\n");
        if (!m_readingThread.join(limitMs)) return false;
        platform::debugOutput("++++++++++++++++++++++CAVFileProce::CloseFile StopRFThread end++++++++++++++\n");
    }
    // The tick reads the file: it ends before the reader closes.
    m_live.FrameTimer().SetCallback(nullptr, 0);
    m_live.FrameTimer().Stop();
    if (platform::onLibraryThread()) {
        // A client callback on one of the library's threads: the channels are joined later.
        m_live.RequestStopAll();
    } else if (!m_live.StopChannels(limitMs)) {
        return false;
    }
    m_playing.store(false);
    platform::debugOutput("++++++++++++++++++++++CAVFileProce::CloseFile end ++++++++++++++\n");
    CScopedLock control(&m_controlLock);
    // Taken after the control lock, the same order as in the seeks and steps.
    platform::MutexLocker reader(m_readerLock);
    m_reader.Close();
    m_scan.close();
    return true;
}

uint32_t CAVFileProce::CloseFile() {
    Close(platform::Thread::kInfinite);
    return 0;
}

// Does nothing unless playing, so a file that is open but not started is closed through
// CloseFile() instead.
uint32_t CAVFileProce::StopPlay() {
    if (!m_playing.load()) return 0;
    try {
        CloseFile();
        // Removed after the close, so notifications raised while the threads wind down can still
        // be passed on.
        RegisterCallback(nullptr, 0);
        m_rate.store(0);
        if (m_values != nullptr) {
            m_values->lastPause.store(0);
            m_values->lastPosition.store(0);
        }
        sleepUnlessClosing(kStopSleepMs);
        m_live.FrameTimer().SetCallback(nullptr, 0);
        m_live.FrameTimer().Stop();
        sleepUnlessClosing(kStopTimerSleepMs);
        // On a library thread Close() only asked the channels to stop, so the decoders are stopped
        // here one by one as well.
        for (uint32_t channel = 0; channel < kFileChannels; ++channel) {
            if (played(channel)) m_live.StopDecoder(static_cast<int32_t>(channel));
        }
        m_playing.store(false);
    } catch (...) {
        return 0;
    }
    return 0;
}

}  // namespace kalmo
