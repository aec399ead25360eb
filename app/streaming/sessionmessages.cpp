#include "sessionmessages.h"

#include "Strm.h"

#include <QCoreApplication>

namespace {

// Codes up to this size read better in decimal; larger ones are usually bit patterns.
constexpr int kDecimalLimit = 1000;

QString tr(const char* text)
{
    return QCoreApplication::translate("Session", text);
}

} // namespace

QString terminationMessage(int errorCode, const QString& failingPorts)
{
    switch (errorCode) {
    case 0:
        return QString();
    case STRM_ERR_NO_VIDEO_TRAFFIC:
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
    const qlonglong magnitude = errorCode < 0 ? -qlonglong(errorCode) : qlonglong(errorCode);
    const QString code = magnitude <= kDecimalLimit
                             ? QString::number(errorCode)
                             : QStringLiteral("%1").arg(errorCode, 8, 16, QLatin1Char('0'));
    return tr("Connection terminated") + QStringLiteral("\n\n") + tr("Error code: %1").arg(code);
}
