// The optional MPEG-4 decoding plug-in: one process-wide reference per channel.
#pragma once

#include <cstdint>

namespace kalmo {

// Construction takes a reference (the first loads the plug-in from the library's own folder),
// destruction drops it (the last unloads it). Thread-safe. No picture is decoded through it; a
// missing plug-in or entry changes nothing.
class CMpeg4Plugin {
public:
#ifdef _WIN32
    static constexpr const char *kFileName = "Vidora.dll";
#else
    static constexpr const char *kFileName = "vidora.so";
#endif
    static constexpr const char *kEntryName = "decore";

    CMpeg4Plugin();
    virtual ~CMpeg4Plugin();
    CMpeg4Plugin(const CMpeg4Plugin &) = delete;
    CMpeg4Plugin &operator=(const CMpeg4Plugin &) = delete;

    // Picture size of the plug-in's decoding; nothing sets it.
    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }

    // Process-wide state, for tests.
    static uint32_t References();
    static bool Loaded();
    static bool EntryFound();
    // Folder the plug-in is looked for in (default: the library's own); tests point it elsewhere.
    static void SetFolderForTests(const char *folder);
    // Library unload, once no channel is left: unloads the plug-in and frees the state.
    static void Shutdown();

private:
    int32_t m_width = 0;
    int32_t m_height = 0;
    // Post-processing level for the plug-in's decoding, which is never run.
    [[maybe_unused]] int32_t m_postProcessing = 50;
};

}  // namespace kalmo
