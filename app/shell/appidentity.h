// Process-wide names and built-in endpoints. The hosts are deployment values; the paths are fixed.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

namespace AppIdentity {

inline constexpr const char* kApplicationName = "Halvex";
inline constexpr const char* kDisplayName = "Halvex";
inline constexpr const char* kOrganizationName = "OrvelProject";
inline constexpr const char* kOrganizationDomain = "halvex.example";
inline constexpr const char* kApplicationVersion = "2.0.0.3";
inline constexpr const char* kWindowClass = "com.orvel_stream.Halvex";
inline constexpr const char* kWindowIcon = ":/res/Halvex.svg";
inline constexpr const char* kLogoPath = "qrc:/res/logo.svg";

// Deployment origins. The console origin is where the web console, the host directory and the
// certificate upload live; the download server carries updates and gamepad mappings.
inline constexpr const char* kConsoleOrigin = "https://console.halvex.example";
inline constexpr const char* kWebSite = "https://www.halvex.example";
inline constexpr const char* kDownloadServer = "https://download.halvex.example";
// Accepts TCP connections and echoes UDP probes on the ports a failed stream used, answering on
// port 443, so that a failure can name the ports a firewall blocks.
inline constexpr const char* kConnectionTestServer = "conntest.halvex.example";
// Answers STUN binding requests on UDP 3478: a host added by a private address learns its public
// address from it.
inline constexpr const char* kStunServer = "stun.halvex.example";

// The console server's origin: the settings key "consoleorigin" when it holds an https URL
// without a path (tests and the demo point it at a stand-in), the built-in origin otherwise.
QString consoleOrigin();
// Extra certificate authorities trusted for the console server: the PEM file named by the
// settings key "consolecafile", if any.
QList<QSslCertificate> consoleCaCertificates();
// Adds those authorities to `tls`, for a request to the console server.
void addConsoleCaCertificates(QSslConfiguration* tls);

inline QString consolePageUrl()
{
    return consoleOrigin() + "/pc/desktop";
}
inline QString certificateUploadUrl()
{
    return consoleOrigin() + "/api/v1/desktop/upcert";
}
inline QString hostDirectoryUrl()
{
    return consoleOrigin() + "/api/v1/desktop/hosts";
}
inline QString helpPageUrl()
{
    return QString::fromLatin1(kWebSite) + "/help";
}
inline QString homePageUrl()
{
    return QString::fromLatin1(kWebSite) + "/";
}
inline QString updateManifestUrl()
{
    return QString::fromLatin1(kDownloadServer) + "/updates/redodurud.json";
}
inline QString updaterDownloadUrl()
{
    return QString::fromLatin1(kDownloadServer) + "/updates/update.exe";
}
inline QString gamepadMappingsUrl()
{
    return QString::fromLatin1(kDownloadServer) + "/updates/gamecontrollerdb.txt";
}

} // namespace AppIdentity
