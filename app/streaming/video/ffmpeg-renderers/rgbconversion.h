// Converting decoded pictures to 32-bit RGB on the CPU with swscale (SIMD, sliced over up to four
// threads), for renderers that draw into memory: SDL's streaming texture when SDL has no format
// for the picture, and window images.
//
// One conversion belongs to one thread at a time (the renderer's drawing thread).
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>

struct SwsContext;

// SDL's XRGB8888 is a 32-bit word 0x00RRGGBB; FFmpeg's native-endian 0RGB32 is the same layout
// (bgr0, 121, on little-endian machines).
constexpr AVPixelFormat kRgbConversionFormat = AV_PIX_FMT_0RGB32;

class RgbConversion
{
public:
    RgbConversion() = default;
    ~RgbConversion();
    RgbConversion(const RgbConversion&) = delete;
    RgbConversion& operator=(const RgbConversion&) = delete;

    // Prepares for pictures like `frame` (format, size) in `colorSpace` (kColorSpace*) and range,
    // scaled to width x height. Does nothing when already prepared for exactly that. False when
    // swscale refuses (logged; nothing prepared).
    bool prepare(const AVFrame* frame, int colorSpace, bool fullRange, int width, int height);
    bool prepared() const { return m_Context != nullptr; }
    void reset();

    // Converts `frame` into the memory at `pixels` (rows of `pitch` bytes, the prepared size).
    // False when swscale fails (logged).
    bool convert(const AVFrame* frame, uint8_t* pixels, int pitch);

private:
    SwsContext* m_Context = nullptr;
    AVFrame* m_Destination = nullptr; // reused: wraps the caller's memory
    int m_Format = -1;
    int m_SourceWidth = 0;
    int m_SourceHeight = 0;
    int m_ColorSpace = -1;
    bool m_FullRange = false;
    int m_Width = 0;
    int m_Height = 0;
};
