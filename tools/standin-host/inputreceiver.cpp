/*
 * Turns each raw input delivery into one input log record, whatever transport brought it. receive
 * chooses the wrapping from the host version in the config at that moment, and checks and strips
 * the 32-bit length when the transport left it on. It then opens the ciphertext with the
 * connection's InputChain, decodes the result with decodeInputPacket and adds the record. Chains
 * are kept per transport and connection across calls, so the IV carries from one packet to the
 * next until forget drops the chain or a full table evicts it.
 */
#include "inputreceiver.h"

#include "controllog.h"
#include "hostconfig.h"
#include "hoststate.h"
#include "inputlog.h"
#include "inputpacket.h"

#include <QJsonObject>
#include <QtEndian>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kLengthBytes = 4;
// Far above any input packet (text is sent one character at a time); keeps the log bounded.
constexpr int kMaxPacketBytes = 64 * 1024;
// Connections whose chains are kept; ENet peers come and go without telling this class.
constexpr int kMaxChains = 64;
// Caps the lines of bad packets written to stderr, counted by m_loggedErrors, which only grows.
constexpr int kMaxLoggedErrors = 100;

} // namespace

InputReceiver::InputReceiver(HostConfig& config, HostState& state, InputLog& log,
                             ControlLog& controlLog)
    : m_config(config), m_state(state), m_log(log), m_controlLog(controlLog)
{}

void InputReceiver::forget(const QString& transport, qint64 connection)
{
    m_chains.remove(ChainKey(transport, connection));
}

qint64 InputReceiver::receive(const InputSource& source, const QByteArray& bytes,
                              bool lengthRemoved)
{
    // Read afresh for each packet, so a version change in the config applies from the next packet
    // on.
    const InputDialect dialect = InputDialect::fromConfig(m_config);
    const bool plain = dialect.version.atLeast(7, 1, 431);
    const bool gcm = !plain && dialect.version.major == 7;
    // Every key is present from the start with a null or empty value, so the records of failed
    // packets have the same shape as decoded ones.
    QJsonObject record{
        {QStringLiteral("connection"), source.connection},
        {QStringLiteral("transport"), source.transport},
        {QStringLiteral("channel"), source.channel},
        {QStringLiteral("flags"), source.flags},
        {QStringLiteral("encrypted"),
         plain ? (source.transport == QLatin1String("enet") ? QStringLiteral("controlStream")
                                                            : QStringLiteral("none"))
         : gcm ? QStringLiteral("aes-gcm")
               : QStringLiteral("aes-cbc")},
        {QStringLiteral("sizeField"), QJsonValue()},
        {QStringLiteral("magic"), QJsonValue()},
        {QStringLiteral("kind"), QStringLiteral("invalid")},
        {QStringLiteral("values"), QJsonObject()},
        {QStringLiteral("bytesHex"), QString()},
        {QStringLiteral("error"), QJsonValue()},
        {QStringLiteral("warning"), QJsonValue()}};

    QString error;
    QByteArray packet;
    bool unwrapped = false;
    // This check comes before any unwrapping and applies to every version. On failure, packet
    // stays empty and the record carries only the error.
    if (bytes.size() > kMaxPacketBytes + kLengthBytes) {
        error = QStringLiteral("%1 bytes, more than an input packet can be").arg(bytes.size());
    } else if (plain) {
        packet = bytes;
        unwrapped = true;
    } else {
        QByteArray wrapped = bytes;
        // Control stream payloads still carry the length, which must equal the number of bytes
        // after it. The stripped body is used only when no error was set.
        if (!lengthRemoved) {
            const qint64 length =
                bytes.size() >= kLengthBytes ? qFromBigEndian<quint32>(bytes.constData()) : -1;
            if (length != bytes.size() - kLengthBytes)
                error = bytes.size() < kLengthBytes
                            ? QStringLiteral("%1 bytes cannot hold the length").arg(bytes.size())
                            : QStringLiteral("length %1, but %2 bytes follow it")
                                  .arg(length)
                                  .arg(bytes.size() - kLengthBytes);
            wrapped = bytes.mid(kLengthBytes);
        }
        if (error.isEmpty()) {
            const ChainKey key(source.transport, source.connection);
            // When the table is full and this connection is new, the entry with the smallest
            // connection id is dropped to make room. If that connection sends again, it gets a
            // fresh chain.
            if (!m_chains.contains(key) && m_chains.size() >= kMaxChains) {
                const auto keys = m_chains.keys();
                m_chains.remove(*std::min_element(
                    keys.begin(), keys.end(),
                    [](const ChainKey& a, const ChainKey& b) { return a.second < b.second; }));
            }
            // operator[] creates an empty chain for a new connection. prepare gets the current key
            // and key id on every packet.
            InputChain& chain = m_chains[key];
            chain.prepare(m_state.rtspKey, m_state.rtspKeyId);
            bool ivKept = false;
            unwrapped = gcm ? chain.openGcm(wrapped, packet, error, ivKept)
                            : chain.openCbc(wrapped, packet, error);
            // Warned once per chain: in the record, in the input log's warnings, and on the
            // connection's entry, which is in the input log for tcp-input and in the control log
            // otherwise.
            if (ivKept && !chain.warnedIvKept) {
                chain.warnedIvKept = true;
                const QString warning =
                    QStringLiteral("%1 bytes of ciphertext cannot move the IV on: the next "
                                   "packet reuses it")
                        .arg(wrapped.size() - 16);
                record[QStringLiteral("warning")] = warning;
                m_log.addWarning(QStringLiteral("%1 connection %2: %3")
                                     .arg(source.transport)
                                     .arg(source.connection)
                                     .arg(warning));
                if (source.transport == QLatin1String("tcp-input"))
                    m_log.addConnectionWarning(source.connection, warning);
                else
                    m_controlLog.addConnectionWarning(source.connection, warning);
            }
        }
    }

    // packet is empty when unwrapping never ran, so bytesHex is then empty too.
    record[QStringLiteral("bytesHex")] = QString::fromLatin1(packet.toHex());
    if (unwrapped) {
        // Only a packet that was opened gets its kind and values recorded, and the decoder's error
        // replaces the error variable.
        const DecodedInput decoded = decodeInputPacket(dialect, packet);
        record[QStringLiteral("sizeField")] = decoded.sizeField;
        record[QStringLiteral("magic")] = decoded.magic;
        record[QStringLiteral("kind")] = decoded.kind;
        record[QStringLiteral("values")] = decoded.values;
        error = decoded.error;
    } else if (!packet.isEmpty()) {
        const DecodedInput decoded = decodeInputPacket(dialect, packet);
        record[QStringLiteral("sizeField")] = decoded.sizeField;
        record[QStringLiteral("magic")] = decoded.magic;
    }
    if (!error.isEmpty())
        record[QStringLiteral("error")] = error;
    const QString kind = record.value(QStringLiteral("kind")).toString();
    const qint64 seq = m_log.addPacket(record);
    // The error texts carry sizes, magics and constants, never key codes or text. A flood of
    // bad packets is logged only at its start; GET /input has them all.
    if (!error.isEmpty() && m_loggedErrors < kMaxLoggedErrors) {
        std::fprintf(stderr, "[standin-host] input packet %lld (%s, %s): %s\n", qint64(seq),
                     qPrintable(source.transport), qPrintable(kind), qPrintable(error));
        if (++m_loggedErrors == kMaxLoggedErrors)
            std::fprintf(stderr, "[standin-host] input: further bad packets are not logged\n");
    }
    return seq;
}
