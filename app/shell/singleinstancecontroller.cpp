#include "singleinstancecontroller.h"

#include "shell/appidentity.h"

#include <QLocalServer>
#include <QLocalSocket>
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
    QString user = qEnvironmentVariable("USER");
    if (user.isEmpty()) {
        user = qEnvironmentVariable("USERNAME");
    }
    return QString("%1-%2").arg(QString::fromLatin1(AppIdentity::kApplicationName), user);
}

bool SingleInstanceController::tryBecomePrimary(bool hasArguments)
{
    if (hasArguments) {
        m_IsPrimary = true;
        emit isPrimaryChanged();
        return true;
    }

    QLocalSocket probe;
    probe.connectToServer(serverName(), QIODevice::ReadWrite);
    if (probe.waitForConnected(kConnectTimeoutMs)) {
        qDebug() << "已有一个 客户端 实例在运行，通知它激活";
        probe.abort();
        m_IsPrimary = false;
        emit isPrimaryChanged();
        sendActivate();
        return false;
    }

    m_Server = new QLocalServer();
    QLocalServer::removeServer(serverName());
    if (m_Server->listen(serverName())) {
        connect(m_Server, &QLocalServer::newConnection, this,
                &SingleInstanceController::handleNewConnection);
        qDebug() << "成为主 Radoro 实例，监听服务器名称:" << serverName();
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
    socket.connectToServer(serverName(), QIODevice::ReadWrite);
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
