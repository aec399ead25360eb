// The stand-in host's video content: a test card drawn from the frame index alone (colour bars,
// a grey ramp with a sweeping bar, a large seven-segment frame counter and a box bouncing
// across), so any frame can be told apart and recognised at a glance. Pure drawing into YUV
// 4:2:0 planes; no codec code.
#pragma once

#include "picturepainter.h"

#include <cstdint>

// Draws the card for `frameIndex` (the host frame index, from 1) of a stream at `fps`.
void drawTestPicture(const PicturePlanes& planes, uint32_t frameIndex, int fps,
                     const PictureColour& colour);

// The card's parts for content drawn around it (the desktop content): where the frame counter
// and its black plate are, and the bouncing box alone, placed as drawTestPicture places it.
PictureRect testCardCounterRect(int width, int height);
void drawTestCardBox(const PicturePlanes& planes, uint32_t frameIndex, int fps,
                     const PictureColour& colour);

// Position on a back-and-forth path of length `span` after travelling `distance`.
int bouncePosition(double distance, int span);

// Draws `stampMs` (the capture time, milliseconds of the monotonic clock modulo 2^32) over the
// card's bottom-left corner for latency measurements: 64 square cells of side
// max(8, width / 120 rounded down to even) in a row whose top is two cells above the bottom
// edge, starting one cell in from the left: the 32 bits most significant first, then the same
// bits inverted; white for 1, black for 0. Nothing is drawn when the row does not fit.
void drawCaptureStamp(const PicturePlanes& planes, uint32_t stampMs, const PictureColour& colour);
