// The stand-in host's video content: a test card drawn from the frame index alone (colour bars,
// a grey ramp with a sweeping bar, a large seven-segment frame counter and a box bouncing
// across), so any frame can be told apart and recognised at a glance. Pure drawing into YUV
// 4:2:0 planes; no codec code.
#pragma once

#include <cstdint>

// Three planes of one picture: luma at full size, the two chroma planes at half width and half
// height (rounded up). Samples are bytes, or 16-bit little-endian words when bitDepth is 10.
struct PicturePlanes
{
    uint8_t* data[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0}; // bytes per row
    int width = 0;
    int height = 0;
    int bitDepth = 8;
};

// How RGB becomes YUV: the matrix of the client's colour space (0 BT.601, 1 BT.709,
// 2 BT.2020) and limited (16-235) or full range.
struct PictureColour
{
    int colourSpace = 1;
    bool fullRange = false;
};

// Draws the card for `frameIndex` (the host frame index, from 1) of a stream at `fps`.
void drawTestPicture(const PicturePlanes& planes, uint32_t frameIndex, int fps,
                     const PictureColour& colour);

// Draws `stampMs` (the capture time, milliseconds of the monotonic clock modulo 2^32) over the
// card's bottom-left corner for latency measurements: 64 square cells of side
// max(8, width / 120 rounded down to even) in a row whose top is two cells above the bottom
// edge, starting one cell in from the left: the 32 bits most significant first, then the same
// bits inverted; white for 1, black for 0. Nothing is drawn when the row does not fit.
void drawCaptureStamp(const PicturePlanes& planes, uint32_t stampMs, const PictureColour& colour);
