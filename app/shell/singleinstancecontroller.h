// Keeps one console process per user. A second console process finds the first through a named
// local socket, asks it to come to the front and exits; processes started with arguments (the
// streaming process) always count as primary and never listen.
//
// Main thread only. The local server is owned and lives as long as the controller.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

class SingleInstanceController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isPrimary READ isPrimary NOTIFY isPrimaryChanged)

public:
    static constexpr const char* kActivateMessage = "ACTIVATE";
    static constexpr int kConnectTimeoutMs = 500;
    static constexpr int kSendTimeoutMs = 1000;

    explicit SingleInstanceController(QObject* parent = nullptr);
    ~SingleInstanceController() override;

    // False when another console process of this user runs (it has been asked to activate).
    bool tryBecomePrimary(bool hasArguments);
    bool sendActivate();
    bool isPrimary() const { return m_IsPrimary; }

    // "<application>-<account name>".
    static QString serverName();
    // Where the server listens: the name inside the user's private runtime directory.
    static QString serverAddress();

signals:
    void secondaryInstanceStarted();
    void isPrimaryChanged();

private slots:
    void handleNewConnection();
    void handleMessage();

private:
    QLocalServer* m_Server = nullptr;
    bool m_IsPrimary = false;
};
