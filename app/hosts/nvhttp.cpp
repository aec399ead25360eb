/*
 * Sends blocking GET requests to one host's control API and reads its XML answers. sendRequest
 * builds the URL with the fixed identification and a fresh random uuid, and ties HTTPS to the
 * pinned certificate. It caps the body size through reply signals and runs a private event loop
 * until the reply finishes, times out, is aborted or the application quits; every failure becomes
 * one of two exception types. sendRequestForText, requestServerInfo, launchApp, cancelApp and
 * requestAppAsset build on it, and checkResponseStatus turns the root element's status into an
 * exception. requestServerInfo reads the mismatch flag that sendRequest sets right after a failed
 * HTTPS attempt, before the HTTP retry resets it, so that order must hold.
 */
#include "hosts/nvhttp.h"

#include "hosts/clientidentity.h"
#include "hosts/nvcomputer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImageReader>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUuid>
#include <QXmlStreamReader>
#include <QtEndian>

#include <mutex>

namespace {

// Per-kind timeouts in milliseconds; a server-info probe uses the shorter one when fastFail is
// set, and a launch may wait two minutes.
constexpr int kServerInfoFastFailTimeoutMs = 2000;
constexpr int kServerInfoTimeoutMs = 5000;
constexpr int kLaunchTimeoutMs = 120000;
constexpr int kCancelTimeoutMs = 30000;
constexpr int kAppAssetTimeoutMs = 5000;

// The host reports -1 as this code with this message when it has no audio capture device.
constexpr int kStatusInvalid = -1;
// checkResponseStatus rewrites the -1 "Invalid" answer to this code, so callers see a status
// distinct from other failures.
constexpr int kStatusMissingAudioCapture = 418;
constexpr int kStatusOk = 200;
constexpr int kStatusUnauthorized = 401;
// The host does not send this; cancelApp throws it when the application still runs after a quit
// that reported success.
constexpr int kStatusQuitRefused = 599;

// Characters taken as part of a redacted value; the scan stops at '&' or any other separator.
bool isKeyValueChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-');
}

// The session key and its id travel in launch URLs, and the platform's error texts quote the URL;
// neither may reach a log line or an exception text.
QString redactSessionKeys(QString text)
{
    // Each key is searched from the start. After a replacement the search resumes at the value
    // start, so the same occurrence is never matched again, and "rikey=" cannot match inside
    // "rikeyid=". Example: "a&rikey=ab12&x" becomes "a&rikey=REDACTED&x".
    for (const QLatin1String key : {QLatin1String("rikey="), QLatin1String("rikeyid=")}) {
        qsizetype from = 0;
        while ((from = text.indexOf(key, from)) >= 0) {
            const qsizetype valueStart = from + key.size();
            qsizetype valueEnd = valueStart;
            while (valueEnd < text.size() && isKeyValueChar(text.at(valueEnd))) {
                ++valueEnd;
            }
            text.replace(valueStart, valueEnd - valueStart, QStringLiteral("REDACTED"));
            from = valueStart;
        }
    }
    return text;
}

// Looks the value up in Qt's meta-object data and falls back when it has no declared name.
const char* networkErrorName(QNetworkReply::NetworkError error)
{
    const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    return name ? name : "UnknownError";
}

// An absent attribute gives an empty string.
QString xmlAttributeText(const QXmlStreamReader& reader, const char* name)
{
    return reader.attributes().value(QLatin1String(name)).toString();
}

} // namespace

// The manager is a child of this object and is destroyed with it. The HTTPS port is set only here
// and by requestServerInfo; changeAddress leaves it alone.
NvHTTP::NvHTTP(const HostEndpoint& endpoint, quint16 httpsPort, const QSslCertificate& serverCert)
    : m_Nam(new QNetworkAccessManager(this)), m_ServerCert(serverCert)
{
    // Hosts are reached directly; a proxy would see the session key.
    m_Nam->setProxy(QNetworkProxy::NoProxy);

    m_BaseUrlHttps.setScheme(QStringLiteral("https"));
    m_BaseUrlHttps.setPort(httpsPort);
    m_BaseUrlHttp.setScheme(QStringLiteral("http"));
    changeAddress(endpoint);
}

NvHTTP::NvHTTP(NvComputer* computer)
    : NvHTTP(computer->activeAddress, computer->activeHttpsPort, computer->serverCert)
{}

NvHTTP::~NvHTTP() = default;

// The HTTPS port and the pinned certificate stay as they are, so a host at the new address must
// still show the same certificate.
void NvHTTP::changeAddress(const HostEndpoint& endpoint)
{
    m_Endpoint = endpoint;
    m_BaseUrlHttp.setHost(endpoint.address);
    m_BaseUrlHttp.setPort(endpoint.port);
    m_BaseUrlHttps.setHost(endpoint.address);
}

// Applies from the next request on; a null certificate makes every later HTTPS request throw
// before anything is sent.
void NvHTTP::pinServerCertificate(const QSslCertificate& certificate)
{
    m_ServerCert = certificate;
}

QNetworkReply* NvHTTP::sendRequest(const QUrl& baseUrl, const QString& command,
                                   const QString& parameters, int timeoutMs, NvLogLevel logLevel,
                                   qint64 maxBodyBytes)
{
    // setPath replaces any path on the base URL rather than appending to it.
    QUrl url(baseUrl);
    url.setPath(QLatin1Char('/') + command);
    // A fresh uuid, 16 bytes as 32 hex characters, makes every request URL distinct.
    QString query = QStringLiteral("uniqueid=") + QLatin1String(kUniqueId) +
                    QStringLiteral("&uuid=") +
                    QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
    if (!parameters.isEmpty()) {
        query += QLatin1Char('&') + parameters;
    }
    url.setQuery(query);
    // Computed once, so that neither the verbose line nor the timeout line can show the session
    // key.
    const QString loggedUrl = redactSessionKeys(url.toString());

    const bool https = url.scheme() == QLatin1String("https");
    if (https && m_ServerCert.isNull()) {
        // Nothing vouches for the host yet, and trusting whatever certificate it shows would hand
        // the request (possibly a session key) to anyone on the path.
        if (logLevel >= LOG_ERROR) {
            qWarning().noquote() << command << "refused: no pinned certificate for"
                                 << m_Endpoint.toDisplayText();
        }
        throw GfeHttpResponseException(kStatusUnauthorized,
                                       QStringLiteral("Server certificate mismatch"));
    }

    // Checked before a reply exists; an abort arriving later reaches the reply through abort()'s
    // queued call and is mapped to the same exception below.
    if (m_Aborted) {
        throw QtNetworkReplyException(QNetworkReply::OperationCanceledError,
                                      QStringLiteral("Request cancelled"));
    }

    QNetworkRequest request(url);
    // Starts from the shared client identity's TLS settings; only the trust anchors and the verify
    // mode change for HTTPS.
    QSslConfiguration tls = ClientIdentity::instance().tlsConfiguration();
    if (https) {
        // The pinned certificate is the host's only trust anchor.
        tls.setCaCertificates({m_ServerCert});
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    }
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    QNetworkReply* reply = m_Nam->get(request);
    // Kept so abort()'s queued call can reach the reply; the QPointer clears itself once the reply
    // is deleted.
    m_PendingReply = reply;
    // Past the cap the buffer stops growing and the checks below abort the transfer.
    reply->setReadBufferSize(maxBodyBytes + 1);

    // Both flags live in this frame and the lambdas below write them through references, which is
    // why those connections are dropped before returning.
    bool certificateMismatch = false;
    bool bodyTooLarge = false;
    // The lambdas compare against this copy, the certificate in force when the request started.
    const QSslCertificate pinned = m_ServerCert;
    // Reset for each request, so requestServerInfo reads the outcome of the call it just made.
    m_LastRequestIdentityMismatch = false;

    if (https) {
        // Errors are forgiven only when they are all about the pinned certificate itself (a host
        // certificate never names the address it is reached at).
        connect(reply, &QNetworkReply::sslErrors, reply,
                [reply, pinned, &certificateMismatch](const QList<QSslError>& errors) {
                    // Example: a pinned certificate whose only errors name that certificate gets
                    // them all ignored. An error naming another certificate sets the mismatch flag
                    // and leaves the errors in force, so the handshake fails. An error with no
                    // certificate attached also keeps them in force but is not counted as a
                    // mismatch.
                    for (const QSslError& error : errors) {
                        if (error.certificate().isNull() || error.certificate() != pinned) {
                            certificateMismatch |= !error.certificate().isNull();
                            return;
                        }
                    }
                    reply->ignoreSslErrors(errors);
                });
        // Before anything is sent: a chain that verified must still end in the pinned
        // certificate, not merely in something it issued.
        connect(reply, &QNetworkReply::encrypted, reply, [reply, pinned, &certificateMismatch]() {
            // The abort surfaces as OperationCanceledError, which the mismatch flag later turns
            // into a certificate failure.
            if (reply->sslConfiguration().peerCertificate() != pinned) {
                certificateMismatch = true;
                reply->abort();
            }
        });
    }

    // Checks the declared Content-Length, so an oversized body is refused from the headers alone,
    // and the bytes actually buffered, for bodies without that header. Example: with the 16 MiB
    // image cap, a declared length of 20000000 aborts at once.
    auto enforceSizeCap = [reply, maxBodyBytes, &bodyTooLarge]() {
        // After the first trip nothing is aborted again, and a finished reply is left as it is.
        if (bodyTooLarge || reply->isFinished()) {
            return;
        }
        const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
        if ((declared.isValid() && declared.toLongLong() > maxBodyBytes) ||
            reply->bytesAvailable() > maxBodyBytes) {
            bodyTooLarge = true;
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, enforceSizeCap);
    connect(reply, &QNetworkReply::readyRead, reply, enforceSizeCap);
    // A third route to the same cap, driven by the byte count the transfer reports rather than by
    // the buffer.
    connect(reply, &QNetworkReply::downloadProgress, reply,
            [reply, maxBodyBytes, &bodyTooLarge](qint64 received, qint64) {
                if (!bodyTooLarge && !reply->isFinished() && received > maxBodyBytes) {
                    bodyTooLarge = true;
                    reply->abort();
                }
            });

    // Finishing, application shutdown and the timer all end this loop; the code after it tells
    // them apart with isFinished.
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Without an application object there is no shutdown signal to follow.
    if (QCoreApplication::instance() != nullptr) {
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop,
                &QEventLoop::quit);
    }
    QTimer timer;
    timer.setSingleShot(true);
    // A timeout of 0 or less never starts the timer, so only finishing or shutdown end the wait.
    if (timeoutMs > 0) {
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeoutMs);
    }

    if (logLevel >= LOG_VERBOSE) {
        qInfo().noquote() << "Executing request:" << loggedUrl;
    }
    // A reply that has already finished, or an application closing down, skips the wait.
    if (!reply->isFinished() && !QCoreApplication::closingDown()) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }

    // A reply still running here was stopped by the timer or by shutdown. The abort makes it
    // OperationCanceledError, which is reported as a timeout unless abort() was called.
    if (!reply->isFinished()) {
        if (logLevel >= LOG_ERROR) {
            qWarning().noquote() << "Aborting timed out request for" << loggedUrl;
        }
        reply->abort();
    }

    // Every request starts a new connection (and so a new certificate check).
    m_Nam->clearAccessCache();
    m_Nam->clearConnectionCache();

    QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError) {
        // Whatever path the transfer took (a reused session, say), the reply must come from the
        // pinned certificate and fit the cap.
        if (https && reply->sslConfiguration().peerCertificate() != pinned) {
            certificateMismatch = true;
        } else if (reply->bytesAvailable() > maxBodyBytes) {
            bodyTooLarge = true;
        }
    }

    // The flags take precedence over the raw error. An abort they caused shows up as
    // OperationCanceledError and is renamed here, so it is not taken for a timeout or a cancel.
    if (certificateMismatch || bodyTooLarge || error != QNetworkReply::NoError) {
        // Recorded only on failure; a success keeps the false set at the start.
        m_LastRequestIdentityMismatch = certificateMismatch;
        if (certificateMismatch) {
            error = QNetworkReply::SslHandshakeFailedError;
        } else if (bodyTooLarge) {
            error = QNetworkReply::UnknownContentError;
        }
        if (logLevel >= LOG_ERROR) {
            qWarning().noquote() << command
                                 << "request failed with error:" << networkErrorName(error);
        }
        // Read before the reply is deleted.
        const QString errorText = redactSessionKeys(reply->errorString());
        delete reply;

        // A certificate failure carries the unauthorized status, like a refusal from the host;
        // requestServerInfo relies on this to fall back to HTTP.
        if (error == QNetworkReply::SslHandshakeFailedError) {
            throw GfeHttpResponseException(kStatusUnauthorized,
                                           QStringLiteral("Server certificate mismatch"));
        }
        if (error == QNetworkReply::UnknownContentError && bodyTooLarge) {
            throw QtNetworkReplyException(
                error, QStringLiteral("Host reply larger than %1 bytes").arg(maxBodyBytes));
        }
        // An explicit abort wins over the timeout reading, since both arrive as
        // OperationCanceledError.
        if (error == QNetworkReply::OperationCanceledError && m_Aborted) {
            throw QtNetworkReplyException(error, QStringLiteral("Request cancelled"));
        }
        if (error == QNetworkReply::OperationCanceledError) {
            throw QtNetworkReplyException(QNetworkReply::TimeoutError,
                                          QStringLiteral("Request timed out"));
        }
        throw QtNetworkReplyException(error, errorText);
    }

    // The checks above hold references into this frame.
    disconnect(reply, nullptr, reply, nullptr);
    return reply;
}

// Decodes the whole body, already capped at kMaxDocumentBytes, as UTF-8 and frees the reply, so
// callers never hold it.
QString NvHTTP::sendRequestForText(const QUrl& baseUrl, const QString& command,
                                   const QString& parameters, int timeoutMs, NvLogLevel logLevel)
{
    QNetworkReply* reply = sendRequest(baseUrl, command, parameters, timeoutMs, logLevel);
    const QString text = QString::fromUtf8(reply->readAll());
    delete reply;
    return text;
}

// Without a pinned certificate or known HTTPS port, the plain document is fetched and its
// HttpsPort adopted; a pinned certificate then leads to the HTTPS attempt. That attempt falls back
// to plain HTTP only on an unauthorized status, which includes a certificate mismatch; any other
// failure propagates.
QString NvHTTP::requestServerInfo(NvLogLevel logLevel, bool fastFail)
{
    const int timeoutMs = fastFail ? kServerInfoFastFailTimeoutMs : kServerInfoTimeoutMs;
    const QString command = QStringLiteral("agentserverinfo");
    // Cleared first, so both describe only this call.
    m_LastServerInfoWasHttps = false;
    m_LastServerInfoIdentityMismatch = false;

    // httpsPort() reports 0 when no port is set, so the plain path below learns it first.
    if (!m_ServerCert.isNull() && httpsPort() != 0) {
        try {
            const QString xml =
                sendRequestForText(m_BaseUrlHttps, command, QString(), timeoutMs, logLevel);
            // A 401 status inside the XML also lands in the catch, not only a certificate failure.
            checkResponseStatus(xml);
            m_LastServerInfoWasHttps = true;
            return xml;
        } catch (const GfeHttpResponseException& e) {
            // A certificate mismatch, or a host that does not accept this client over HTTPS: the
            // plain document still tells who and where the host is (but not that it is paired).
            if (e.getStatusCode() != kStatusUnauthorized) {
                throw;
            }
            // Copied before the HTTP request resets the per-request flag.
            m_LastServerInfoIdentityMismatch = m_LastRequestIdentityMismatch;
        }
        // The fallback leaves m_LastServerInfoWasHttps false, so this document cannot vouch for
        // pairing.
        const QString xml =
            sendRequestForText(m_BaseUrlHttp, command, QString(), timeoutMs, logLevel);
        checkResponseStatus(xml);
        return xml;
    }

    const QString xml = sendRequestForText(m_BaseUrlHttp, command, QString(), timeoutMs, logLevel);
    checkResponseStatus(xml);

    bool ok = false;
    // Example: HttpsPort "48000" gives port 48000; a missing element gives an empty string, ok
    // false, and kDefaultHttpsPort.
    const ushort httpsPort = xmlText(xml, QStringLiteral("HttpsPort")).toUShort(&ok);
    m_BaseUrlHttps.setPort((ok && httpsPort != 0) ? httpsPort : kDefaultHttpsPort);

    // Recurses at most once: the port is now non-zero, so the call takes the HTTPS branch and
    // never returns here.
    if (!m_ServerCert.isNull()) {
        return requestServerInfo(logLevel, fastFail);
    }
    return xml;
}

// Every value added here is a number, a hex string or fixed text, so none is escaped; the
// library's own parameters are appended as they are.
QString NvHTTP::launchParameters(bool hostRunsVendorSoftware, int appId,
                                 const STREAM_SETTINGS* streamConfig, bool sops, bool localAudio,
                                 int gamepadMask, bool persistGameControllersOnDisconnect,
                                 bool hideCursorOnStart)
{
    // The vendor's host software refuses modes above 60 fps; 0 lets it pick the rate.
    const int fps = (streamConfig->fps > 60 && hostRunsVendorSoftware) ? 0 : streamConfig->fps;
    // The key id is the IV's first four bytes read as a big-endian signed integer; bytes 00 00 01
    // 02 give 258.
    const qint32 keyId = qFromBigEndian<qint32>(streamConfig->aesIv);
    // Channel mask in the upper half, channel count in place of the layout magic and count.
    const qint32 surroundAudioInfo = qint32((quint32(streamConfig->audioLayout) & 0xFFFF0000u) |
                                            ((quint32(streamConfig->audioLayout) >> 8) & 0xFFu));

    QString text;
    text += QStringLiteral("appid=") + QString::number(appId);
    // Width x height x fps, for example 1920x1080x0 when 120 fps is asked of a host running the
    // vendor software.
    text += QStringLiteral("&mode=%1x%2x%3")
                .arg(streamConfig->width)
                .arg(streamConfig->height)
                .arg(fps);
    text += QStringLiteral("&additionalStates=1&sops=") + QString::number(sops ? 1 : 0);
    text +=
        QStringLiteral("&rikey=") +
        QString::fromLatin1(QByteArray(streamConfig->aesKey, sizeof(streamConfig->aesKey)).toHex());
    text += QStringLiteral("&rikeyid=") + QString::number(keyId);
    // Any 10-bit video format asks for HDR with fixed capability values.
    if (streamConfig->videoFormats & VFMT_MASK_10BIT) {
        text +=
            QStringLiteral("&hdrMode=1&clientHdrCapVersion=0&clientHdrCapSupportedFlagsInUint32=0"
                           "&clientHdrCapMetaDataId=NV_STATIC_METADATA_TYPE_1"
                           "&clientHdrCapDisplayData=0x0x0x0x0x0x0x0x0x0x0");
    }
    text += QStringLiteral("&localAudioPlayMode=") + QString::number(localAudio ? 1 : 0);
    text += QStringLiteral("&surroundAudioInfo=") + QString::number(surroundAudioInfo);
    // The same mask fills both parameters.
    text += QStringLiteral("&remoteControllersBitmap=") + QString::number(gamepadMask);
    text += QStringLiteral("&gcmap=") + QString::number(gamepadMask);
    text +=
        QStringLiteral("&gcpersist=") + QString::number(persistGameControllersOnDisconnect ? 1 : 0);
    text += QString::fromLatin1(StrmGetLaunchUrlQueryParameters());
    text += QStringLiteral("&hideCursorOnStart=%1").arg(hideCursorOnStart ? 1 : 0);
    return text;
}

// The flag is atomic because any thread may set it; sendRequest reads it before creating a reply
// and when naming a cancelled reply's error.
void NvHTTP::abort()
{
    m_Aborted = true;
    // Queued to this object's thread, where the request's loop runs; dropped if it is gone.
    QMetaObject::invokeMethod(
        this,
        [this]() {
            // A reply that has already finished is left alone; sendRequest reports its own result.
            if (m_PendingReply != nullptr && !m_PendingReply->isFinished()) {
                qInfo() << "[NvHTTP] Aborting the pending request";
                m_PendingReply->abort();
            }
        },
        Qt::QueuedConnection);
}

// HTTPS only, so without a pinned certificate this throws before sending.
void NvHTTP::launchApp(const QString& verb, bool hostRunsVendorSoftware, int appId,
                       const STREAM_SETTINGS* streamConfig, bool sops, bool localAudio,
                       int gamepadMask, bool persistGameControllersOnDisconnect,
                       QString& rtspSessionUrl, bool hideCursorOnStart)
{
    const QString parameters =
        launchParameters(hostRunsVendorSoftware, appId, streamConfig, sops, localAudio, gamepadMask,
                         persistGameControllersOnDisconnect, hideCursorOnStart);
    const QString response =
        sendRequestForText(m_BaseUrlHttps, verb, parameters, kLaunchTimeoutMs, LOG_VERBOSE);
    qInfo().noquote() << "Launch response:" << response;
    checkResponseStatus(response);
    // Empty when the element is missing; its form is not checked here.
    rtspSessionUrl = xmlText(response, QStringLiteral("sessionUrl0"));
}

void NvHTTP::cancelApp()
{
    const QString response = sendRequestForText(m_BaseUrlHttps, QStringLiteral("agentcancel"),
                                                QString(), kCancelTimeoutMs, LOG_VERBOSE);
    qInfo().noquote() << "Quit response:" << response;
    checkResponseStatus(response);

    // A host keeps an application that another client started running and still answers 200.
    const QString serverInfo = requestServerInfo(LOG_ERROR, false);
    // Example: a state ending in _SERVER_BUSY with currentgame 42 gives 42, and the quit is
    // reported as refused.
    if (runningGameId(serverInfo) != 0) {
        throw GfeHttpResponseException(kStatusQuitRefused, QString());
    }
}

QImage NvHTTP::requestAppAsset(int appId)
{
    // Uses the larger image cap instead of the document cap.
    QNetworkReply* reply = sendRequest(m_BaseUrlHttps, QStringLiteral("agentappasset"),
                                       QStringLiteral("appid=%1&AssetType=2&AssetIdx=0").arg(appId),
                                       kAppAssetTimeoutMs, LOG_VERBOSE, kMaxImageBytes);
    // Copied out so the reply can be freed before decoding.
    QByteArray data = reply->readAll();
    delete reply;

    // A small file may still declare enormous dimensions; the decoder's limit is process-wide.
    static std::once_flag allocationLimitSet;
    // std::call_once runs the setting exactly once, even when several threads reach it together.
    std::call_once(allocationLimitSet,
                   [] { QImageReader::setAllocationLimit(kImageAllocationLimitMb); });

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // A body that cannot be decoded gives a null QImage rather than an exception.
    return reader.read();
}

// Only the first root element counts. A document without one, or a parse error that ends the
// reader, throws with status -1.
void NvHTTP::checkResponseStatus(const QString& xml)
{
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement ||
            reader.name() != QLatin1String("root")) {
            continue;
        }

        // The host writes -1 as 4294967295.
        int statusCode = int(xmlAttributeText(reader, "status_code").toUInt());
        if (statusCode == kStatusOk) {
            return;
        }
        QString message = xmlAttributeText(reader, "status_message");
        // A 401 is not logged; requestServerInfo may take it as the cue to retry over HTTP.
        if (statusCode != kStatusUnauthorized) {
            qWarning().noquote() << "Request failed:" << statusCode << message;
        }
        // Both code and exact message must match before they are replaced.
        if (statusCode == kStatusInvalid && message == QLatin1String("Invalid")) {
            message = tr("Missing audio capture device. Reinstalling GeForce Experience should "
                         "resolve this error.");
            statusCode = kStatusMissingAudioCapture;
        }
        throw GfeHttpResponseException(statusCode, message);
    }

    throw GfeHttpResponseException(-1, QStringLiteral("Malformed XML (missing root element)"));
}

// Takes the first element of that name at any depth; empty when it is absent or parsing fails
// before it.
QString NvHTTP::xmlText(const QString& xml, const QString& elementName)
{
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == elementName) {
            return reader.readElementText();
        }
    }
    return QString();
}

// The empty case returns early; fromHex skips characters that are not hex instead of reporting
// them.
QByteArray NvHTTP::xmlHexBytes(const QString& xml, const QString& elementName)
{
    const QString text = xmlText(xml, elementName);
    if (text.isEmpty()) {
        return QByteArray();
    }
    return QByteArray::fromHex(text.toLatin1());
}

// Any state ending in _SERVER_BUSY counts as busy; a missing or non-numeric currentgame still
// gives 0.
int NvHTTP::runningGameId(const QString& serverInfo)
{
    const QString state = xmlText(serverInfo, QStringLiteral("state"));
    if (!state.isEmpty() && state.endsWith(QLatin1String("_SERVER_BUSY"))) {
        return xmlText(serverInfo, QStringLiteral("currentgame")).toInt();
    }
    return 0;
}

// Each DisplayMode element opens an entry, and Width, Height and RefreshRate fill the latest one;
// those before the first DisplayMode are ignored, and fields a mode lacks keep what
// NvDisplayMode() gives them.
QList<NvDisplayMode> NvHTTP::displayModesFrom(const QString& serverInfo)
{
    QList<NvDisplayMode> modes;
    QXmlStreamReader reader(serverInfo);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        const QStringView name = reader.name();
        if (name == QLatin1String("DisplayMode")) {
            modes.append(NvDisplayMode());
        } else if (modes.isEmpty()) {
            continue;
        } else if (name == QLatin1String("Width")) {
            modes.last().width = reader.readElementText().toInt();
        } else if (name == QLatin1String("Height")) {
            modes.last().height = reader.readElementText().toInt();
        } else if (name == QLatin1String("RefreshRate")) {
            modes.last().refreshRate = reader.readElementText().toInt();
        }
    }
    return modes;
}

// Example: "7.1.431" gives [7, 1, 431] and a part such as "beta" becomes 0. The early return makes
// "" give an empty list, because split would yield one empty part and so [0].
QList<int> NvHTTP::versionNumbers(const QString& dottedText)
{
    QList<int> numbers;
    if (dottedText.isEmpty()) {
        return numbers;
    }
    for (const QString& part : dottedText.split(QLatin1Char('.'))) {
        numbers.append(part.toInt());
    }
    return numbers;
}
