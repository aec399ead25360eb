/*
 * Turns engine error codes into user-facing text, translated in the "Session" context.
 * terminationMessage gives a tailored explanation for the termination codes it knows. For any
 * other code it falls back to a generic message built by errorCodeText. errorCodeText shows codes
 * of small magnitude in decimal, with a short meaning where one is known, and large-magnitude
 * codes as their 32-bit hexadecimal pattern.
 */
#include "sessionmessages.h"

#include "platform/errortext.h"

#include "Strm.h"

#include <QCoreApplication>

namespace {

// Codes up to this size read better in decimal; larger ones are usually bit patterns.
constexpr int kDecimalLimit = 1000;

// Uses the "Session" context, so these strings share translations with the Session class's own
// tr() strings.
QString tr(const char* text)
{
    return QCoreApplication::translate("Session", text);
}

} // namespace

QString terminationMessage(int errorCode, const QString& failingPorts)
{
    switch (errorCode) {
    // A zero code yields an empty string rather than a message.
    case 0:
        return QString();
    case STRM_ERR_NO_VIDEO_TRAFFIC:
        // failingPorts is shown as given; an empty string leaves the port list blank.
        return tr("No video received from host.") + QStringLiteral("\n\n") +
               tr("Check your firewall and port forwarding rules for port(s): %1")
                   .arg(failingPorts);
    case STRM_ERR_NO_VIDEO_FRAME:
        return tr("Your network connection isn't performing well. Reduce your video bitrate "
                  "setting or try a faster connection.");
    case STRM_ERR_UNEXPECTED_EARLY_TERMINATION:
    case STRM_ERR_PROTECTED_CONTENT:
        return tr("Something went wrong on your host PC when starting the stream.") +
               QStringLiteral("\n\n") +
               tr("Make sure you don't have any DRM-protected content open on your host PC. You "
                  "can also try restarting your host PC.");
    case STRM_ERR_FRAME_CONVERSION:
        return tr("The host PC reported a fatal video encoding error.") + QStringLiteral("\n\n") +
               tr("Try disabling HDR mode, changing the streaming resolution, or changing your "
                  "host PC's display resolution.");
    default:
        break;
    }
    return tr("Connection terminated") + QStringLiteral("\n\n") +
           tr("Error code: %1").arg(errorCodeText(errorCode));
}

QString errorCodeText(int errorCode)
{
    // The magnitude is taken in 64 bits because negating the most negative int would overflow in
    // 32 bits. For example, -5 gives 5 and prints in decimal, while 4096 exceeds the limit and
    // prints as "0x00001000".
    const qlonglong magnitude = errorCode < 0 ? -qlonglong(errorCode) : qlonglong(errorCode);
    if (magnitude > kDecimalLimit) {
        // A negative code printed as a signed hexadecimal number ("-000157d") reads as nothing
        // at all; its 32-bit pattern is what documentation and hosts use.
        return QStringLiteral("0x%1").arg(quint32(errorCode), 8, 16, QLatin1Char('0'));
    }
    QString meaning;
    switch (errorCode) {
    case STRM_ERR_GENERIC:
        meaning = tr("connection lost");
        break;
    case STRM_ERR_NO_VIDEO_TRAFFIC:
        meaning = tr("no video received");
        break;
    case STRM_ERR_NO_VIDEO_FRAME:
        meaning = tr("video stopped");
        break;
    default:
        // A positive code outside the known cases is looked up as a platform error; a negative
        // unknown code keeps no meaning and prints as a bare number.
        if (errorCode > 0) {
            meaning = Platform::systemErrorText(errorCode);
        }
        break;
    }
    // With a meaning, code 5 with system text "X" becomes "5 (X)"; without one it is just "5".
    return meaning.isEmpty() ? QString::number(errorCode)
                             : QStringLiteral("%1 (%2)").arg(errorCode).arg(meaning);
}
