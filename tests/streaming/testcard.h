// Whether a captured window shows the stand-in host's whole test card: 75% colour bars over the
// top three fifths, a dark band along the bottom fifth, scaled to fit with its aspect ratio kept
// and centred (black outside). A cropped, shifted or stretched picture fails. The bouncing box
// (orange with a dark edge) may cover any point looked at.
#pragma once

#include "windowcapture.h"

#include <string>

// Empty when the card is all there; otherwise what is wrong, for the test's message.
std::string testCardProblems(const CapturedWindow& image, int streamWidth, int streamHeight);
