// Helpers for the host tests that use the network: a network namespace of the test's own, so that
// interfaces can be added and fixed ports bound without touching the machine's real network or
// other tests running beside this one, and a capture of the Qt log.
#pragma once

#include "logcapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMutex>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/netinterfaces.h"

namespace NetworkTest {

// Set by scripts/sandbox, which runs every test in a private network namespace with only
// loopback. Outside it a test binary started by hand must not create namespaces or interfaces.
inline bool inSandbox()
{
    return qEnvironmentVariable("HALVEX_IN_SANDBOX") == QLatin1String("1");
}

// Names the test that a child process runs inside its own namespace.
constexpr char kChildVariable[] = "HALVEX_NETNS_CHILD";
constexpr int kChildTimeoutMs = 120000;

inline QString currentTestName()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QString::fromUtf8(info->test_suite_name()) + '.' + QString::fromUtf8(info->name());
}

inline bool runCommand(const QString& program, const QStringList& args, QString* output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    const bool finished = process.waitForFinished(30000);
    *output = QString::fromLocal8Bit(process.readAll());
    if (!finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

enum class Role
{
    Skip,
    Parent,
    Child
};

// Parent: runs this same test again in a fresh network namespace and reports its outcome.
// Child: checks that the namespace really is fresh (loopback only), brings loopback up and runs
// each `ip` command of `setup` (arguments after "ip").
inline Role enterOwnNamespace(const std::vector<QStringList>& setup)
{
    const QString test = currentTestName();
    if (qEnvironmentVariable(kChildVariable) == test) {
        for (const Platform::NetworkInterface& iface : Platform::networkInterfaces()) {
            if (iface.name != QLatin1String("lo")) {
                ADD_FAILURE() << "namespace is not fresh: it has " << iface.name.toStdString();
                return Role::Parent;
            }
        }
        std::vector<QStringList> commands = {{"link", "set", "lo", "up"}};
        commands.insert(commands.end(), setup.begin(), setup.end());
        for (const QStringList& args : commands) {
            QString output;
            if (!runCommand("ip", args, &output)) {
                ADD_FAILURE() << "ip " << args.join(' ').toStdString() << ": "
                              << output.toStdString();
                return Role::Parent;
            }
        }
        return Role::Child;
    }
    if (!inSandbox()) {
        return Role::Skip;
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildVariable, test);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("unshare",
                {"--net", "--", QCoreApplication::applicationFilePath(), "--gtest_filter=" + test});
    const bool finished = child.waitForFinished(kChildTimeoutMs);
    if (!finished) {
        child.kill();
        child.waitForFinished(5000);
    }
    const QString output = QString::fromLocal8Bit(child.readAll());
    // A filter that matched nothing would also exit 0.
    EXPECT_TRUE(finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                output.contains("[  PASSED  ] 1 test."))
        << "in its own network namespace the test said:\n"
        << output.toStdString();
    return Role::Parent;
}

// Puts the rest of the test into a fresh network namespace prepared by `setup`.
#define RUN_IN_OWN_NETWORK_NAMESPACE(...)                                                          \
    switch (NetworkTest::enterOwnNamespace(__VA_ARGS__)) {                                         \
    case NetworkTest::Role::Skip:                                                                  \
        GTEST_SKIP() << "needs the private network of scripts/sandbox";                            \
    case NetworkTest::Role::Parent:                                                                \
        return;                                                                                    \
    case NetworkTest::Role::Child:                                                                 \
        break;                                                                                     \
    }

} // namespace NetworkTest
