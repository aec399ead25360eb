/*
 * Builds the host's SDP stream description from the describe config and reads the client's
 * description line by line. buildHostDescription writes fixed session lines, then the general
 * attributes on extended hosts only. It then writes the video section with optional codec markers
 * and the audio section with surround layouts from surroundLines. parseClientDescription does not
 * stop at a bad line: each problem becomes an entry in errors and reading goes on. toJson turns
 * the result into attributes, lines and errors objects.
 */
#include "streamdescription.h"

#include <QJsonArray>

namespace {

// The payload types the host's description uses for its streams.
constexpr int kVideoPayloadType = 96;
constexpr int kAv1PayloadType = 98;
constexpr int kAudioPayloadType = 97;

QByteArray surroundLines(const QJsonObject& layouts)
{
    QByteArray text;
    // Six channels come before eight, and a layout that is absent or empty in the config writes no
    // line: {"6":"123"} gives "a=fmtp:97 surround-params=6123" followed by CR LF.
    for (const char* channels : {"6", "8"}) {
        const QString digits = layouts.value(QLatin1String(channels)).toString();
        if (!digits.isEmpty())
            text += "a=fmtp:" + QByteArray::number(kAudioPayloadType) +
                    " surround-params=" + channels + digits.toLatin1() + "\r\n";
    }
    return text;
}

} // namespace

QByteArray buildHostDescription(const QJsonObject& describe, const HostVersion& version)
{
    QByteArray text = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=standin-host\r\nt=0 0\r\n";
    if (version.extended()) {
        // Each of the three values is written as an integer; a missing key writes 0.
        for (const char* name : {"featureFlags", "encryptionSupported", "encryptionRequested"})
            text += QByteArray("a=x-ss-general.") + name + ": " +
                    QByteArray::number(describe.value(QLatin1String(name)).toInteger()) + "\r\n";
    }
    if (describe.value(QStringLiteral("refPicInvalidation")).toBool())
        text += "a=x-nv-video[0].refPicInvalidation:1\r\n";

    text += "m=video 0 RTP/AVP " + QByteArray::number(kVideoPayloadType) + "\r\n";
    text += "a=rtpmap:" + QByteArray::number(kVideoPayloadType) + " H264/90000\r\n";
    // The hevc and av1 markers are extra lines inside the one video section, not sections of their
    // own.
    if (describe.value(QStringLiteral("hevc")).toBool())
        text += "a=fmtp:" + QByteArray::number(kVideoPayloadType) +
                " sprop-parameter-sets=AAAAAUDAQEA\r\n";
    if (describe.value(QStringLiteral("av1")).toBool())
        text += "a=rtpmap:" + QByteArray::number(kAv1PayloadType) + " AV1/90000\r\n";

    text += "m=audio 0 RTP/AVP " + QByteArray::number(kAudioPayloadType) + "\r\n";
    text += "a=rtpmap:" + QByteArray::number(kAudioPayloadType) + " opus/48000/2\r\n";
    // The normal layouts come first: the client takes the second occurrence as high quality.
    text += surroundLines(describe.value(QStringLiteral("surroundParams")).toObject());
    text += surroundLines(describe.value(QStringLiteral("surroundParamsHq")).toObject());
    return text;
}

ClientDescription parseClientDescription(const QByteArray& payload)
{
    ClientDescription description;
    const QList<QByteArray> lines = payload.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        // A payload ending in LF splits into a final empty piece, which is not a line: "v=0\r\n"
        // yields one line.
        const bool last = i == lines.size() - 1;
        if (last && line.isEmpty())
            break;
        // A line without CR is reported but still read.
        if (!line.endsWith('\r')) {
            description.errors.append(QStringLiteral("line %1 does not end with CR LF").arg(i + 1));
        } else {
            line.chop(1);
        }
        if (line.size() < 2 || line[1] != '=') {
            description.errors.append(QStringLiteral("line %1 is not \"x=...\": %2")
                                          .arg(i + 1)
                                          .arg(QString::fromLatin1(line)));
            continue;
        }
        const QString kind = QString(QLatin1Char(line[0]));
        const QString rest = QString::fromLatin1(line.mid(2));
        if (kind == QLatin1String("a")) {
            const int colon = rest.indexOf(QLatin1Char(':'));
            if (colon <= 0) {
                description.errors.append(
                    QStringLiteral("attribute line %1 has no name:value: %2").arg(i + 1).arg(rest));
                continue;
            }
            QString value = rest.mid(colon + 1);
            // The value must end with one space, which is removed: "a=x:1 \r" gives name x and
            // value 1. Without the space the value is kept whole and an error is added.
            if (!value.endsWith(QLatin1Char(' ')))
                description.errors.append(
                    QStringLiteral("attribute line %1 lacks the space before CR LF").arg(i + 1));
            else
                value.chop(1);
            const QString name = rest.left(colon);
            // A duplicate is reported and the later value replaces the earlier one, as for the
            // other lines below.
            if (description.attributes.contains(name))
                description.errors.append(QStringLiteral("attribute %1 appears twice").arg(name));
            description.attributes.insert(name, value);
        } else if (QStringLiteral("vostm").contains(kind)) {
            if (description.lines.contains(kind))
                description.errors.append(QStringLiteral("line %1= appears twice").arg(kind));
            description.lines.insert(kind, rest);
        } else {
            description.errors.append(
                QStringLiteral("unexpected line %1: %2").arg(i + 1).arg(QString::fromLatin1(line)));
        }
    }
    return description;
}

QJsonObject ClientDescription::toJson() const
{
    QJsonObject attributesJson;
    for (auto it = attributes.begin(); it != attributes.end(); ++it)
        attributesJson[it.key()] = it.value();
    QJsonObject linesJson;
    for (auto it = lines.begin(); it != lines.end(); ++it)
        linesJson[it.key()] = it.value();
    return QJsonObject{{QStringLiteral("attributes"), attributesJson},
                       {QStringLiteral("lines"), linesJson},
                       {QStringLiteral("errors"), QJsonArray::fromStringList(errors)}};
}
