// The renderer contract: what a channel needs of whatever draws its pictures into its window.
// CVideoDisplay (the main renderer) and CBlitDisplay (the fallback) implement it; the channel
// picks one at every reconfiguration and then only talks to the contract.
#pragma once

#include <cstdint>

namespace kalmo {

// The form in which a renderer takes its pictures.
enum class PictureForm : uint8_t {
    None,       // it cannot draw pictures of this size into this window
    Packed422,  // one plane of Y0 U Y1 V, width * 2 bytes per row
    Planar420,  // Y, U and V planes (chroma at half width and height)
};

// One decoded picture, borrowed for the call. Packed: plane[0] and pitch[0] only.
struct RendererPicture {
    const uint8_t *plane[3] = {};
    int32_t pitch[3] = {};
    int32_t width = 0, height = 0;
};

// Abilities of a renderer, as data: the channel asks, it never tests which renderer it has.
struct RendererCaps {
    bool notesDrawTime = false;  // its draws set the channel's last draw time (file pacing)
};

// Reconfigure, Draw, Release and NeedsReconfigure run on the channel's worker thread; ReadBack
// runs on any thread under the channel's snapshot lock, which the worker holds around
// Reconfigure and Release.
class Renderer {
public:
    virtual ~Renderer() = default;

    // Prepares for pictures of width x height in window (taken once, kept until the next
    // reconfiguration) and answers the form it draws them in, or None.
    virtual PictureForm Reconfigure(void *window, int32_t width, int32_t height) = 0;
    // Draws one picture in the form Reconfigure answered; true when its pixels reached the
    // window (false when it was dropped: hidden or null window, window off every monitor, lost
    // surfaces, objects that could not be made).
    virtual bool Draw(const RendererPicture &picture) = 0;
    // Lets go of what drawing made (surfaces, devices); the next Reconfigure makes it again.
    virtual void Release() = 0;
    // True once it can no longer draw what it was configured for (the display mode changed
    // under it, or the window moved to another monitor): the channel reconfigures.
    virtual bool NeedsReconfigure() const { return false; }
    virtual RendererCaps Caps() const = 0;

    // The picture last shown as top-down B,G,R rows of width * 3 bytes (exactly), from the
    // decoder's planar picture of the same size or from what the renderer itself holds: 1 with
    // the size written, else 0 (destination untouched).
    virtual int ReadBack(const RendererPicture &planar, uint8_t *rgb, int32_t *width, int32_t *height) = 0;
};

}  // namespace kalmo
