/*
 * Translates control messages between bytes and JSON for one host generation.
 * ControlDialect::fromConfig reads the host version and encryption flags from the config and picks
 * one column of kTypeTable as the dialect's type numbers. decodeClientMessage matches a received
 * type against those numbers, and against the fixed ping and FEC-status types, then unpacks the
 * payload. buildHostMessage turns a JSON request body into a type and payload, and
 * frameHostMessage wraps the pair for the wire, sealing it through controlcipher when the dialect
 * is encrypted and not over TCP. The same bytes can therefore decode to different kinds on
 * different generations.
 */
#include "controlmessages.h"

#include "hostconfig.h"

#include <QJsonArray>
#include <QtEndian>

namespace {

// X marks a message the generation lacks. Rows of the table below follow ControlKind order and
// must stay in step with kKindCount; fromConfig picks the column.
constexpr quint16 X = kNoControlType;

// Columns: generation 3, 4, 5, 6-7 below 7.1.431, 7.1.431 and later.
constexpr quint16 kTypeTable[kKindCount][5] = {
    {0x1407, 0x0606, 0x0305, 0x0305, 0x0302}, // start A / key-frame request
    {0x1410, 0x0609, 0x0307, 0x0307, 0x0307}, // start B
    {0x1404, 0x0604, 0x0301, 0x0301, 0x0301}, // invalidate reference frames
    {0x140c, 0x060a, 0x0201, 0x0201, 0x0201}, // loss statistics
    {0x1417, 0x0611, 0x0204, 0x0204, 0x0204}, // frame statistics
    {X, X, 0x0207, 0x0206, 0x0206},           // input data
    {X, X, X, 0x010b, 0x010b},                // rumble
    {X, X, X, 0x0100, 0x0109},                // termination
    {X, X, X, 0x010e, 0x010e},                // HDR mode
    {X, X, X, X, 0x5500},                     // trigger rumble
    {X, X, X, X, 0x5501},                     // motion-event request
    {X, X, X, X, 0x5502},                     // controller LED
    {X, X, X, 0x5507, 0x5507},                // mouse-mode suggestion
    {X, X, X, 0x5508, 0x5508},                // cursor control
    {X, X, X, X, 0x5509},                     // cursor shape
};

// Upper bound that buildHostMessage puts on a cursor shape's width and height.
constexpr int kMaxCursorSide = 512;
constexpr int kHdrMetadataFields = 13;
// Seven 32-bit fields (type, width, height, pitch, two hotspot coordinates and data size): 7 × 4 =
// 28 bytes.
constexpr int kCursorHeaderBytes = 28;

// Parallel to kHostKinds: the name at index i selects the kind at index i, so both arrays must
// keep the same order.
const char* const kHostKindNames[] = {"rumble",        "termination",        "hdrMode",
                                      "triggerRumble", "motionEventRequest", "controllerLed",
                                      "mouseMode",     "cursorShape"};
const ControlKind kHostKinds[] = {kKindRumble,        kKindTermination, kKindHdrMode,
                                  kKindTriggerRumble, kKindMotionEvent, kKindControllerLed,
                                  kKindMouseMode,     kKindCursorShape};

// No bounds check: callers must have checked that at + sizeof(T) bytes exist.
template <typename T>
T le(const QByteArray& b, int at)
{
    return qFromLittleEndian<T>(b.constData() + at);
}
template <typename T>
T be(const QByteArray& b, int at)
{
    return qFromBigEndian<T>(b.constData() + at);
}
template <typename T>
void putLe(QByteArray& b, T v)
{
    char buf[sizeof(T)];
    qToLittleEndian(v, buf);
    b.append(buf, int(sizeof(T)));
}
template <typename T>
void putBe(QByteArray& b, T v)
{
    char buf[sizeof(T)];
    qToBigEndian(v, buf);
    b.append(buf, int(sizeof(T)));
}

// Reads an unsigned field of the body; absent gives `fallback`.
bool field(const QJsonObject& o, const char* name, double max, qint64& out, QString& error,
           qint64 fallback = 0)
{
    const QJsonValue v = o.value(QLatin1String(name));
    if (v.isUndefined()) {
        out = fallback;
        return true;
    }
    if (v.isBool()) {
        // A boolean becomes 1 or 0 without being checked against max.
        out = v.toBool() ? 1 : 0;
        return true;
    }
    // The equality test rejects fractions: 2.5 truncates to 2, and 2 ≠ 2.5. A max of 4294967295.0
    // admits the full 32-bit range.
    const double d = v.toDouble(-1);
    if (!v.isDouble() || d < 0 || d > max || d != double(qint64(d))) {
        error = QStringLiteral("\"%1\" must be an integer from 0 to %2")
                    .arg(QLatin1String(name))
                    .arg(qint64(max));
        return false;
    }
    out = qint64(d);
    return true;
}

QString sizeError(int got, int expected)
{
    return QStringLiteral("payload of %1 bytes, expected %2").arg(got).arg(expected);
}

} // namespace

// Pads to four digits, for example type 0x302 gives "0x0302".
QString hexType(quint16 type)
{
    return QStringLiteral("0x%1").arg(type, 4, 16, QLatin1Char('0'));
}

ControlDialect ControlDialect::fromConfig(const HostConfig& config)
{
    ControlDialect d;
    d.version = HostVersion::parse(
        config.serverinfo().value(QStringLiteral("appversion")).toVariant().toString());
    d.extended = d.version.extended();
    d.overTcp = d.version.major < 5;
    // A missing describe or encryptionSupported reads as 0 and so selects Long16 below.
    d.encrypted = d.version.atLeast(7, 1, 431);
    const qint64 supported = config.json()
                                 .value(QStringLiteral("describe"))
                                 .toObject()
                                 .value(QStringLiteral("encryptionSupported"))
                                 .toInteger();
    // Short12 needs both an extended host and bit 0x1 of encryptionSupported; every other case
    // falls back to Long16.
    d.iv = d.extended && (supported & 0x1) ? ControlIv::Short12 : ControlIv::Long16;
    // Worked cases: major 3 gives column 0, major 6 gives column 3, and any version from 7.1.431
    // on gives column 4. Major 7 below 431 is not encrypted and gives column 3.
    int column = 4;
    if (d.version.major <= 3)
        column = 0;
    else if (d.version.major == 4)
        column = 1;
    else if (d.version.major == 5)
        column = 2;
    else if (!d.encrypted)
        column = 3;
    for (int i = 0; i < kKindCount; ++i)
        d.types[i] = kTypeTable[i][column];
    return d;
}

DecodedMessage decodeClientMessage(const ControlDialect& d, quint16 type, const QByteArray& p,
                                   bool seenStartA)
{
    DecodedMessage m;
    const int n = int(p.size());
    const int gen = d.version.major;
    // Sets an error whenever the size differs, yet returns true when the payload is at least the
    // expected length. Oversized payloads therefore still decode their leading fields while
    // flagged, and short ones are never read.
    auto expect = [&](int bytes) {
        if (n != bytes)
            m.error = sizeError(n, bytes);
        return n >= bytes;
    };
    // The chain tests in order, so the first kind whose number matches wins. The caller tracks
    // seenStartA: after the first start A, the same type is reported as a key-frame request.
    if (type == d.type(kKindStartA)) {
        m.kind = seenStartA ? QStringLiteral("keyFrameRequest") : QStringLiteral("startA");
        // For a 3-byte payload with a non-zero first word, the size error is replaced by this one.
        if (expect(2) && le<quint16>(p, 0) != 0)
            m.error = QStringLiteral("payload is not two zero bytes");
    } else if (type == d.type(kKindStartB)) {
        m.kind = QStringLiteral("startB");
        // Up to generation 3 the payload is four little-endian 32-bit words (16 bytes); later
        // generations send a single byte.
        if (gen <= 3) {
            if (expect(16)) {
                QJsonArray words;
                for (int i = 0; i < 4; ++i)
                    words.append(qint64(le<quint32>(p, i * 4)));
                m.values[QStringLiteral("words")] = words;
            }
        } else if (expect(1)) {
            m.values[QStringLiteral("byte")] = int(quint8(p[0]));
        }
    } else if (type == d.type(kKindInvalidateRefFrames)) {
        m.kind = QStringLiteral("invalidateReferenceFrames");
        // Three little-endian 64-bit values: 3 × 8 = 24 bytes.
        if (expect(24)) {
            m.values[QStringLiteral("first")] = qint64(le<quint64>(p, 0));
            m.values[QStringLiteral("last")] = qint64(le<quint64>(p, 8));
            m.values[QStringLiteral("reserved")] = qint64(le<quint64>(p, 16));
        }
    } else if (type == d.type(kKindLossStats)) {
        m.kind = QStringLiteral("lossStatistics");
        // The 64-bit lastGoodFrame sits at offset 12, which puts the 32-bit fields around it at
        // offsets 0, 4, 8, 20, 24 and 28, for 32 bytes in all.
        if (expect(32)) {
            m.values[QStringLiteral("reserved0")] = qint64(le<quint32>(p, 0));
            m.values[QStringLiteral("value50")] = qint64(le<quint32>(p, 4));
            m.values[QStringLiteral("value1000")] = qint64(le<quint32>(p, 8));
            m.values[QStringLiteral("lastGoodFrame")] = qint64(le<quint64>(p, 12));
            m.values[QStringLiteral("reserved1")] = qint64(le<quint32>(p, 20));
            m.values[QStringLiteral("reserved2")] = qint64(le<quint32>(p, 24));
            m.values[QStringLiteral("value20")] = qint64(le<quint32>(p, 28));
        }
    } else if (type == d.type(kKindFrameStats)) {
        m.kind = QStringLiteral("frameStatistics");
        // Checked for size only (64 bytes up to generation 4, 80 after); nothing is decoded into
        // values.
        expect(gen <= 4 ? 64 : 80);
    } else if (type == d.type(kKindInputData)) {
        // Neither size-checked nor decoded.
        m.kind = QStringLiteral("inputData");
    } else if (type == d.type(kKindCursorControl)) {
        m.kind = QStringLiteral("cursorControl");
        if (expect(1))
            m.values[QStringLiteral("show")] = quint8(p[0]) != 0;
    } else if (type == kControlPingType) {
        m.kind = QStringLiteral("ping");
        if (expect(kControlPingBytes)) {
            m.values[QStringLiteral("word")] = int(le<quint16>(p, 0));
            m.values[QStringLiteral("value")] = qint64(le<quint32>(p, 2));
        }
    } else if (type == kFrameFecStatusType && d.extended) {
        m.kind = QStringLiteral("frameFecStatus");
        if (expect(kFrameFecStatusBytes)) {
            m.values[QStringLiteral("frameIndex")] = qint64(be<quint32>(p, 0));
            const char* names[] = {
                "highestSequence", "nextContiguousSequence", "missingBeforeHighest", "dataShards",
                "parityShards",    "dataShardsReceived",     "parityShardsReceived"};
            for (int i = 0; i < 7; ++i)
                m.values[QLatin1String(names[i])] = int(be<quint16>(p, 4 + 2 * i));
            m.values[QStringLiteral("fecPercentage")] = int(quint8(p[18]));
            m.values[QStringLiteral("blockIndex")] = int(quint8(p[19]));
            m.values[QStringLiteral("blockCount")] = int(quint8(p[20]));
        }
    } else {
        // An unknown type carries no error.
        m.kind = QStringLiteral("unknown");
    }
    return m;
}

bool buildHostMessage(const ControlDialect& d, const QJsonObject& body, quint16& type,
                      QByteArray& p, QString& error)
{
    const QString name = body.value(QStringLiteral("type")).toString();
    // The loop does not stop at a match; the names are distinct, so at most one index is found.
    int which = -1;
    for (int i = 0; i < int(std::size(kHostKindNames)); ++i) {
        if (name == QLatin1String(kHostKindNames[i]))
            which = i;
    }
    if (which < 0) {
        error = QStringLiteral("unknown message type \"%1\"").arg(name);
        return false;
    }
    const ControlKind kind = kHostKinds[which];
    qint64 forced = -1;
    // contains is checked first because field would otherwise return its fallback 0 and force type
    // 0. A forced code also lets kinds the generation lacks be built.
    if (body.contains(QStringLiteral("typeCode")) &&
        !field(body, "typeCode", 0xffff, forced, error))
        return false;
    type = forced >= 0 ? quint16(forced) : d.type(kind);
    if (type == kNoControlType && forced < 0) {
        error = QStringLiteral("host version %1.%2.%3 has no \"%4\" message (give typeCode)")
                    .arg(d.version.major)
                    .arg(d.version.minor)
                    .arg(d.version.patch)
                    .arg(name);
        return false;
    }

    // On failure, p may hold partly built bytes.
    p.clear();
    qint64 a = 0, b = 0, c = 0, e = 0;
    switch (kind) {
    case kKindTermination: {
        qint64 reason = 0, bits = 0;
        // reasonBits defaults to 32 from 7.1.431 on and to 16 before. The 16-bit form is
        // little-endian and needs reason ≤ 65535; the 32-bit form is big-endian. For example,
        // reason 70000 with 16 bits is rejected.
        if (!field(body, "reason", 4294967295.0, reason, error) ||
            !field(body, "reasonBits", 32, bits, error, d.version.atLeast(7, 1, 431) ? 32 : 16))
            return false;
        if (bits == 16 && reason <= 0xffff) {
            putLe(p, quint16(reason));
        } else if (bits == 32) {
            putBe(p, quint32(reason));
        } else {
            error = QStringLiteral("\"reasonBits\" must be 16 (reason up to 65535) or 32");
            return false;
        }
        return true;
    }
    case kKindRumble:
        if (!field(body, "controller", 0xffff, a, error) || !field(body, "low", 0xffff, b, error) ||
            !field(body, "high", 0xffff, c, error))
            return false;
        // Four zero bytes, then three 16-bit values: 10 bytes.
        putLe(p, quint32(0));
        putLe(p, quint16(a));
        putLe(p, quint16(b));
        putLe(p, quint16(c));
        return true;
    case kKindTriggerRumble:
        if (!field(body, "controller", 0xffff, a, error) ||
            !field(body, "left", 0xffff, b, error) || !field(body, "right", 0xffff, c, error))
            return false;
        // Three 16-bit values: 6 bytes.
        putLe(p, quint16(a));
        putLe(p, quint16(b));
        putLe(p, quint16(c));
        return true;
    case kKindMotionEvent:
        if (!field(body, "controller", 0xffff, a, error) ||
            !field(body, "reportRateHz", 0xffff, b, error) ||
            !field(body, "motionType", 0xff, c, error))
            return false;
        // Two 16-bit values and one byte: 5 bytes.
        putLe(p, quint16(a));
        putLe(p, quint16(b));
        p.append(char(c));
        return true;
    case kKindControllerLed:
        if (!field(body, "controller", 0xffff, a, error) || !field(body, "red", 0xff, b, error) ||
            !field(body, "green", 0xff, c, error) || !field(body, "blue", 0xff, e, error))
            return false;
        // A 16-bit controller and three colour bytes: 5 bytes.
        putLe(p, quint16(a));
        p.append(char(b));
        p.append(char(c));
        p.append(char(e));
        return true;
    case kKindMouseMode:
        // relative and cursorVisible are limited to 0 or 1; the other two bytes take any 8-bit
        // value.
        if (!field(body, "relative", 1, a, error) || !field(body, "cursorVisible", 1, b, error) ||
            !field(body, "third", 0xff, c, error) || !field(body, "fourth", 0xff, e, error))
            return false;
        p.append(char(a));
        p.append(char(b));
        p.append(char(c));
        p.append(char(e));
        return true;
    case kKindHdrMode: {
        if (!field(body, "enabled", 1, a, error))
            return false;
        p.append(char(a));
        const QJsonValue metadata = body.value(QStringLiteral("metadata"));
        // A non-extended host without metadata gets the single byte. Extended hosts always get 1 +
        // 13 × 2 = 27 bytes, and metadata given to a non-extended host is appended too.
        if (metadata.isUndefined() && !d.extended)
            return true;
        const QJsonArray values = metadata.toArray();
        if (!metadata.isUndefined() &&
            (!metadata.isArray() || values.size() != kHdrMetadataFields)) {
            error = QStringLiteral("\"metadata\" must be an array of 13 integers");
            return false;
        }
        for (int i = 0; i < kHdrMetadataFields; ++i) {
            // The size check above means values is empty only when metadata is absent, and then
            // every field is written as zero.
            const double v = values.isEmpty() ? 0 : values.at(i).toDouble(-1);
            if (v < 0 || v > 0xffff || v != double(int(v))) {
                error = QStringLiteral("\"metadata\" values must be 16-bit unsigned integers");
                return false;
            }
            putLe(p, quint16(v));
        }
        return true;
    }
    case kKindCursorShape: {
        qint64 cursorType = 0, width = 0, height = 0, pitch = 0, hx = 0, hy = 0;
        // Absent fields default to cursorType 1 and a 32 × 32 shape.
        if (!field(body, "cursorType", 4294967295.0, cursorType, error, 1) ||
            !field(body, "width", kMaxCursorSide, width, error, 32) ||
            !field(body, "height", kMaxCursorSide, height, error, 32) ||
            !field(body, "hotspotX", 4294967295.0, hx, error) ||
            !field(body, "hotspotY", 4294967295.0, hy, error))
            return false;
        // Monochrome shapes carry AND and XOR masks of one bit per pixel, one above the other.
        const qint64 defaultPitch = cursorType == 2 ? (width + 7) / 8 : width * 4;
        // Defaults for a 32-pixel width: type 2 gives (32 + 7) / 8 = 4 bytes per row, any other
        // type gives 32 × 4 = 128.
        if (!field(body, "pitch", 4294967295.0, pitch, error, defaultPitch))
            return false;
        QByteArray data;
        if (body.contains(QStringLiteral("pixelsHex"))) {
            const QString hex = body.value(QStringLiteral("pixelsHex")).toString();
            // fromHex skips invalid characters, so comparing lengths rejects odd-length input and
            // input with non-hex characters.
            data = QByteArray::fromHex(hex.toLatin1());
            if (data.size() * 2 != hex.size()) {
                error = QStringLiteral("\"pixelsHex\" must be an even number of hex digits");
                return false;
            }
        } else if (body.value(QStringLiteral("pattern")).toBool()) {
            if (cursorType == 2) {
                // Height rows of (width + 7) / 8 bytes: zeros in the first half, then alternating
                // 0x55 and 0xaa rows. The default 32 × 32 gives 16 + 16 rows of 4 bytes, 128 bytes
                // in all.
                const qint64 rowBytes = (width + 7) / 8;
                for (qint64 y = 0; y < height; ++y) {
                    for (qint64 x = 0; x < rowBytes; ++x) {
                        const bool andMask = y < height / 2;
                        data.append(andMask ? char(0x00) : char((y & 1) ? 0xaa : 0x55));
                    }
                }
            } else if (cursorType == 99) {
                // Type 99 gets a single 32-bit 1, and type 100 gets no data at all.
                putLe(data, quint32(1));
            } else if (cursorType != 100) {
                // A two-colour checkerboard in 4-pixel squares; bytes blue, green, red, alpha.
                for (qint64 y = 0; y < height; ++y) {
                    for (qint64 x = 0; x < width; ++x) {
                        // Pixel (5, 1) gives 5/4 + 1/4 = 1, which is odd, so it is dark.
                        const bool dark = ((x / 4) + (y / 4)) & 1;
                        const char px[4] = {char(dark ? 0x20 : 0xff), char(dark ? 0x20 : 0xff),
                                            char(dark ? 0xc0 : 0xff), char(0xff)};
                        data.append(px, 4);
                    }
                }
            }
        }
        qint64 dataSize = data.size();
        // dataSize defaults to the real byte count but can be set to any other value; the data is
        // appended unchanged either way.
        if (!field(body, "dataSize", 4294967295.0, dataSize, error, data.size()))
            return false;
        // The seven header fields are written as 32-bit little-endian values in this order.
        for (qint64 v : {cursorType, width, height, pitch, hx, hy, dataSize})
            putLe(p, quint32(v));
        p += data;
        // The limit is 0xffff − 64 = 65471 bytes. A 128 × 128 four-byte shape (65536 data bytes)
        // already fails.
        if (p.size() > 0xffff - 64) {
            error =
                QStringLiteral("cursor shape of %1 bytes does not fit one message").arg(p.size());
            return false;
        }
        Q_ASSERT(p.size() >= kCursorHeaderBytes);
        return true;
    }
    default:
        break;
    }
    // Reached only by a kind in kHostKinds that has no case above.
    error = QStringLiteral("cannot build \"%1\"").arg(name);
    return false;
}

QByteArray frameHostMessage(const ControlDialect& d, const QByteArray& key, quint32 sequence,
                            quint16 type, const QByteArray& payload)
{
    QByteArray plain;
    // The plaintext is type, then an optional length, then the payload. Rumble (10 bytes) over
    // unencrypted ENet is 12 bytes, over TCP 14; when encrypted, those 14 bytes become an 8 + 16 +
    // 14 = 38-byte frame.
    putLe(plain, type);
    if (d.encrypted || d.overTcp)
        putLe(plain, quint16(payload.size()));
    plain += payload;
    if (d.encrypted && !d.overTcp)
        return sealControlFrame(key, d.iv, sequence, plain);
    return plain;
}
