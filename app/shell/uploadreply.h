// What the console server's answer to a certificate upload asks for: a JSON object whose
// "message" is true (accepted), or not true with Base64 "certificate" and "key" members (a
// replacement identity to adopt).
//
// Any thread; no state.
#pragma once

#include <QByteArray>

namespace UploadReply {

struct Verdict
{
    enum Kind
    {
        Accepted,  // "message" true
        Replace,   // "message" not true, with a certificate and a key to adopt
        Refused,   // "message" not true and nothing to adopt
        Malformed, // not a JSON object with "message"
    } kind = Malformed;
    // With Replace: the decoded PEM texts, empty when their Base64 is damaged.
    QByteArray certificatePem;
    QByteArray keyPem;
};

Verdict interpret(const QByteArray& body);

} // namespace UploadReply
