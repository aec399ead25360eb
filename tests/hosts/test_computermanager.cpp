// The computer manager without a console server: addresses typed by the user, the PIN, the
// polling count, and the intake of a host list (a later duplicate wins; records handed out stay
// readable after a new list replaces them).
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>

#include "hosts/computermanager.h"
#include "hosts/nvcomputer.h"
#include "settings/streamingpreferences.h"

// Lets gtest print QString values in failure messages as quoted text.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

class ComputerManagerTest : public ::testing::Test
{
protected:
    // Every fixture test points the console origin at a local port before the manager is built, so
    // a ComputerManager constructed here finds the origin already set.
    void SetUp() override
    {
        // Nothing answers here: the directory request fails at once and changes nothing.
        QSettings().setValue("consoleorigin", "https://127.0.0.1:9");
    }
    // Removing the key afterwards keeps the setting from leaking into later tests that read
    // QSettings.
    void TearDown() override { QSettings().remove("consoleorigin"); }
};

// A plain TEST with no fixture, since parseAddress is called statically and the fixture's setting
// plays no part.
TEST(ComputerManagerAddress, UserAddressesBecomeEndpoints)
{
    struct Case
    {
        const char* input;
        bool accepted;
        const char* address;
        quint16 port;
    };
    // A missing port falls back to 47989, the host name is lowercased, IPv6 brackets are stripped,
    // and a blank, spaced or non-numeric input is rejected, as is a port above 65535 such as
    // 70000.
    const Case cases[] = {
        {"10.0.0.5", true, "10.0.0.5", 47989},
        {"10.0.0.5:48000", true, "10.0.0.5", 48000},
        {"pc.example", true, "pc.example", 47989},
        {"PC.Example:1234", true, "pc.example", 1234},
        {"[fe80::1]:47989", true, "fe80::1", 47989},
        {"[2001:db8::7]", true, "2001:db8::7", 47989},
        {"", false, "", 0},
        {"   ", false, "", 0},
        {"host:notaport", false, "", 0},
        {"host:70000", false, "", 0},
        {"a b", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        HostEndpoint endpoint;
        const bool accepted = ComputerManager::parseAddress(QString::fromUtf8(c.input), &endpoint);
        EXPECT_EQ(accepted, c.accepted);
        // The endpoint is checked only when the parse succeeded; a mismatch in acceptance has
        // already failed the line above.
        if (accepted && c.accepted) {
            EXPECT_EQ(endpoint.address, QString::fromUtf8(c.address));
            EXPECT_EQ(endpoint.port, c.port);
        }
    }
}

// The empty address is rejected without any network round trip, so the signal is already in the
// spy when the call returns and no event loop has to run.
TEST_F(ComputerManagerTest, RejectedAddressReportsAtOnce)
{
    ComputerManager manager(StreamingPreferences::get());
    QSignalSpy added(&manager, &ComputerManager::computerAddCompleted);
    manager.addNewHostManually(QString());
    ASSERT_EQ(added.count(), 1);
    // Both arguments of the single emission are false.
    EXPECT_EQ(added.at(0).at(0).value<QVariant>().toBool(), false);
    EXPECT_EQ(added.at(0).at(1).value<QVariant>().toBool(), false);
}

TEST(ComputerManagerPin, FourDigitsSpreadOverTheRange)
{
    const QRegularExpression fourDigits(QStringLiteral("^[0-9]{4}$"));
    QSet<QString> seen;
    bool leadingZero = false;
    // Each draw must be exactly four ASCII digits.
    for (int i = 0; i < 2000; i++) {
        const QString pin = ComputerManager::newPinString();
        ASSERT_TRUE(fourDigits.match(pin).hasMatch()) << pin.toStdString();
        leadingZero = leadingZero || pin.startsWith('0');
        seen.insert(pin);
    }
    // If draws were uniform, each one would start with '0' one time in ten, so missing that in
    // 2000 draws is vanishingly rare.
    EXPECT_TRUE(leadingZero) << "small numbers keep their leading zeros";
    // With 2000 uniform draws over 10000 values, about 10000 × (1 − e^−0.2) ≈ 1813 distinct pins
    // are expected, which leaves a wide margin above 1500.
    EXPECT_GT(seen.size(), 1500) << "2000 draws from 10000 values rarely repeat";
}

TEST_F(ComputerManagerTest, PollingCountNeverGoesBelowZero)
{
    ComputerManager manager(StreamingPreferences::get());
    manager.startPolling();
    // The count goes 1, then 0, and the second stop must leave it at 0.
    manager.stopPollingAsync();
    manager.stopPollingAsync();
    EXPECT_EQ(manager.pollingRefCount(), 0);
    manager.startPolling();
    manager.startPolling();
    // Starting from 0 twice gives 2; had the extra stop pushed the count to −1, this would read 1.
    EXPECT_EQ(manager.pollingRefCount(), 2);
}

// Builds a host directory entry; only name and uuid vary, while the local endpoint is the same for
// every entry.
QJsonObject entry(const char* name, const char* uuid)
{
    QJsonObject host;
    host.insert("hostname", name);
    host.insert("uuid", uuid);
    host.insert("localaddress", "10.1.2.3");
    host.insert("localport", 47989);
    return host;
}

TEST_F(ComputerManagerTest, HostListIntakeKeepsTheLaterDuplicateAndHandedOutRecordsAlive)
{
    ComputerManager manager(StreamingPreferences::get());
    QSignalSpy changed(&manager, &ComputerManager::computerStateChanged);
    manager.handleHostsReceived(
        QJsonArray({entry("beta", "u2"), entry("alpha", "u1"), entry("alpha again", "u1")}));
    // One state change is signalled per entry, the duplicate included.
    EXPECT_EQ(changed.count(), 3);
    QList<NvComputer*> hosts = manager.hostsSortedByName();
    ASSERT_EQ(hosts.size(), 2);
    // Both alpha entries share uuid u1, so the later "alpha again" replaces "alpha", and it sorts
    // before "beta".
    EXPECT_EQ(hosts[0]->name, QStringLiteral("alpha again"));
    EXPECT_EQ(hosts[1]->name, QStringLiteral("beta"));

    // A launcher or session may still hold a record of the old list.
    NvComputer* held = hosts[1];
    manager.handleHostsReceived(QJsonArray({entry("gamma", "u3")}));
    hosts = manager.hostsSortedByName();
    ASSERT_EQ(hosts.size(), 1);
    EXPECT_EQ(hosts[0]->name, QStringLiteral("gamma"));
    // The pointer taken before the replacement must still reach a record whose lock can be taken
    // and whose name is unchanged.
    QReadLocker locker(&held->lock);
    EXPECT_EQ(held->name, QStringLiteral("beta"));
}

} // namespace
