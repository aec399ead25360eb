// One console process per user: activation of the primary, stale sockets, and who may activate.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/useridentity.h"
#include "shell/singleinstancecontroller.h"

namespace {

constexpr int kSignalWaitMs = 5000;

class SingleInstanceTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        QLocalServer::removeServer(SingleInstanceController::serverAddress());
    }
};

TEST_F(SingleInstanceTest, SecondConsoleProcessActivatesThePrimary)
{
    SingleInstanceController primary;
    ASSERT_TRUE(primary.tryBecomePrimary(false));
    EXPECT_TRUE(primary.isPrimary());
    QSignalSpy activated(&primary, &SingleInstanceController::secondaryInstanceStarted);

    SingleInstanceController second;
    EXPECT_FALSE(second.tryBecomePrimary(false));
    EXPECT_FALSE(second.isPrimary());
    EXPECT_TRUE(activated.wait(kSignalWaitMs));
    EXPECT_EQ(activated.count(), 1);
}

TEST_F(SingleInstanceTest, ProcessWithArgumentsNeitherListensNorActivates)
{
    SingleInstanceController streaming;
    EXPECT_TRUE(streaming.tryBecomePrimary(true));
    EXPECT_TRUE(streaming.isPrimary());
    EXPECT_FALSE(QFile::exists(SingleInstanceController::serverAddress()));

    // And a console process started afterwards still becomes primary.
    SingleInstanceController console;
    EXPECT_TRUE(console.tryBecomePrimary(false));
}

TEST_F(SingleInstanceTest, OnlyTheExactMessageActivates)
{
    SingleInstanceController primary;
    ASSERT_TRUE(primary.tryBecomePrimary(false));
    QSignalSpy activated(&primary, &SingleInstanceController::secondaryInstanceStarted);

    struct Case
    {
        const char* name;
        QList<QByteArray> writes; // each write waits for the primary to have read the previous one
        int expected;
    };
    const Case cases[] = {
        {"exact", {"ACTIVATE"}, 1},
        {"lower case", {"activate"}, 0},
        {"trailing byte", {"ACTIVATE\n"}, 0},
        {"prefix only", {"ACTIV"}, 0},
        {"split in two reads", {"ACT", "IVATE"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activated.clear();
        QLocalSocket client;
        client.connectToServer(SingleInstanceController::serverAddress());
        ASSERT_TRUE(client.waitForConnected(kSignalWaitMs));
        for (const QByteArray& bytes : c.writes) {
            if (client.state() != QLocalSocket::ConnectedState) {
                break; // the primary hangs up after the first message it reads
            }
            client.write(bytes);
            client.flush();
            QSignalSpy gone(&client, &QLocalSocket::disconnected);
            gone.wait(kSignalWaitMs);
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(activated.count(), c.expected);
    }
}

// A crashed primary leaves its socket file behind; nobody listens on it.
TEST_F(SingleInstanceTest, StaleSocketDoesNotBlockTheNextStart)
{
    const QByteArray path = QFile::encodeName(SingleInstanceController::serverAddress());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(size_t(path.size()), sizeof(address.sun_path));
    memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
    ASSERT_TRUE(QFile::exists(QString::fromUtf8(path)));

    SingleInstanceController primary;
    EXPECT_TRUE(primary.tryBecomePrimary(false));
    QSignalSpy activated(&primary, &SingleInstanceController::secondaryInstanceStarted);
    SingleInstanceController second;
    EXPECT_FALSE(second.tryBecomePrimary(false));
    EXPECT_TRUE(activated.wait(kSignalWaitMs));
}

TEST_F(SingleInstanceTest, ServerBelongsToTheAccountNotTheEnvironment)
{
    const QString before = SingleInstanceController::serverName();
    qputenv("USER", "somebody-else");
    qputenv("USERNAME", "somebody-else");
    EXPECT_EQ(SingleInstanceController::serverName(), before);
    EXPECT_EQ(before, "Halvex-" + Platform::currentUserName());
    EXPECT_TRUE(SingleInstanceController::serverAddress().startsWith(
        QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/"));
}

// The peer check that guards the primary: a process of another user is told apart from our own.
TEST(LocalPeerIdentity, AnotherUserIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    // Outside the test's private temporary directory, which the other user could not enter.
    QTemporaryDir dir("/tmp/halvex-peer-XXXXXX");
    ASSERT_TRUE(dir.isValid());
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ExeOther |
                                          QFileDevice::ReadOther | QFileDevice::WriteOther);
    QLocalServer server;
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    ASSERT_TRUE(server.listen(dir.path() + "/peer"));
    const QByteArray path = QFile::encodeName(server.fullServerName());

    auto connectAs = [&](uid_t uid) {
        const pid_t child = fork();
        if (child == 0) {
            if (uid != geteuid() && (setgid(65534) != 0 || setuid(uid) != 0)) {
                _exit(2);
            }
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            memcpy(address.sun_path, path.constData(), size_t(path.size()));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                _exit(3);
            }
            char byte;
            ssize_t ignored = read(fd, &byte, 1); // hold the connection until the server closes
            (void)ignored;
            _exit(0);
        }
        EXPECT_TRUE(server.waitForNewConnection(kSignalWaitMs));
        QLocalSocket* socket = server.nextPendingConnection();
        const bool same =
            socket != nullptr && Platform::isLocalPeerSameUser(socket->socketDescriptor());
        delete socket;
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        return same;
    };
    EXPECT_TRUE(connectAs(geteuid()));
    EXPECT_FALSE(connectAs(65534));
}

} // namespace
