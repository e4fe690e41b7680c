// The registry of wave devices (outputs and inputs), event delivery and the device thread's start.
#include "platform/wave_registry.h"

#include <map>
#include <utility>

#include "platform/resident.h"
#include "platform/thread.h"
#include "platform/wave_in_backend.h"

namespace kalmo::platform::wave {
namespace {

struct Registry {
    // ---- Under the registry mutex, taken before a device's where both are held ----
    Mutex mutex KALMO_ACQUIRED_BEFORE(DeviceBase::mutex);
    // Per kind, open and closed devices until they are forgotten.
    std::map<uint32_t, std::shared_ptr<DeviceBase>> devices[2] KALMO_GUARDED_BY(mutex);
    uint32_t nextId[2] KALMO_GUARDED_BY(mutex) = {1, 1};  // 0 once every id has been handed out
    uint32_t lastOutput KALMO_GUARDED_BY(mutex) = 0;

    // Stops what is still open when the library unloads, without events.
    ~Registry() {
        std::map<uint32_t, std::shared_ptr<DeviceBase>> left[2];
        {
            MutexLocker lock(mutex);
            left[0].swap(devices[0]);
            left[1].swap(devices[1]);
        }
        for (auto &kind : left)
            for (auto &entry : kind) stop(*entry.second);
    }

    static void stop(DeviceBase &d) {
        {
            MutexLocker lock(d.mutex);
            // A closer joins its own device; exit() from a callback never comes back to be joined.
            if (!d.open || d.closing || d.onThread()) return;
            d.abandon = true;
            d.wake();
            d.cond.notifyAll();
        }
        d.thread.join(Thread::kInfinite);
        d.release();
    }
};

Resident<Registry> g_registry;

Registry &registry() { return g_registry.get(); }

size_t indexOf(Direction direction) { return static_cast<size_t>(direction); }

}  // namespace

void deliver(DeviceBase &d, WaveMessage message, WaveHeader *header) {
    if (d.callback != nullptr) {
        MutexUnlocker unlocked(d.mutex);
        try {
            d.callback(d.id, message, d.instance, header);
        } catch (...) {
            // The client's fault; the device goes on.
        }
    }
    d.cond.notifyAll();
}

uint32_t startDevice(Direction direction, const std::shared_ptr<DeviceBase> &d, void (*run)(DeviceBase &)) {
    Registry &reg = registry();
    const size_t kind = indexOf(direction);
    {
        MutexLocker lock(reg.mutex);
        if (reg.nextId[kind] == 0) return 0;
        d->id = reg.nextId[kind]++;  // never handed out twice, even when the start fails
        reg.devices[kind].emplace(d->id, d);
    }
    {
        // The new thread waits for the mutex until open is set.
        MutexLocker lock(d->mutex);
        if (!d->thread.start([d, run] { run(*d); })) {
            forget(direction, d->id);
            return 0;
        }
        d->open = true;
    }
    if (direction == Direction::Output) {
        MutexLocker lock(reg.mutex);
        reg.lastOutput = d->id;
    }
    return d->id;
}

std::shared_ptr<DeviceBase> findDevice(Direction direction, uint32_t id) {
    Registry &reg = registry();
    MutexLocker lock(reg.mutex);
    const auto &devices = reg.devices[indexOf(direction)];
    const auto found = devices.find(id);
    return found == devices.end() ? nullptr : found->second;
}

WaveResult prepareHeaderOf(const std::shared_ptr<DeviceBase> &d, WaveHeader *header) {
    if (!d) return WaveResult::BadId;
    MutexLocker lock(d->mutex);
    if (!d->open) return WaveResult::BadId;
    if (header == nullptr || (header->data == nullptr && header->bufferLength != 0)) return WaveResult::BadArgument;
    if ((header->flags & kWaveHeaderInQueue) != 0) return WaveResult::StillPlaying;
    header->flags |= kWaveHeaderPrepared;
    return WaveResult::Ok;
}

WaveResult unprepareHeaderOf(const std::shared_ptr<DeviceBase> &d, WaveHeader *header) {
    if (!d) return WaveResult::BadId;
    MutexLocker lock(d->mutex);
    if (!d->open) return WaveResult::BadId;
    if (header == nullptr) return WaveResult::BadArgument;
    if ((header->flags & kWaveHeaderInQueue) != 0) return WaveResult::StillPlaying;
    header->flags &= ~kWaveHeaderPrepared;
    return WaveResult::Ok;
}

void forget(Direction direction, uint32_t id) {
    Registry &reg = registry();
    std::shared_ptr<DeviceBase> forgotten;  // freed after the registry's lock
    MutexLocker lock(reg.mutex);
    auto &devices = reg.devices[indexOf(direction)];
    const auto found = devices.find(id);
    if (found == devices.end()) return;
    forgotten = std::move(found->second);
    devices.erase(found);
}

std::vector<std::shared_ptr<DeviceBase>> devicesOf(Direction direction) {
    Registry &reg = registry();
    std::vector<std::shared_ptr<DeviceBase>> all;
    MutexLocker lock(reg.mutex);
    for (const auto &entry : reg.devices[indexOf(direction)]) all.push_back(entry.second);
    return all;
}

uint32_t lastOutput() {
    Registry &reg = registry();
    MutexLocker lock(reg.mutex);
    return reg.lastOutput;
}

void forgetClosedOutputs(size_t keep) {
    Registry &reg = registry();
    std::vector<std::shared_ptr<DeviceBase>> forgotten;  // freed after the registry's lock
    MutexLocker lock(reg.mutex);
    auto &devices = reg.devices[indexOf(Direction::Output)];
    std::vector<uint32_t> closed;  // ids ascend: oldest first
    for (const auto &entry : devices) {
        DeviceBase &d = *entry.second;
        MutexLocker deviceLock(d.mutex);
        if (!d.open && d.threadDone) closed.push_back(entry.first);
    }
    for (size_t i = 0; i + keep < closed.size(); ++i) {
        auto it = devices.find(closed[i]);
        if (closed[i] == reg.lastOutput) reg.lastOutput = 0;
        forgotten.push_back(std::move(it->second));
        devices.erase(it);
    }
}

void shutdown() {
    g_registry.destroy();
    endMicrophone();  // the inputs that took from it have ended
}

}  // namespace kalmo::platform::wave
