/*
 * Sorts the server's reply body into a Verdict, decoding a replacement certificate and key when
 * both are present.
 */
#include "shell/uploadreply.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace UploadReply {

namespace {

// Strict decoding: any character outside the Base64 alphabet yields an empty array rather than
// partial bytes.
QByteArray decodeBase64(const QJsonValue& value)
{
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        value.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

} // namespace

Verdict interpret(const QByteArray& body)
{
    Verdict verdict;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject object = document.object();
    if (!document.isObject() || !object.contains(QLatin1String("message"))) {
        return verdict;
    }
    // Only the JSON boolean true counts as acceptance; the string "true" or the number 1 is a
    // refusal.
    if (object.value(QLatin1String("message")) == QJsonValue(true)) {
        verdict.kind = Verdict::Accepted;
        return verdict;
    }
    verdict.kind = Verdict::Refused;
    // Both members are needed for Replace; either one alone leaves the verdict Refused.
    if (object.contains(QLatin1String("certificate")) && object.contains(QLatin1String("key"))) {
        verdict.certificatePem = decodeBase64(object.value(QLatin1String("certificate")));
        verdict.keyPem = decodeBase64(object.value(QLatin1String("key")));
        verdict.kind = Verdict::Replace;
    }
    return verdict;
}

} // namespace UploadReply
