// Desktop-like video content for the stand-in host, as heavy to encode as a real desktop: the
// test card's landmarks (the colour bars along the top and across the middle, the dark band
// along the bottom, the frame counter and the bouncing box) with windows of moving detail around
// them — rows of text-like glyphs scrolling, a moving high-detail picture and per-frame noise.
// Every picture follows from the frame index (seeded generators, no shared random state), so a
// frame always looks the same. One instance per stream, used by one thread.
#pragma once

#include "picturepainter.h"

#include <cstdint>
#include <memory>

struct DesktopCache;

class DesktopPicture
{
public:
    DesktopPicture();
    ~DesktopPicture();
    DesktopPicture(const DesktopPicture&) = delete;
    DesktopPicture& operator=(const DesktopPicture&) = delete;

    // Draws frame `frameIndex` (the host frame index, from 1) of a stream at `fps`.
    void draw(const PicturePlanes& planes, uint32_t frameIndex, int fps,
              const PictureColour& colour);

private:
    // Glyph shapes and the text lines drawn lately, for the picture format in use: a line
    // stays on screen for many frames while it scrolls, so it is drawn once.
    std::unique_ptr<DesktopCache> m_cache;
};
