/*
 * Builds a complete PNG file in memory for one application id: a fill colour taken from the id
 * inside a two-pixel light frame. The file is the signature followed by IHDR, IDAT and IEND
 * chunks. Each chunk carries a CRC-32 from the local table-driven routine. The raw rows are
 * compressed with qCompress, minus its length prefix.
 */
#include "boxart.h"

#include <QtEndian>

#include <array>

namespace {

// Precomputes the CRC of every byte value bit by bit with the reflected polynomial PNG uses; crc32
// builds the table once, on its first call.
std::array<quint32, 256> makeCrcTable()
{
    std::array<quint32, 256> table{};
    for (quint32 n = 0; n < 256; ++n) {
        quint32 c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

quint32 crc32(const QByteArray& data)
{
    static const std::array<quint32, 256> table = makeCrcTable();
    quint32 c = 0xFFFFFFFFu;
    for (char byte : data)
        c = table[(c ^ quint8(byte)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

QByteArray be32(quint32 value)
{
    QByteArray out(4, '\0');
    qToBigEndian(value, out.data());
    return out;
}

QByteArray chunk(const char type[4], const QByteArray& data)
{
    const QByteArray typed = QByteArray(type, 4) + data;
    // The length field counts only the data, while the CRC covers type plus data; the empty IEND
    // therefore gets length 0.
    return be32(quint32(data.size())) + typed + be32(crc32(typed));
}

} // namespace

QByteArray boxArtPng(int appId)
{
    // Colour from the id; a light frame marks the edge.
    const quint32 mix = quint32(appId) * 2654435761u;
    // Each channel is 0x40 plus a byte of the mixed id modulo 0x80, so it lies in 0x40..0xBF and
    // never equals the 0xF0 frame.
    const quint8 fill[3] = {quint8(0x40 + (mix >> 24) % 0x80), quint8(0x40 + (mix >> 16) % 0x80),
                            quint8(0x40 + (mix >> 8) % 0x80)};
    const quint8 frame[3] = {0xF0, 0xF0, 0xF0};

    QByteArray raw;
    raw.reserve(kBoxArtHeight * (1 + 3 * kBoxArtWidth));
    for (int y = 0; y < kBoxArtHeight; ++y) {
        raw.append('\0'); // filter type "none"
        for (int x = 0; x < kBoxArtWidth; ++x) {
            const bool edge = x < 2 || y < 2 || x >= kBoxArtWidth - 2 || y >= kBoxArtHeight - 2;
            const quint8* rgb = edge ? frame : fill;
            raw.append(reinterpret_cast<const char*>(rgb), 3);
        }
    }

    QByteArray header = be32(kBoxArtWidth) + be32(kBoxArtHeight);
    header.append(char(8)); // bit depth
    header.append(char(2)); // colour type: RGB
    header.append(3, '\0'); // compression, filter, interlace
    // qCompress gives a zlib stream behind a 4-byte length prefix.
    const QByteArray zlib = qCompress(raw).mid(4);

    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) +
           chunk("IEND", QByteArray());
}
