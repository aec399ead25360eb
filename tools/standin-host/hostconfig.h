// What the stand-in host says about itself and how it misbehaves: one JSON document (schema in
// README.md), built from the defaults, the --config file and the test control endpoint's
// POST /config merge patches. Owned by main; used on the main thread only.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// The control-API commands the host serves, without the leading '/'.
extern const QStringList kHostCommands;

class HostConfig
{
public:
    struct DisplayMode
    {
        int width;
        int height;
        int refreshRate;
    };
    struct App
    {
        int id;
        QString name;
        bool hdr;
    };

    HostConfig();

    static QJsonObject defaults();

    // Applies an RFC 7386 merge patch (objects merge, null deletes a key, anything else
    // replaces) and validates the result; on error nothing changes.
    bool merge(const QJsonObject& patch, QString& error);
    // The current config becomes what reset() returns to (called once after start-up).
    void markBaseline() { m_baseline = m_json; }
    void reset() { m_json = m_baseline; }
    const QJsonObject& json() const { return m_json; }

    QJsonObject serverinfo() const;
    QStringList omittedElements() const;
    QList<DisplayMode> displayModes() const;
    QString stateFree() const;
    QString stateBusy() const;
    QList<App> apps() const;
    bool hasApp(int id) const;
    int rtspPort() const; // port named in sessionUrl0; 0: the bound RTSP port
    int rtspRefuseMs() const;
    QByteArray rtspSessionId() const;
    // The injected fault for an RTSP method, or an empty object; "times" counts down as above.
    QJsonObject takeRtspFault(const QString& method);
    bool rtspEncrypted() const;
    QString rtspAddress() const;
    bool quitRefused() const;
    bool untrustedClientFailsHandshake() const;
    bool tls12Only() const;

    // The injected behaviour for a request of this command and scheme, or an empty object. A
    // behaviour limited by "times" loses one use and disappears after its last.
    QJsonObject takeBehaviour(const QString& command, const QByteArray& scheme);

private:
    QJsonObject m_json;
    QJsonObject m_baseline;
};
