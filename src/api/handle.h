// CDecoderHanlde and the registry that turns client handle values into handles.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "live/av_data_proc.h"

namespace kalmo {

// A decoder handle owns its engine. Recording-file playback is not built yet, so every
// handle holds a live engine and none a file engine.
class CDecoderHanlde {
public:
    CDecoderHanlde() = default;
    virtual ~CDecoderHanlde() = default;
    CDecoderHanlde(const CDecoderHanlde &) = delete;
    CDecoderHanlde &operator=(const CDecoderHanlde &) = delete;

    CAVDataProc *LiveEngine() const { return m_liveEngine.get(); }
    std::unique_ptr<CAVDataProc> m_liveEngine;
};

// Client handle values are registry ids, never addresses, and never reused: a stale or
// foreign value is simply not found. Thread-safe; a found handle stays alive while the
// caller holds the returned reference.
class HandleRegistry {
public:
    static HandleRegistry &instance();

    void *add(std::shared_ptr<CDecoderHanlde> handle);
    std::shared_ptr<CDecoderHanlde> find(const void *value);
    // Unregisters; the caller receives the last registry reference.
    std::shared_ptr<CDecoderHanlde> remove(const void *value);

private:
    std::mutex m_lock;
    std::unordered_map<uintptr_t, std::shared_ptr<CDecoderHanlde>> m_handles;
    uintptr_t m_next = 0;
};

}  // namespace kalmo
