#include "singleinstancecontroller.h"

#include "platform/useridentity.h"
#include "shell/appidentity.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QtDebug>

SingleInstanceController::SingleInstanceController(QObject* parent) : QObject(parent) {}

SingleInstanceController::~SingleInstanceController()
{
    if (m_Server != nullptr) {
        m_Server->close();
        delete m_Server;
    }
}

QString SingleInstanceController::serverName()
{
    // The account name comes from the system, not from USER/USERNAME: whoever starts a process can
    // set those, and two users must never share (or take over) one another's server.
    return QString("%1-%2").arg(QString::fromLatin1(AppIdentity::kApplicationName),
                                Platform::currentUserName());
}

QString SingleInstanceController::serverAddress()
{
#ifdef Q_OS_WIN
    // Named pipes have no directory; the pipe's access list keeps other users out.
    return serverName();
#else
    // The runtime directory belongs to this user alone (mode 0700), so nobody else can plant a
    // socket under our name; the shared temporary directory, the default, would allow that.
    const QString runtimeDir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtimeDir.isEmpty() ? serverName() : runtimeDir + "/" + serverName();
#endif
}

bool SingleInstanceController::tryBecomePrimary(bool hasArguments)
{
    if (hasArguments) {
        m_IsPrimary = true;
        emit isPrimaryChanged();
        return true;
    }

    QLocalSocket probe;
    probe.connectToServer(serverAddress(), QIODevice::ReadWrite);
    if (probe.waitForConnected(kConnectTimeoutMs)) {
        qDebug() << "已有一个 客户端 实例在运行，通知它激活";
        probe.abort();
        m_IsPrimary = false;
        emit isPrimaryChanged();
        sendActivate();
        return false;
    }

    m_Server = new QLocalServer();
    m_Server->setSocketOptions(QLocalServer::UserAccessOption);
    // Nobody answered, so a socket left under the name is a crashed process's.
    QLocalServer::removeServer(serverAddress());
    if (m_Server->listen(serverAddress())) {
        connect(m_Server, &QLocalServer::newConnection, this,
                &SingleInstanceController::handleNewConnection);
        qDebug() << "成为主 Radoro 实例，监听服务器名称:" << serverAddress();
    } else {
        qWarning() << "无法启动本地服务器:" << m_Server->errorString();
        delete m_Server;
        m_Server = nullptr;
    }
    m_IsPrimary = true;
    emit isPrimaryChanged();
    return true;
}

bool SingleInstanceController::sendActivate()
{
    QLocalSocket socket;
    socket.connectToServer(serverAddress(), QIODevice::ReadWrite);
    if (!socket.waitForConnected(kSendTimeoutMs)) {
        qWarning() << "无法连接到主实例:" << socket.errorString();
        return false;
    }
    socket.write(kActivateMessage);
    socket.flush();
    if (!socket.waitForBytesWritten(kSendTimeoutMs) && socket.bytesToWrite() > 0) {
        qWarning() << "无法向主实例发送消息:" << socket.errorString();
        return false;
    }
    socket.disconnectFromServer();
    return true;
}

void SingleInstanceController::handleNewConnection()
{
    QLocalSocket* socket = m_Server->nextPendingConnection();
    if (socket == nullptr) {
        return;
    }
    if (!Platform::isLocalPeerSameUser(socket->socketDescriptor())) {
        qWarning() << "[SingleInstance] Refused a connection from another user";
        socket->abort();
        socket->deleteLater();
        return;
    }
    connect(socket, &QLocalSocket::readyRead, this, &SingleInstanceController::handleMessage);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
}

void SingleInstanceController::handleMessage()
{
    auto* socket = qobject_cast<QLocalSocket*>(sender());
    if (socket == nullptr) {
        return;
    }
    if (socket->readAll() == kActivateMessage) {
        qDebug() << "收到来自第二个实例的激活请求";
        emit secondaryInstanceStarted();
    }
    socket->disconnectFromServer();
}
