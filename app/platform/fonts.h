// The system's fonts with Chinese glyphs for the text panels over the video, most wanted first.
#pragma once

#include <QList>
#include <QString>

namespace Platform {

struct FontCandidate
{
    QString path;
    // The face wanted from a font collection (.ttc), by family name; empty: the first face.
    QString family;
};

// Any thread.
QList<FontCandidate> overlayFontCandidates();

} // namespace Platform
