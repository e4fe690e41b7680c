// Inside the wave devices: what outputs and inputs share (the registry of ids, event delivery, the
// device thread's start and the quiet ALSA error handler).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread.h"
#include "platform/wave_types.h"

namespace kalmo::platform::wave {

// Outputs and inputs are numbered apart: each kind counts 1, 2, ... in its opening order.
enum class Direction { Output = 0, Input = 1 };

// The part of a device the registry and the event delivery need; each kind extends it.
struct DeviceBase {
    DeviceBase() = default;
    DeviceBase(const DeviceBase &) = delete;
    DeviceBase &operator=(const DeviceBase &) = delete;
    virtual ~DeviceBase() = default;

    // After the device thread ended, or when it could not start: give the backend's device back.
    virtual void release() = 0;
    // Any thread, device mutex held: reset, close or the process end took the buffer being worked
    // on away. A backend that waits on an event of the system instead of cond wakes up.
    virtual void wake() = 0;

    // ---- Set before the thread starts, constant afterwards ----
    uint32_t id = 0;
    WaveCallback callback = nullptr;
    void *instance = nullptr;

    // ---- Under the device mutex, taken after the registry's where both are held ----
    Mutex mutex;
    ConditionVariable cond;                     // notified on every change a waiter may look for
    bool open KALMO_GUARDED_BY(mutex) = false;  // from the thread's start until close has joined it
    bool threadDone KALMO_GUARDED_BY(mutex) = false;

    // ---- Started by open, joined by close (or the registry's end); onThread from any thread ----
    // The library's own thread, so a closer's wait delivers the messages the device thread's
    // callback sends to the closer's windows, and the process end waits for nothing.
    Thread thread;
    bool onThread() const { return thread.isCurrent(); }

    // ---- Any thread (atomic): written under the mutex, read by a backend working without it ----
    std::atomic<bool> closing{false};
    std::atomic<bool> abandon{false};  // the process ends: stop without events
};

// Calls the client's callback without the mutex (catching what it throws), then wakes the waiters.
void deliver(DeviceBase &d, WaveMessage message, WaveHeader *header) KALMO_REQUIRES(d.mutex);

// Registers the device under its kind's next id and starts its thread, which runs run(*d) once
// open is set; the id, or 0 when either fails (the backend is not released).
uint32_t startDevice(Direction direction, const std::shared_ptr<DeviceBase> &d, void (*run)(DeviceBase &));

// A registered device of the kind, valid while held; null for an unknown id.
std::shared_ptr<DeviceBase> findDevice(Direction direction, uint32_t id);
void forget(Direction direction, uint32_t id);
// The newest output opened and still known, 0 none.
uint32_t lastOutput();
// Forgets the closed outputs but the keep most recently opened ones; forgetting the newest
// output leaves no last one.
void forgetClosedOutputs(size_t keep);

// Every registered device of the kind, in id order, at the moment of the call.
std::vector<std::shared_ptr<DeviceBase>> devicesOf(Direction direction);

// The header calls both kinds answer alike, for a device found by id (null: BadId).
WaveResult prepareHeaderOf(const std::shared_ptr<DeviceBase> &d, WaveHeader *header);
WaveResult unprepareHeaderOf(const std::shared_ptr<DeviceBase> &d, WaveHeader *header);

// Library unload: stops the devices still open, without events, frees the registry, then the
// virtual microphone the inputs took from.
void shutdown();

// The ALSA PCM name set for the direction (wave_host.cpp).
std::string alsaPcm(Direction direction);

// The build's sound system (ALSA on Linux, winmm on Windows): opens and closes a device of the
// direction at 8000 Hz mono 16-bit; false with the system's reason.
bool probeSoundSystem(Direction direction, std::string *reason);

// Makes alsa-lib keep its complaints to itself (it prints on stderr without a sound card); once
// per process, before the first ALSA open of either kind (wave_alsa.cpp).
void quietAlsaErrors();

}  // namespace kalmo::platform::wave
