/*
 * Writes encoded frames to a file, either raw one after another or in an IVF container. For IVF,
 * open() writes the 32-byte header, and write() puts a 12-byte header (frame size, then the 64-bit
 * timestamp) before each frame and rewrites the frame count at offset 24. Every write is flushed.
 * Any failure closes the file, so later write() calls return true without writing.
 */
#include "videodump.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kIvfHeaderBytes = 32;
constexpr long kIvfFrameCountOffset = 24;

void putLe16(unsigned char* p, unsigned v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

void putLe32(unsigned char* p, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
}

} // namespace

bool VideoDump::open(const QString& path, bool ivf, int width, int height, int fps, QString& error)
{
    // Closes any earlier file first. A failed header write closes the new file too. In raw mode
    // nothing is written until the first frame.
    close();
    m_file = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!m_file) {
        error = QStringLiteral("cannot create %1: %2")
                    .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_ivf = ivf;
    m_frames = 0;
    if (!ivf)
        return true;
    // The zero initialiser leaves the frame count at offset 24 and the bytes after it at 0 until
    // write() updates the count.
    unsigned char header[kIvfHeaderBytes] = {'D', 'K', 'I', 'F'};
    putLe16(header + 4, 0); // version
    putLe16(header + 6, kIvfHeaderBytes);
    std::memcpy(header + 8, "AV01", 4);
    putLe16(header + 12, unsigned(width));
    putLe16(header + 14, unsigned(height));
    putLe32(header + 16, quint32(fps)); // time base: 1/fps, one tick per frame
    putLe32(header + 20, 1);
    if (std::fwrite(header, 1, sizeof header, m_file) != sizeof header ||
        std::fflush(m_file) != 0) {
        error = QStringLiteral("cannot write %1").arg(path);
        close();
        return false;
    }
    return true;
}

bool VideoDump::write(const QByteArray& frame, qint64 pts, QString& error)
{
    // With no open file (before open() or after a failure), the frame is dropped and true
    // returned.
    if (!m_file)
        return true;
    bool ok = true;
    if (m_ivf) {
        unsigned char header[12];
        putLe32(header, quint32(frame.size()));
        // The 64-bit timestamp goes in as a low then a high little-endian 32-bit word.
        putLe32(header + 4, quint32(quint64(pts)));
        putLe32(header + 8, quint32(quint64(pts) >> 32));
        ok = std::fwrite(header, 1, sizeof header, m_file) == sizeof header;
    }
    ok = ok &&
         std::fwrite(frame.constData(), 1, size_t(frame.size()), m_file) == size_t(frame.size());
    if (ok && m_ivf) {
        // Keep the header's frame count true, so the file is complete after every frame.
        unsigned char count[4];
        putLe32(count, ++m_frames);
        // Seeks back to the count, then to the end again, so the next frame appends rather than
        // overwriting.
        ok = std::fseek(m_file, kIvfFrameCountOffset, SEEK_SET) == 0 &&
             std::fwrite(count, 1, 4, m_file) == 4 && std::fseek(m_file, 0, SEEK_END) == 0;
    }
    ok = ok && std::fflush(m_file) == 0;
    if (!ok) {
        error = QStringLiteral("cannot write the video dump: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        close();
    }
    return ok;
}

void VideoDump::close()
{
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
}
