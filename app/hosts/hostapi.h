// The console server's directory of the user's hosts: one POST with the client certificate, one
// JSON answer with the hosts in their external form.
//
// Main thread only; the access manager is a child and delivers replies there. Created by the
// computer manager as its child.
#pragma once

#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

class HostApi : public QObject
{
    Q_OBJECT

public:
    // A directory that does not answer within this time counts as failed.
    static constexpr int kRequestTimeoutMs = 15000;

    explicit HostApi(QObject* parent = nullptr);

    // The hosts of a directory answer: false, with the reason in `problem`, when the body is not
    // a JSON object with a "hosts" field. A "hosts" value that is not an array holds no hosts.
    static bool hostsFromReply(const QByteArray& body, QJsonArray* hosts, QString* problem);

    // Sends the request unless one is outstanding.
    void requestHosts();
    bool isInitialized() const { return m_Initialized; }
    bool isRequestInFlight() const { return m_RequestInFlight; }

signals:
    void hostsReceived(QJsonArray hosts);
    void error(QString message);
    void initialized();

public slots:
    void handleNetworkReply(QNetworkReply* reply);

private:
    QNetworkAccessManager* m_Nam; // child
    QUrl m_Url;
    bool m_RequestInFlight = false;
    bool m_Initialized = false;
};
