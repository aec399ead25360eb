// A copy of exactly the encoded frames a streaming run sent, in order, for checks with other
// tools: H.264 and HEVC as a plain Annex B stream, AV1 in an IVF file. Flushed after every
// frame, so a test can read it while the stream runs. Used by the sender thread only.
#pragma once

#include <QString>

#include <cstdio>

class QByteArray;

class VideoDump
{
public:
    ~VideoDump() { close(); }

    // Creates `path` (replacing it); with `ivf` the frames go into an IVF container, whose header
    // needs the picture size and rate.
    bool open(const QString& path, bool ivf, int width, int height, int fps, QString& error);
    bool write(const QByteArray& frame, qint64 pts, QString& error);
    void close();
    bool isOpen() const { return m_file != nullptr; }

private:
    std::FILE* m_file = nullptr;
    bool m_ivf = false;
    quint32 m_frames = 0;
};
