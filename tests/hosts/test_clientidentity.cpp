// The client identity: the generated pair as the openssl command reads it, the certificate a TLS
// server receives, recovery from broken stored values, replacement that refuses bad pairs, and
// readers on other threads while the pair is replaced.
#include <gtest/gtest.h>

#include "logcapture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSslSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "hosts/clientidentity.h"

// Fresh identities over whatever the settings store holds, beside the never-destroyed singleton.
class ClientIdentityTestAccess
{
public:
    static std::unique_ptr<ClientIdentity> create()
    {
        return std::unique_ptr<ClientIdentity>(new ClientIdentity());
    }
};

namespace {

constexpr int kProcessTimeoutMs = 30000;

QByteArray openssl(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), args);
    if (!process.waitForFinished(kProcessTimeoutMs) || process.exitCode() != 0) {
        ADD_FAILURE() << "openssl " << args.join(' ').toStdString()
                      << " failed: " << process.readAllStandardError().toStdString();
        process.kill();
        process.waitForFinished();
        return {};
    }
    return process.readAllStandardOutput();
}

struct Pair
{
    QByteArray certificate;
    QByteArray key;
};

struct StoredValues
{
    std::optional<QByteArray> certificate;
    std::optional<QByteArray> key;
};

QString settingsFile()
{
    return QSettings().fileName();
}

// Starts from no settings file at all, so the identity's first write creates it.
void writeStore(const StoredValues& values)
{
    QFile::remove(settingsFile());
    QSettings settings;
    if (values.certificate) {
        settings.setValue("certificate", *values.certificate);
    }
    if (values.key) {
        settings.setValue("key", *values.key);
    }
    settings.sync();
}

Pair storedPair()
{
    QSettings settings;
    return {settings.value("certificate").toByteArray(), settings.value("key").toByteArray()};
}

// Owner read/write and nothing for anyone else. QFileInfo adds the *User bits for this process.
bool settingsFileIsPrivate()
{
    const QFile::Permissions others = QFileInfo(settingsFile()).permissions() &
                                      ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    return others == (QFile::ReadOwner | QFile::WriteOwner);
}

void makeSettingsFileWorldReadable()
{
    ASSERT_TRUE(QFile::setPermissions(settingsFile(), QFile::ReadOwner | QFile::WriteOwner |
                                                          QFile::ReadGroup | QFile::ReadOther));
}

// The first base64 line of a PEM block: enough to spot the block in a log line.
QString pemBody(const QByteArray& pem)
{
    return QString::fromLatin1(pem.split('\n').value(1));
}

} // namespace

class ClientIdentityTest : public ::testing::Test
{
protected:
    // Pairs made by the openssl command, as the console server would hand them over.
    static void SetUpTestSuite()
    {
        s_Dir = new QTemporaryDir();
        ASSERT_TRUE(s_Dir->isValid());
        s_Alpha = makePair("alpha");
        s_Beta = makePair("beta");
        s_Gamma = makePair("gamma");
        const QString alphaKey = s_Dir->filePath("alpha.key");
        s_AlphaEncryptedKey = openssl({"pkey", "-in", alphaKey, "-aes256", "-passout", "pass:x"});
        s_BetaTraditionalKey =
            openssl({"pkey", "-in", s_Dir->filePath("beta.key"), "-traditional"});
        ASSERT_TRUE(s_AlphaEncryptedKey.startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
        ASSERT_TRUE(s_BetaTraditionalKey.startsWith("-----BEGIN RSA PRIVATE KEY-----"));
    }
    static void TearDownTestSuite() { delete s_Dir; }

    void SetUp() override { writeStore({}); }

    static Pair makePair(const QString& name)
    {
        const QString cert = s_Dir->filePath(name + ".crt");
        const QString key = s_Dir->filePath(name + ".key");
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-days",
                 "1", "-keyout", key, "-out", cert});
        QFile certFile(cert);
        QFile keyFile(key);
        EXPECT_TRUE(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
        return {certFile.readAll(), keyFile.readAll()};
    }

    // The pair as files "c.pem" and "k.pem" in `dir`, for the openssl command.
    static void writePairFiles(const QTemporaryDir& dir, const Pair& pair)
    {
        QFile cert(dir.filePath("c.pem"));
        QFile key(dir.filePath("k.pem"));
        ASSERT_TRUE(cert.open(QIODevice::WriteOnly) && key.open(QIODevice::WriteOnly));
        cert.write(pair.certificate);
        key.write(pair.key);
    }

    // The key's RSA modulus equals the certificate's, as the openssl command sees them.
    static bool opensslSaysKeyMatches(const Pair& pair)
    {
        QTemporaryDir dir;
        writePairFiles(dir, pair);
        const QByteArray certModulus =
            openssl({"x509", "-in", dir.filePath("c.pem"), "-noout", "-modulus"});
        return certModulus.startsWith("Modulus=") &&
               certModulus == openssl({"rsa", "-in", dir.filePath("k.pem"), "-noout", "-modulus"});
    }

    static inline QTemporaryDir* s_Dir = nullptr;
    static inline Pair s_Alpha, s_Beta, s_Gamma;
    static inline QByteArray s_AlphaEncryptedKey, s_BetaTraditionalKey;
};

TEST_F(ClientIdentityTest, GeneratedPairFollowsTheProfileAsOpensslReadsIt)
{
    LogCapture log;
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const auto identity = ClientIdentityTestAccess::create();
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    const Pair stored = storedPair();
    EXPECT_EQ(stored.certificate, identity->certificatePem());
    EXPECT_EQ(stored.key, identity->privateKeyPem());
    EXPECT_TRUE(log.contains(QtInfoMsg, "No existing credentials found"));
    EXPECT_TRUE(log.contains(QtInfoMsg, "Wrote new identity credentials to settings"));
    EXPECT_FALSE(log.anyContains(pemBody(stored.key)));
    EXPECT_TRUE(settingsFileIsPrivate());

    QTemporaryDir dir;
    writePairFiles(dir, stored);
    const QString certFile = dir.filePath("c.pem");
    const QString keyFile = dir.filePath("k.pem");

    const QString text = openssl({"x509", "-in", certFile, "-noout", "-text"});
    for (const char* line : {"Version: 3 (0x2)", "Serial Number: 0 (0x0)", "Issuer: CN = Halvex",
                             "Subject: CN = Halvex", "Signature Algorithm: sha256WithRSAEncryption",
                             "Public-Key: (2048 bit)"}) {
        EXPECT_TRUE(text.contains(line)) << line;
    }
    const QString names = openssl({"x509", "-in", certFile, "-noout", "-subject", "-issuer",
                                   "-nameopt", "oneline,show_type"});
    EXPECT_EQ(names, "subject=CN = UTF8STRING:Halvex\nissuer=CN = UTF8STRING:Halvex\n");

    const QStringList dates =
        QString(openssl({"x509", "-in", certFile, "-noout", "-dates", "-dateopt", "iso_8601"}))
            .split('\n');
    ASSERT_GE(dates.size(), 2);
    const auto parse = [](QString line) {
        return QDateTime::fromString(line.section('=', 1).replace(' ', 'T'), Qt::ISODate);
    };
    const QDateTime notBefore = parse(dates[0]);
    const QDateTime notAfter = parse(dates[1]);
    ASSERT_TRUE(notBefore.isValid() && notAfter.isValid()) << dates.join('|').toStdString();
    EXPECT_EQ(notBefore.secsTo(notAfter), 630720000);
    EXPECT_GE(notBefore.toSecsSinceEpoch(), before);
    EXPECT_LE(notBefore.toSecsSinceEpoch(), after);

    EXPECT_TRUE(stored.key.startsWith("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(stored.key.trimmed().endsWith("-----END PRIVATE KEY-----"));
    EXPECT_TRUE(QString(openssl({"pkey", "-in", keyFile, "-noout", "-text"}))
                    .startsWith("Private-Key: (2048 bit"));
    EXPECT_TRUE(opensslSaysKeyMatches(stored));
}

TEST_F(ClientIdentityTest, TlsServerReceivesTheStoredCertificate)
{
    const auto identity = ClientIdentityTestAccess::create();

    struct Server : QProcess
    {
        ~Server() override
        {
            kill();
            waitForFinished();
        }
    } server;
    server.start("openssl",
                 {"s_server", "-accept", "127.0.0.1:0", "-cert", s_Dir->filePath("alpha.crt"),
                  "-key", s_Dir->filePath("alpha.key"), "-Verify", "1", "-naccept", "1"});
    QByteArray output;
    const auto readUntil = [&](const auto& done) {
        for (int i = 0; i < 100 && !done() && server.state() != QProcess::NotRunning; ++i) {
            server.waitForReadyRead(100);
            output += server.readAllStandardOutput();
        }
        return done();
    };

    static const QRegularExpression acceptLine("ACCEPT 127\\.0\\.0\\.1:(\\d+)\n");
    ASSERT_TRUE(readUntil([&] { return acceptLine.match(output).hasMatch(); }))
        << output.toStdString() << server.readAllStandardError().toStdString();
    const quint16 port = acceptLine.match(output).captured(1).toUShort();

    QSslConfiguration configuration = identity->tlsConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // the fixture server is self-signed
    QSslSocket socket;
    socket.setSslConfiguration(configuration);
    socket.connectToHostEncrypted("127.0.0.1", port);
    ASSERT_TRUE(socket.waitForEncrypted(kProcessTimeoutMs)) << socket.errorString().toStdString();
    // The client's last handshake flight (its certificate, under TLS 1.3) may still be buffered.
    socket.flush();

    const QByteArray marker = "Client certificate\n";
    const QByteArray end = "-----END CERTIFICATE-----\n";
    ASSERT_TRUE(readUntil([&] {
        const qsizetype at = output.indexOf(marker);
        return at >= 0 && output.indexOf(end, at) >= 0;
    })) << output.toStdString();
    const qsizetype start = output.indexOf(marker) + marker.size();
    const QByteArray received = output.mid(start, output.indexOf(end, start) + end.size() - start);
    EXPECT_EQ(received, identity->certificatePem());
}

TEST_F(ClientIdentityTest, StoredValuesAreLoadedOrReplacedWhenUnusable)
{
    QByteArray brokenHeader = s_Alpha.certificate;
    brokenHeader.replace("BEGIN CERTIFICATE", "BEGIN CERTIFICATX");
    const QByteArray notBase64 =
        "-----BEGIN PRIVATE KEY-----\nnot*base64\n-----END PRIVATE KEY-----\n";

    const struct
    {
        const char* name;
        StoredValues stored;
        const char* warning; // nullptr: the stored pair is used as it is
    } cases[] = {
        {"both valid", {s_Alpha.certificate, s_Alpha.key}, nullptr},
        {"key absent", {s_Alpha.certificate, std::nullopt}, "No existing credentials found"},
        {"certificate absent", {std::nullopt, s_Alpha.key}, "No existing credentials found"},
        {"broken certificate header", {brokenHeader, s_Alpha.key}, "Certificate is unreadable"},
        {"key not base64", {s_Alpha.certificate, notBase64}, "Private key is unreadable"},
        {"key encrypted", {s_Alpha.certificate, s_AlphaEncryptedKey}, "Private key is unreadable"},
        {"key of another certificate",
         {s_Alpha.certificate, s_Beta.key},
         "The stored certificate and private key do not belong together"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeStore(c.stored);
        // Left readable by others, as an older version or another tool may have left it.
        QFile::setPermissions(settingsFile(), QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ReadGroup | QFile::ReadOther);
        LogCapture log;
        const auto identity = ClientIdentityTestAccess::create();
        const Pair stored = storedPair();
        EXPECT_TRUE(settingsFileIsPrivate());

        EXPECT_EQ(identity->certificatePem(), stored.certificate);
        EXPECT_EQ(identity->privateKeyPem(), stored.key);
        EXPECT_EQ(identity->tlsCertificate(), QSslCertificate(stored.certificate));
        EXPECT_FALSE(identity->tlsPrivateKey().isNull());
        EXPECT_FALSE(log.anyContains(pemBody(s_Alpha.key)));
        EXPECT_FALSE(log.anyContains(pemBody(stored.key)));
        if (!c.warning) {
            EXPECT_EQ(stored.certificate, s_Alpha.certificate);
            EXPECT_EQ(stored.key, s_Alpha.key);
            EXPECT_FALSE(log.anyContains("Wrote new identity credentials to settings"));
            continue;
        }
        EXPECT_TRUE(log.anyContains(c.warning));
        EXPECT_TRUE(log.contains(QtInfoMsg, "Wrote new identity credentials to settings"));
        EXPECT_NE(stored.certificate, s_Alpha.certificate);
        EXPECT_NE(stored.key, s_Alpha.key);
        EXPECT_TRUE(opensslSaysKeyMatches(stored));
        EXPECT_TRUE(settingsFileIsPrivate());
    }
}

// A store that cannot be written: the new pair serves this run, and the log says it was not
// written rather than that it was.
TEST_F(ClientIdentityTest, UnwritableStoreIsNotReportedAsWritten)
{
    QFile::remove(settingsFile());
    ASSERT_TRUE(QDir().mkpath(settingsFile())); // a directory where the file belongs
    LogCapture log;
    const auto identity = ClientIdentityTestAccess::create();
    EXPECT_FALSE(identity->tlsCertificate().isNull());
    EXPECT_FALSE(identity->tlsPrivateKey().isNull());
    EXPECT_TRUE(log.anyContains("Could not write identity credentials"));
    EXPECT_FALSE(log.anyContains("Wrote new identity credentials to settings"));
    QFile::setPermissions(settingsFile(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(QDir(settingsFile()).removeRecursively());
}

TEST_F(ClientIdentityTest, ReplacementIsStoredOnlyForAMatchingPair)
{
    const struct
    {
        const char* name;
        Pair offered;
        bool accepted;
    } cases[] = {
        {"pair from openssl", s_Beta, true},
        {"key in traditional RSA form", {s_Beta.certificate, s_BetaTraditionalKey}, true},
        {"key of another certificate", {s_Beta.certificate, s_Gamma.key}, false},
        {"garbage certificate", {"garbage", s_Beta.key}, false},
        {"garbage key", {s_Beta.certificate, "garbage"}, false},
        {"encrypted key", {s_Alpha.certificate, s_AlphaEncryptedKey}, false},
        {"empty pair", {}, false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeStore({s_Alpha.certificate, s_Alpha.key});
        const auto identity = ClientIdentityTestAccess::create();
        makeSettingsFileWorldReadable();

        LogCapture log;
        EXPECT_EQ(identity->replaceCredentials(c.offered.certificate, c.offered.key), c.accepted);
        const Pair expected = c.accepted ? c.offered : s_Alpha;

        const Pair stored = storedPair();
        EXPECT_EQ(stored.certificate, expected.certificate);
        EXPECT_EQ(stored.key, expected.key);
        EXPECT_EQ(identity->certificatePem(), expected.certificate);
        EXPECT_EQ(identity->privateKeyPem(), expected.key);
        const QSslConfiguration configuration = identity->tlsConfiguration();
        EXPECT_EQ(configuration.localCertificate(), QSslCertificate(expected.certificate));
        EXPECT_FALSE(configuration.privateKey().isNull());
        // Written with the key: private. Refused: the file was not touched.
        EXPECT_EQ(settingsFileIsPrivate(), c.accepted);
        EXPECT_EQ(log.contains(QtWarningMsg, "keeping the current credentials"), !c.accepted);
        for (const QByteArray& key : {s_Alpha.key, s_Beta.key, s_Gamma.key, s_BetaTraditionalKey}) {
            EXPECT_FALSE(log.anyContains(pemBody(key)));
        }

        // What was stored is what the next process loads, without regenerating.
        log.clear();
        const auto reloaded = ClientIdentityTestAccess::create();
        EXPECT_EQ(reloaded->certificatePem(), expected.certificate);
        EXPECT_FALSE(log.anyContains("Wrote new identity credentials to settings"));
    }
}

// A missing lock rarely shows as a mixed pair here, but always as a data race under
// ThreadSanitizer.
TEST_F(ClientIdentityTest, ReadersOnOtherThreadsNeverSeeAMixedPair)
{
    constexpr int kReaders = 4;
    constexpr int kMaxReadsPerThread = 20000;
    constexpr int kReplacements = 40;

    writeStore({s_Beta.certificate, s_Beta.key});
    const auto identity = ClientIdentityTestAccess::create();
    const Pair pairs[] = {s_Beta, s_Gamma};

    // The parsed forms of both pairs, taken before any reader runs.
    std::vector<std::pair<QSslCertificate, QSslKey>> consistent;
    for (const Pair& pair : {s_Gamma, s_Beta}) {
        ASSERT_TRUE(identity->replaceCredentials(pair.certificate, pair.key));
        const QSslConfiguration configuration = identity->tlsConfiguration();
        consistent.emplace_back(configuration.localCertificate(), configuration.privateKey());
    }
    ASSERT_NE(consistent[0].first, consistent[1].first);
    ASSERT_NE(consistent[0].second, consistent[1].second);

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < kMaxReadsPerThread && !stop; ++i) {
                const QSslConfiguration configuration = identity->tlsConfiguration();
                const std::pair<QSslCertificate, QSslKey> seen(configuration.localCertificate(),
                                                               configuration.privateKey());
                const QByteArray pem = identity->certificatePem();
                const bool knownPem = pem == s_Beta.certificate || pem == s_Gamma.certificate;
                if (!knownPem ||
                    std::find(consistent.begin(), consistent.end(), seen) == consistent.end()) {
                    ++mixed;
                }
                ++reads;
            }
        });
    }
    for (int i = 0; i < kReplacements; ++i) {
        const Pair& next = pairs[i % 2];
        EXPECT_TRUE(identity->replaceCredentials(next.certificate, next.key));
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }

    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
}
