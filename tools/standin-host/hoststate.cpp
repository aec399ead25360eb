/*
 * Serializes the state for the control endpoint: the RTSP key appears only as whether one is set,
 * the trusted certificate as its SHA-256 fingerprint, and an empty last launch or a null
 * certificate as JSON null.
 */
#include "hoststate.h"

#include "certificate.h"

QJsonObject HostState::toJson() const
{
    return QJsonObject{
        {QStringLiteral("runningGame"), runningGame},
        {QStringLiteral("launches"), launches},
        {QStringLiteral("lastLaunch"),
         lastLaunch.isEmpty() ? QJsonValue() : QJsonValue(lastLaunch)},
        {QStringLiteral("rtspKeySet"), !rtspKey.isEmpty()},
        {QStringLiteral("trustedClientCertSha256"),
         trustedClientCertificate.isNull()
             ? QJsonValue()
             : QJsonValue(sha256Fingerprint(trustedClientCertificate))},
    };
}
